// The product environment: locale choice, configuration directory, install
// record, default update addresses, translation lookup.
#include "platform/Environment.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

const char kPrintDefaultLocale[] = "--print-default-locale";
const char kHomeKey[] = "SOFTWARE\\Vorlund\\Vorlund Home";

// Child mode: what the real system query makes of the locale environment
// Qt read at start-up.
int PrintDefaultLocale()
{
    QLocale system;
    // Child mode prints one line with two space-separated names, the system UI locale or "-" when
    // the query finds none, then the default QLocale left after SetDefaultLocale with an empty
    // candidate list; systemUiLocaleFromEnvironment compares that line with its expected column,
    // e.g. "de_AT de_DE".
    const bool found = GetSystemUiLocale(system);
    // The rows expect an empty list to derive the default from the system locale: LC_ALL=de_AT
    // gives de_DE, and LANG=C, where nothing is found, gives en_US.
    SetDefaultLocale(QStringList());
    std::printf("%s %s\n", found ? qPrintable(system.name()) : "-", qPrintable(QLocale().name()));
    return 0;
}

// A missing or unopenable file yields an empty array, so callers treat "no log yet" and "empty
// log" alike.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Log lines written since construction.
class CLogWatch {
public:
    // Records the log's byte size at construction; Text returns only what was appended after that
    // point.
    CLogWatch() : m_nStart(ReadFile(QFile::decodeName(LogCurrentPath())).size()) {}
    // Re-reads the current log path on every call, so each call sees writes made since the
    // previous one.
    QByteArray Text() const { return ReadFile(QFile::decodeName(LogCurrentPath())).mid(m_nStart); }

private:
    int m_nStart;
};

// Restores an environment variable when the test case ends.
class CEnvGuard {
public:
    // Captures both whether the variable existed and its value, so the destructor can tell a
    // set-but-empty variable from an unset one and restore exactly that state.
    explicit CEnvGuard(const char *name)
        : m_name(name), m_bWasSet(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {}
    ~CEnvGuard()
    {
        if (m_bWasSet)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept; every caller passes a string literal, which outlives the guard.
    const char *m_name;
    bool m_bWasSet;
    QByteArray m_value;
};

} // namespace

class TestEnvironment : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void defaultLocaleForUiLanguage_data();
    void defaultLocaleForUiLanguage();
    void defaultLocaleFromCandidates_data();
    void defaultLocaleFromCandidates();
    void systemUiLocaleFromEnvironment_data();
    void systemUiLocaleFromEnvironment();

    void configDir_data();
    void configDir();

    void productInstallDir_data();
    void productInstallDir();
    void productResourcesDir();

    void defaultUpdateUrl_data();
    void defaultUpdateUrl();
    void defaultUpdateUrlLogsAtDebugLevel();

    void findTranslationsDir_data();
    void findTranslationsDir();
    void replaceLocaleMacro_data();
    void replaceLocaleMacro();

private:
    QTemporaryDir m_logDir;
};

void TestEnvironment::initTestCase()
{
    QVERIFY(m_logDir.isValid());
    // Must run before the first log write: every CLogWatch and the LogCurrentPath check below then
    // read files in this temporary directory, not a shared log.
    qputenv("VORLUND_LOG_DIR", QFile::encodeName(m_logDir.path()));
    // Level 4 sits above the level 3 that defaultUpdateUrlLogsAtDebugLevel shows the update-URL
    // line needs, so debug output reaches the log for every test.
    LogVerbosity = 4;
    // Writes one message so the log file exists before any CLogWatch measures its size.
    LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL, "test_environment starts");
    QVERIFY(QFile::exists(QFile::decodeName(LogCurrentPath())));
}

void TestEnvironment::cleanup()
{
    // Several tests change the process-wide default locale; resetting it to C after each row keeps
    // one row's locale from reaching the next.
    QLocale::setDefault(QLocale::c());
}

void TestEnvironment::defaultLocaleForUiLanguage_data()
{
    // Each name goes through UiLocaleFromLanguageName and then the candidate list, so both
    // underscore and dash forms must be accepted, and unsupported, C or empty names must end at
    // en_US.
    QTest::addColumn<QString>("uiLanguage");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Hong Kong reads Taiwan") << "zh_HK" << "zh_TW";
    QTest::newRow("Hong Kong as a Qt UI name") << "zh-Hant-HK" << "zh_TW";
    QTest::newRow("simplified Chinese stays") << "zh_CN" << "zh_CN";
    QTest::newRow("Taiwan stays") << "zh-TW" << "zh_TW";
    QTest::newRow("Portugal falls back to English") << "pt_PT" << "en_US";
    QTest::newRow("Brazil stays") << "pt-BR" << "pt_BR";
    QTest::newRow("Austria speaks German of Germany") << "de_AT" << "de_DE";
    QTest::newRow("Canadian French") << "fr-CA" << "fr_FR";
    QTest::newRow("British English") << "en_GB" << "en_US";
    QTest::newRow("Japanese") << "ja_JP" << "ja_JP";
    QTest::newRow("unsupported Dutch") << "nl_NL" << "en_US";
    QTest::newRow("C locale") << "C" << "en_US";
    QTest::newRow("nothing") << "" << "en_US";
}

// The rule SetDefaultLocale applies to the session's language.
void TestEnvironment::defaultLocaleForUiLanguage()
{
    QFETCH(QString, uiLanguage);
    QFETCH(QString, expected);
    QLocale ui;
    QString uiName;
    const bool found = UiLocaleFromLanguageName(uiLanguage, ui);
    if (found)
        uiName = ui.name();
    // Trace for "de_AT": the lookup finds de_AT, its name becomes the single UI candidate, and
    // ChooseDefaultLocale maps it to de_DE; when nothing is found, a null pointer means no UI
    // candidate at all.
    QCOMPARE(ChooseDefaultLocale(DefaultLocaleCandidates(found ? &uiName : nullptr)).name(), expected);
}

void TestEnvironment::defaultLocaleFromCandidates_data()
{
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QString>("expected");
    // Only the first usable candidate counts: nl_NL and pt_PT are skipped, de_CH maps to de_DE,
    // and fr_FR is never reached.
    QTest::newRow("first supported wins")
        << QStringList{"nl_NL", "pt_PT", "de_CH", "fr_FR"} << "de_DE";
    QTest::newRow("unknown names skipped") << QStringList{"xx_YY", "zh_TW"} << "zh_TW";
    // pt_PT is not treated as Brazilian Portuguese; only the later exact pt_BR entry matches.
    QTest::newRow("Portuguese of Brazil only") << QStringList{"pt_PT", "pt_BR"} << "pt_BR";
    QTest::newRow("none taken gives English") << QStringList{"nl", "sv_SE"} << "en_US";
    QTest::newRow("Korean") << QStringList{"ko_KR"} << "ko_KR";
    QTest::newRow("Czech, Polish, Russian")
        << QStringList{"cs_CZ", "pl_PL", "ru_RU"} << "cs_CZ";
}

void TestEnvironment::defaultLocaleFromCandidates()
{
    QFETCH(QStringList, candidates);
    QFETCH(QString, expected);
    // Unlike the previous test, this goes through SetDefaultLocale and reads the result back from
    // the process default, which cleanup resets.
    SetDefaultLocale(candidates);
    QCOMPARE(QLocale().name(), expected);
}

void TestEnvironment::systemUiLocaleFromEnvironment_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("expected"); // "<system locale or -> <default locale>"
    QTest::newRow("LC_ALL de_AT") << QStringList{"LC_ALL=de_AT.UTF-8"} << "de_AT de_DE";
    QTest::newRow("LANG zh_HK") << QStringList{"LANG=zh_HK.UTF-8"} << "zh_TW zh_TW";
    QTest::newRow("LC_MESSAGES over LANG")
        << QStringList{"LANG=nl_NL.UTF-8", "LC_MESSAGES=pt_BR.UTF-8"} << "pt_BR pt_BR";
    // LANGUAGE's first entry becomes the system locale even though LANG names de_DE, and since
    // pt_PT is unsupported the default falls to en_US.
    QTest::newRow("LANGUAGE first") << QStringList{"LANGUAGE=pt_PT:de", "LANG=de_DE.UTF-8"}
                                    << "pt_PT en_US";
    QTest::newRow("C locale") << QStringList{"LANG=C"} << "- en_US";
}

// The real query, in a child whose locale environment is set before Qt reads it.
void TestEnvironment::systemUiLocaleFromEnvironment()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, expected);
    // A fresh directory per row, so the child's log holds only that row's run.
    QTemporaryDir logDir;
    // Starts from an empty environment rather than the parent's, so locale variables from the test
    // runner cannot leak into the child; only PATH is copied.
    QProcessEnvironment env;
    env.insert(QStringLiteral("VORLUND_LOG_DIR"), logDir.path());
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    for (const QString &entry : environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));

    QProcess child;
    child.setProcessEnvironment(env);
    // Relaunches this same executable with the child-mode flag; main handles it before
    // QCoreApplication is built, and the child's locale variables are already in place when Qt
    // reads them.
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(kPrintDefaultLocale)});
    // The 30-second cap makes a hung child fail the row instead of blocking the run.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), expected);

    // The first field of expected is the system locale name, or "-" when none should be found.
    const QString system = expected.section(' ', 0, 0);
    const QByteArray log = ReadFile(logDir.path() + "/vorlund.log");
    if (system != "-") {
        // When a locale is found, the child's log must carry both the "VldLocale" marker and the
        // line naming that locale; with "-" that line must be absent.
        QVERIFY2(log.contains("VldLocale") && log.contains(
                     "Windows user interface locale is '" + system.toUtf8() + "'"),
                 log.constData());
    } else {
        QVERIFY2(!log.contains("Windows user interface locale is"), log.constData());
    }
}

void TestEnvironment::configDir_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    // Unset and set-but-empty both fall back to the default directory; a non-empty value comes
    // back verbatim, backslashes and spaces included.
    QTest::newRow("unset") << false << QString() << "/var/lib/Vorlund";
    QTest::newRow("set but empty") << true << QString() << "/var/lib/Vorlund";
    QTest::newRow("backslashes kept")
        << true << "C:\\ProgramData\\Vorlund" << "C:\\ProgramData\\Vorlund";
    QTest::newRow("plain path") << true << "/srv/vorlund conf" << "/srv/vorlund conf";
}

void TestEnvironment::configDir()
{
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    CEnvGuard guard("VORLUND_CONFIG_DIR");
    if (set)
        qputenv("VORLUND_CONFIG_DIR", QFile::encodeName(value));
    else
        qunsetenv("VORLUND_CONFIG_DIR");

    // The watch starts after the variable is changed, so only output from the GetConfigDir call
    // below is examined.
    CLogWatch log;
    QCOMPARE(GetConfigDir(), expected);
    // The notice quotes the variable's value between single quotes, so each row builds its own
    // expected text.
    const QByteArray notice = "ZDS_DISPATCHER_CONFIG_DIR_ENV: was set from enviroment: '"
        + value.toUtf8() + "'";
    if (value.isEmpty()) {
        QVERIFY(!log.Text().contains("ZDS_DISPATCHER_CONFIG_DIR_ENV"));
        // A second call, checking that the fallback path contains no backslash.
        QVERIFY(!GetConfigDir().contains('\\'));
    } else {
        QVERIFY2(log.Text().contains(notice) && log.Text().contains("cmn_utils"),
                 log.Text().constData());
    }
}

void TestEnvironment::productInstallDir_data()
{
    QTest::addColumn<QByteArray>("settings"); // file content; empty: no file
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("logLine");

    // Three hundred 'v' characters push the path past 260 characters, checking that the result is
    // not cut at that length.
    const QString longPath = "/opt/" + QString(300, 'v') + "/home";
    QTest::newRow("installed")
        << QByteArray("[General]\nInstallLocation=/opt/Vorlund Home\n") << kHomeKey
        << "/opt/Vorlund Home" << QByteArray();
    QTest::newRow("longer than 260 characters")
        << ("[General]\nInstallLocation=" + longPath.toUtf8() + "\n") << kHomeKey << longPath
        << QByteArray();
    // In QSettings INI syntax the quotes keep the comma inside a single string value.
    QTest::newRow("quoted, with a comma")
        << QByteArray("[General]\nInstallLocation=\"/opt/a, b\"\n") << kHomeKey << "/opt/a, b"
        << QByteArray();
    QTest::newRow("UTF-8 text")
        << QByteArray("[General]\nInstallLocation=/opt/V\xc3\xb6rlund\n") << kHomeKey
        << QString::fromUtf8("/opt/V\xc3\xb6rlund") << QByteArray();
    // Forward slashes in the key must still find the same settings file as the backslash form.
    QTest::newRow("key with forward slashes")
        << QByteArray("[General]\nInstallLocation=/opt/x\n") << "SOFTWARE/Vorlund/Vorlund Home"
        << "/opt/x" << QByteArray();
    QTest::newRow("no settings file")
        << QByteArray() << kHomeKey << QString()
        << QByteArray("Product not installed, RegOpenKeyExA() err 2, "
                      "key=\"SOFTWARE\\Vorlund\\Vorlund Home\"");
    QTest::newRow("value missing")
        << QByteArray("[General]\nOther=/opt/x\n") << kHomeKey << QString()
        << QByteArray("Product not installed, RegQueryValueExW() err 2, "
                      "key=\"SOFTWARE\\Vorlund\\Vorlund Home\"");
    // Without quotes, QSettings reads a comma-separated value as a list, which is rejected and
    // logged with its type number; valSz is left open so its value is not pinned.
    QTest::newRow("a list is not a string")
        << QByteArray("[General]\nInstallLocation=/opt/a, /opt/b\n") << kHomeKey << QString()
        << QByteArray("Bad type of \"InstallLocation\" value, type=11, valSz=");
    // @ByteArray(...) is QSettings' INI form for a byte array; here the whole log line is pinned,
    // with valSz=6 matching the six bytes of "/opt/x".
    QTest::newRow("bytes are not a string")
        << QByteArray("[General]\nInstallLocation=@ByteArray(/opt/x)\n") << kHomeKey << QString()
        << QByteArray("Bad type of \"InstallLocation\" value, type=12, valSz=6");
}

// The install record lives in <XDG_CONFIG_DIRS>/Vorlund/<product>.conf.
void TestEnvironment::productInstallDir()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QFETCH(QByteArray, logLine);

    QTemporaryDir xdg; // one per row: QSettings caches files by path
    CEnvGuard guard("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(xdg.path()));
    // An empty settings column writes no file at all, which is how the "no settings file" row is
    // set up.
    if (!settings.isEmpty()) {
        QVERIFY(QDir(xdg.path()).mkpath("Vorlund"));
        QFile file(xdg.path() + "/Vorlund/Vorlund Home.conf");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
    }

    CLogWatch log;
    QCOMPARE(GetProductInstallDir(key), expected);
    // Rows with an empty logLine check only the returned path.
    if (!logLine.isEmpty())
        QVERIFY2(log.Text().contains(logLine), log.Text().constData());
}

void TestEnvironment::productResourcesDir()
{
    QTemporaryDir xdg;
    CEnvGuard guard("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(xdg.path()));
    // With no install record the install directory is empty, so only the "/Resources" suffix
    // remains.
    QCOMPARE(GetProductResourcesDir(), QStringLiteral("/Resources"));

    // A second temporary directory rather than writing into the first, because QSettings caches
    // files by path.
    QTemporaryDir installed;
    QVERIFY(QDir(installed.path()).mkpath("Vorlund"));
    QFile file(installed.path() + "/Vorlund/Vorlund Home.conf");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[General]\nInstallLocation=/opt/vorlund\n");
    file.close();
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(installed.path()));
    QCOMPARE(GetProductResourcesDir(), QStringLiteral("/opt/vorlund/Resources"));
}

void TestEnvironment::defaultUpdateUrl_data()
{
    QTest::addColumn<unsigned>("code");
    QTest::addColumn<QString>("expected");
    const QString host = QStringLiteral("http://" VLD_VENDOR_UPDATE_HOST);
    QTest::newRow("0 host") << 0u << host + "/host/v12/vorlund/vorlund_updates.xml";
    QTest::newRow("1 home") << 1u << host + "/home/v12/vorlund/vorlund_updates.xml";
    QTest::newRow("2 pro") << 2u << host + "/pro/v12/vorlund/vorlund_updates.xml";
    QTest::newRow("3 viewer") << 3u << host + "/viewer/v12/vorlund/vorlund_updates.xml";
    // Codes 4 and 65535 give "Unknown" while 7 and 65536 give an empty string, so both sides of
    // each edge are pinned.
    QTest::newRow("4 unknown") << 4u << "Unknown";
    QTest::newRow("5 home_oem") << 5u << host + "/homewl/v12/vorlund/vorlund_updates.xml";
    QTest::newRow("6 remote") << 6u << host + "/hmobile/v12/vorlund/vorlund_updates.xml";
    QTest::newRow("7 nothing") << 7u << QString();
    QTest::newRow("65535 unknown") << 65535u << "Unknown";
    QTest::newRow("65536 nothing") << 65536u << QString();
}

void TestEnvironment::defaultUpdateUrl()
{
    QFETCH(unsigned, code);
    QFETCH(QString, expected);
    QCOMPARE(GetDefaultUpdateUrl(code), expected);
}

void TestEnvironment::defaultUpdateUrlLogsAtDebugLevel()
{
    // Verbosity is restored before the final check, so a failing QVERIFY2 cannot leave the rest of
    // the run at level 3.
    const int saved = LogVerbosity;
    LogVerbosity = 2;
    CLogWatch quiet;
    // The return value is discarded; only whether the URL line reaches the log is examined.
    GetDefaultUpdateUrl(3);
    QVERIFY(!quiet.Text().contains("Updater url = "));

    LogVerbosity = 3;
    CLogWatch verbose;
    GetDefaultUpdateUrl(3);
    LogVerbosity = saved;
    QVERIFY2(verbose.Text().contains("Updater url = http://" VLD_VENDOR_UPDATE_HOST
                                     "/viewer/v12/vorlund/vorlund_updates.xml"),
             verbose.Text().constData());
}

void TestEnvironment::findTranslationsDir_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("expected"); // entry name, or empty
    // A full-name directory is preferred over a language-only one, language-only is the fallback,
    // and zh_TW must not fall back to zh_CN.
    QTest::newRow("full name") << "pt_BR" << QStringList{"pt", "pt_BR"} << "pt_BR";
    QTest::newRow("language only") << "de_DE" << QStringList{"de", "fr"} << "de";
    QTest::newRow("traditional Chinese apart") << "zh_TW" << QStringList{"zh_CN"} << QString();
    QTest::newRow("none") << "fr_FR" << QStringList{"de"} << QString();
}

void TestEnvironment::findTranslationsDir()
{
    QFETCH(QString, locale);
    QFETCH(QStringList, entries);
    QFETCH(QString, expected);
    QTemporaryDir base;
    for (const QString &entry : entries)
        QVERIFY(QDir(base.path()).mkpath(entry));
    // FindTranslationsDir picks its directory from the default locale, which is set here and reset
    // by cleanup.
    QLocale::setDefault(QLocale(locale));

    const QString found = FindTranslationsDir(base.path());
    QCOMPARE(found, expected.isEmpty() ? QString() : base.path() + "/" + expected);
    QVERIFY(found.isEmpty() || QDir::isAbsolutePath(found));
    // A base directory that does not exist gives an empty result rather than a guessed path.
    QCOMPARE(FindTranslationsDir(base.path() + "/missing"), QString());

    // An empty base means the product's Resources directory.
    QTemporaryDir install, xdg;
    CEnvGuard guard("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(xdg.path()));
    QVERIFY(QDir(xdg.path()).mkpath("Vorlund"));
    QFile settings(xdg.path() + "/Vorlund/Vorlund Home.conf");
    QVERIFY(settings.open(QIODevice::WriteOnly));
    // The install record points at another temporary directory, so the Resources tree built below
    // lives under it.
    settings.write("[General]\nInstallLocation=" + install.path().toUtf8() + "\n");
    settings.close();
    const QString resources = install.path() + "/Resources";
    for (const QString &entry : entries)
        QVERIFY(QDir(resources).mkpath(entry));
    // The same lookup through an empty base must resolve under <install>/Resources and give the
    // same entry.
    QCOMPARE(FindTranslationsDir(QString()),
             expected.isEmpty() ? QString() : resources + "/" + expected);
}

void TestEnvironment::replaceLocaleMacro_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one marker") << "http://" VLD_VENDOR_WEB_HOST "/buy?lang=@LOCALE@" << "de_DE"
                                << "http://" VLD_VENDOR_WEB_HOST "/buy?lang=de_DE";
    QTest::newRow("every marker") << "@LOCALE@/@LOCALE@" << "zh_TW" << "zh_TW/zh_TW";
    // Replacement is case-sensitive; a lower-case marker is left as it is.
    QTest::newRow("case matters") << "x=@locale@" << "de_DE" << "x=@locale@";
    QTest::newRow("no marker") << "http://a/b" << "pt_BR" << "http://a/b";
    // A null string in gives a null string out.
    QTest::newRow("empty") << QString() << "en_US" << QString();
}

void TestEnvironment::replaceLocaleMacro()
{
    QFETCH(QString, text);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(ReplaceLocaleMacro(text, QLocale(locale)), expected);
}

int main(int argc, char **argv)
{
    // Checked before QCoreApplication exists, so child mode skips the test harness entirely and
    // prints a single line.
    if (argc > 1 && std::strcmp(argv[1], kPrintDefaultLocale) == 0)
        return PrintDefaultLocale();
    QCoreApplication app(argc, argv);
    TestEnvironment test;
    // qExec receives argv so the usual QtTest command-line options still apply.
    return QTest::qExec(&test, argc, argv);
}

#include "test_environment.moc"
