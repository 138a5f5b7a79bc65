// UpdaterCommandLine: option lookup rules and the validation checks with their
// exact messages, in their fixed order.
#include "updater/UpdaterCommandLine.h"

#include "TestSupport.h"
#include "platform/Log.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The program path every built command line starts with as element 0; the tests expect it never to
// be taken for the action or an option.
const char kProgram[] = "/usr/bin/vld_updater_ctl";

// Prepends kProgram so that each row lists only what follows the program name, as argv would; the
// first element of args is then the action word.
UpdaterCommandLine MakeCommandLine(const QStringList &args)
{
    return UpdaterCommandLine(QStringList(QLatin1String(kProgram)) + args);
}

// Finds the descriptor among kKnownOptions by its short form only; a null result fails the QVERIFY
// in lookup, so every row must name a known short form.
const OptionName *FindOption(const QString &shortForm)
{
    for (const OptionName *option : kKnownOptions)
        if (shortForm == QLatin1String(option->shortForm))
            return option;
    return nullptr;
}

// The log ends in a newline, so split leaves an empty last piece and the last written line sits at
// size minus 2. Example: "a\nb\n" splits into a, b and an empty piece; size 3 gives "b". Empty
// when the log cannot be opened or holds no complete line.
QByteArray LastLogLine()
{
    QFile log(QString::fromUtf8(LogCurrentPath()));
    if (!log.open(QIODevice::ReadOnly))
        return QByteArray();
    const QList<QByteArray> lines = log.readAll().split('\n');
    return lines.size() >= 2 ? lines.at(lines.size() - 2) : QByteArray();
}

} // namespace

// Table-driven: each _data slot adds rows, and its partner slot runs once per row, taking the
// row's columns through QFETCH.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void action_data();
    void action();
    void lookup_data();
    void lookup();
    void decodesArgv();

    void everyKnownFormIsAccepted_data();
    void everyKnownFormIsAccepted();
    void validation_data();
    void validation();

    void lastModified_data();
    void lastModified();

private:
    // m_logDir receives the product log so that validation can read the line a refusal logged;
    // m_workDir holds the existing file and the missing and folder paths the path checks use.
    QTemporaryDir m_logDir;
    QTemporaryDir m_workDir;
    QString m_qsExistingFile;
};

void TestCommandLine::initTestCase()
{
    QVERIFY(m_logDir.isValid());
    QVERIFY(m_workDir.isValid());
    // Set before any test slot runs, so the log that LastLogLine reads is written below m_logDir.
    qputenv("VORLUND_LOG_DIR", QFile::encodeName(m_logDir.path()));
    m_qsExistingFile = m_workDir.filePath(QStringLiteral("updates.xml"));
    // Opening write-only creates an empty updates.xml, closed when file leaves scope; the -d, -c
    // and -p rows need this existing regular file.
    QFile file(m_qsExistingFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

void TestCommandLine::action_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("action");
    // With nothing after the program there is no action; with an option in first place, that
    // option is still returned as the action word.
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("word") << QStringList{"check", "-u", "home"} << "check";
    QTest::newRow("an option in first place") << QStringList{"-u", "home"} << "-u";
}

void TestCommandLine::action()
{
    QFETCH(QStringList, args);
    QFETCH(QString, action);
    const UpdaterCommandLine cmdLine = MakeCommandLine(args);
    QCOMPARE(cmdLine.action(), action);
    // arguments() keeps the program element, so the expected list prepends kProgram just as
    // MakeCommandLine did.
    QCOMPARE(cmdLine.arguments(), QStringList(QLatin1String(kProgram)) + args);
}

void TestCommandLine::lookup_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");

    // Both forms answer to the same short-form descriptor, the last occurrence of a form wins, and
    // a following element that starts with a dash, a negative number included, is no value,
    // leaving the option present with an empty value.
    QTest::newRow("short form") << QStringList{"check", "-u", "home"} << "-u" << true << "home";
    QTest::newRow("long form") << QStringList{"check", "--update", "pro"} << "-u" << true << "pro";
    QTest::newRow("absent") << QStringList{"check", "-d", "x"} << "-u" << false << "";
    QTest::newRow("last occurrence wins") << QStringList{"check", "-u", "home", "-u", "pro"} << "-u" << true << "pro";
    QTest::newRow("last occurrence at the end has no value")
        << QStringList{"check", "-u", "home", "-u"} << "-u" << true << "";
    QTest::newRow("option at the end") << QStringList{"check", "-u"} << "-u" << true << "";
    QTest::newRow("value starting with - is empty") << QStringList{"check", "-p", "-fo"} << "-p" << true << "";
    QTest::newRow("value starting with -- is empty") << QStringList{"check", "-p", "--x"} << "-p" << true << "";
    QTest::newRow("negative number is no value") << QStringList{"check", "-pc", "-1"} << "-pc" << true << "";
    QTest::newRow("dash inside a value") << QStringList{"check", "-p", "a-b"} << "-p" << true << "a-b";
    QTest::newRow("empty element as value") << QStringList{"check", "-u", ""} << "-u" << true << "";
    // A non-empty long-form value is preferred over any short-form value, wherever each stands; a
    // long form left without a value falls back to the short form's.
    QTest::newRow("long form wins over a later short form")
        << QStringList{"check", "--proxy-server", "http://a", "-ps", "http://b"} << "-ps" << true << "http://a";
    QTest::newRow("empty long form falls back to short form")
        << QStringList{"check", "-ps", "http://b", "--proxy-server"} << "-ps" << true << "http://b";
    QTest::newRow("long form without value before short form")
        << QStringList{"check", "--proxy-server", "-ps", "http://b"} << "-ps" << true << "http://b";
    // Matching is exact: another case, or a longer word sharing a prefix, does not count as the
    // option.
    QTest::newRow("case-sensitive") << QStringList{"check", "-U", "home", "--Update", "pro"} << "-u" << false << "";
    QTest::newRow("prefix is not the option") << QStringList{"check", "-pkg", "x"} << "-p" << false << "";
    // Here "-u" stands in first place and so is the action, yet the element after it is still read
    // as its value.
    QTest::newRow("the action word is not an option value") << QStringList{"-u", "home"} << "-u" << true << "home";
    QTest::newRow("flag option") << QStringList{"download", "-u", "home", "-ui"} << "-ui" << true << "";
}

void TestCommandLine::lookup()
{
    QFETCH(QStringList, args);
    QFETCH(QString, option);
    QFETCH(bool, present);
    QFETCH(QString, value);
    const OptionName *name = FindOption(option);
    QVERIFY(name);
    const UpdaterCommandLine cmdLine = MakeCommandLine(args);
    // has() and value() are checked apart because an option present without a value gives true
    // with an empty string.
    QCOMPARE(cmdLine.has(*name), present);
    QCOMPARE(cmdLine.value(*name), value);
}

void TestCommandLine::decodesArgv()
{
    // Element 0 names the program and is never taken for an option.
    char program[] = "-u";
    // Writable char arrays because the argv constructor takes char *; path holds non-ASCII UTF-8
    // bytes, which the comparison below expects decoded as UTF-8.
    char action[] = "check";
    char option[] = "-p";
    char path[] = "/tmp/\xc3\xa4rger";
    char *argv[] = {program, action, option, path, nullptr};
    // The count leaves out the terminating null pointer, as with argc in main.
    const UpdaterCommandLine cmdLine(4, argv);
    QCOMPARE(cmdLine.action(), QStringLiteral("check"));
    QCOMPARE(cmdLine.arguments().size(), 4);
    QCOMPARE(cmdLine.value(optPath), QString::fromUtf8("/tmp/\xc3\xa4rger"));
    QVERIFY(!cmdLine.has(optUpdate));

    // A command line of the program alone has no action, although its only element looks like an
    // option.
    char *onlyProgram[] = {program, nullptr};
    QVERIFY(UpdaterCommandLine(1, onlyProgram).action().isEmpty());
}

void TestCommandLine::everyKnownFormIsAccepted_data()
{
    QTest::addColumn<QString>("form");
    // Rows are named after the forms themselves, so a failure names the form that was refused.
    for (const OptionName *option : kKnownOptions) {
        QTest::newRow(option->longForm) << QString::fromLatin1(option->longForm);
        QTest::newRow(option->shortForm) << QString::fromLatin1(option->shortForm);
    }
}

void TestCommandLine::everyKnownFormIsAccepted()
{
    QFETCH(QString, form);
    StderrCapture capture;
    // The run has no update mode and so fails for other reasons; only the absence of an "argument
    // [" message on stderr, the unknown-argument report, is asserted for this form.
    MakeCommandLine({"check", form}).validate();
    QVERIFY2(!capture.take().contains("argument ["), qPrintable(form));
}

void TestCommandLine::validation_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message"); // empty: valid

    const QString dir = m_workDir.path();
    const QString file = m_qsExistingFile;
    const QString missing = m_workDir.filePath(QStringLiteral("missing"));
    // Messages are compared byte for byte, so their wording here must match what the program
    // prints exactly.
    const QString simultaneous = QStringLiteral("Simultaneous usage of command line arguments is incorrect.");
    const QString badDate =
        QStringLiteral("Incorrect date-time format: mus be RFC 822 e.g. \"Wed, 02 Jun 2013 14:33:09 GMT\"");

    // Answered actions are valid whatever follows.
    QTest::newRow("no action") << QStringList() << "";
    QTest::newRow("info with junk") << QStringList{"info", "-zz", "-m", "LOUD"} << "";
    QTest::newRow("version with junk") << QStringList{"version", "-po", "70000", "-x"} << "";

    QTest::newRow("unknown action") << QStringList{"frobnicate", "-u", "home"}
                                    << "Updater command [frobnicate] is unknown.";
    QTest::newRow("action is case-sensitive") << QStringList{"Check", "-u", "home"}
                                              << "Updater command [Check] is unknown.";
    // An empty action word passes validation instead of being reported as an unknown command.
    QTest::newRow("empty action word") << QStringList{"", "-u", "home"} << "";

    // The first unknown element in order is reported, and -pp is refused on a command line.
    QTest::newRow("unknown argument") << QStringList{"check", "-u", "home", "-x"}
                                      << "Updater command line argument [-x] is unknown.";
    QTest::newRow("usage-only -pp is unknown") << QStringList{"check", "-u", "home", "-pp", "secret"}
                                               << "Updater command line argument [-pp] is unknown.";
    // "-1" is not taken as the value of -pc, so it is checked as an argument of its own and
    // reported.
    QTest::newRow("negative number") << QStringList{"download", "-u", "home", "-pc", "-1"}
                                     << "Updater command line argument [-1] is unknown.";
    QTest::newRow("first unknown is reported") << QStringList{"check", "-a", "-u", "home", "-b"}
                                               << "Updater command line argument [-a] is unknown.";
    QTest::newRow("options are case-sensitive") << QStringList{"check", "--UPDATE", "home"}
                                                << "Updater command line argument [--UPDATE] is unknown.";
    // Unknown arguments are reported before a missing update mode is.
    QTest::newRow("unknown argument before update mode") << QStringList{"check", "-x"}
                                                         << "Updater command line argument [-x] is unknown.";

    // The update mode is case-sensitive; an absent value shows as empty brackets, as does -u at
    // the end.
    QTest::newRow("no update mode") << QStringList{"check"} << "Update mode [] is unknown.";
    QTest::newRow("update mode at the end") << QStringList{"check", "-u"} << "Update mode [] is unknown.";
    QTest::newRow("update mode case") << QStringList{"check", "-u", "HOME"} << "Update mode [HOME] is unknown.";
    QTest::newRow("every product key") << QStringList{"check", "-u", "remote"} << "";

    // Update mode file admits only download, and then needs both a source through -f and a target
    // through -p.
    QTest::newRow("file mode with check") << QStringList{"check", "-u", "file"}
                                          << "Illegal command [check] for update mode [file].";
    QTest::newRow("file mode with install") << QStringList{"install", "--update", "file", "-f", "x", "-p", dir}
                                            << "Illegal command [install] for update mode [file].";
    QTest::newRow("file mode without source") << QStringList{"download", "-u", "file", "-p", dir}
                                              << "Update mode [file] needs a source file to download it.";
    QTest::newRow("file mode without target") << QStringList{"download", "-u", "file", "-f", "http://h/x"}
                                              << "Update mode [file] needs a target path to download the file.";
    QTest::newRow("file mode complete") << QStringList{"download", "-u", "file", "-f", "http://h/x", "-p", dir}
                                        << "";

    // The interactive mode is case-sensitive, and it is checked before the paths: the row with a
    // missing -p still reports the mode.
    QTest::newRow("mode in capitals") << QStringList{"check", "-u", "home", "-m", "LOUD"}
                                      << "Updater interactive mode [LOUD] is unknown.";
    QTest::newRow("mode without value") << QStringList{"check", "-u", "home", "--mode"}
                                        << "Updater interactive mode [] is unknown.";
    QTest::newRow("mode before path") << QStringList{"check", "-u", "home", "-m", "x", "-p", missing}
                                      << "Updater interactive mode [x] is unknown.";
    QTest::newRow("mode silent") << QStringList{"check", "-u", "home", "--mode", "silent"} << "";

    // Both forms of one option together give the simultaneous message, ahead of the path checks;
    // -d, -l, -c and -id also exclude one another in the pairs shown.
    QTest::newRow("both forms of -u") << QStringList{"check", "-u", "home", "--update", "home"} << simultaneous;
    QTest::newRow("both forms of -d before path check")
        << QStringList{"check", "-u", "home", "-d", missing, "--descr", missing} << simultaneous;
    QTest::newRow("both forms of -l") << QStringList{"check", "-u", "home", "-l", "http://a", "--url", "http://a"}
                                      << simultaneous;
    QTest::newRow("both forms of -p") << QStringList{"download", "-u", "home", "-p", dir, "--path", dir}
                                      << simultaneous;
    QTest::newRow("both forms of -c") << QStringList{"download", "-u", "home", "-c", file, "--config", file}
                                      << simultaneous;
    QTest::newRow("both forms of -m") << QStringList{"check", "-u", "home", "-m", "low", "--mode", "low"}
                                      << simultaneous;
    QTest::newRow("both forms of -ud") << QStringList{"install", "-u", "home", "-ud", "--update-description"}
                                       << simultaneous;
    QTest::newRow("-d with -l") << QStringList{"check", "-u", "home", "-d", file, "--url", "http://a"}
                                << simultaneous;
    QTest::newRow("-c with -l") << QStringList{"download", "-u", "home", "--config", file, "-l", "http://a"}
                                << simultaneous;
    QTest::newRow("-c with -d") << QStringList{"download", "-u", "home", "-c", file, "-d", file} << simultaneous;
    QTest::newRow("-c with -id") << QStringList{"download", "-u", "home", "-c", file, "--uuid-list", "a;b"}
                                 << simultaneous;
    // -ps is the one option whose two forms may meet, and repeating a single form is allowed.
    QTest::newRow("both forms of -ps are allowed")
        << QStringList{"check", "-u", "home", "-ps", "http://p", "--proxy-server", "http://p"} << "";
    QTest::newRow("repeated same form is allowed") << QStringList{"check", "-u", "pro", "-u", "home"} << "";

    // -p must exist but may be a file, -d must exist and not be a folder, and -p is checked before
    // -d; a value swallowed by the next option shows as empty brackets.
    QTest::newRow("missing path") << QStringList{"download", "-u", "home", "-p", missing}
                                  << QStringLiteral("Invalid file path: [%1]").arg(missing);
    QTest::newRow("path swallowed by next option") << QStringList{"download", "-u", "home", "-p", "-fo"}
                                                   << "Invalid file path: []";
    QTest::newRow("path is a file") << QStringList{"download", "-u", "home", "-p", file} << "";
    QTest::newRow("missing description") << QStringList{"check", "-u", "home", "-d", missing}
                                         << QStringLiteral("Invalid file path: [%1]").arg(missing);
    QTest::newRow("description is a directory") << QStringList{"check", "-u", "home", "-d", dir}
                                                << QStringLiteral("Invalid file path: [%1]").arg(dir);
    QTest::newRow("description exists") << QStringList{"check", "-u", "home", "-d", file} << "";
    QTest::newRow("path before description") << QStringList{"download", "-u", "home", "-p", missing, "-d", missing}
                                             << QStringLiteral("Invalid file path: [%1]").arg(missing);

    // An invalid URL, from -l or -ps, is reported with empty brackets whatever was given.
    QTest::newRow("invalid url") << QStringList{"check", "-u", "home", "-l", "http://["} << "Invalid URL: []";
    QTest::newRow("url without value") << QStringList{"check", "-u", "home", "-l"} << "Invalid URL: []";
    QTest::newRow("url") << QStringList{"check", "-u", "home", "-l", "http://h/u.xml"} << "";
    QTest::newRow("invalid proxy url") << QStringList{"check", "-u", "home", "-ps", "http://%zz"}
                                       << "Invalid URL: []";
    QTest::newRow("url before proxy url") << QStringList{"check", "-u", "home", "-ps", "http://[", "-l", "http://["}
                                          << "Invalid URL: []";

    // The port must be a decimal number no higher than 65535, and it is checked before the need
    // for a proxy server, so a bad port without -ps still reports the port.
    QTest::newRow("port out of range") << QStringList{"check", "-u", "home", "-ps", "http://p", "-po", "70000"}
                                       << "Invalid port: [70000]";
    QTest::newRow("port not a number") << QStringList{"check", "-u", "home", "-ps", "http://p", "-po", "0x50"}
                                       << "Invalid port: [0x50]";
    QTest::newRow("port without value") << QStringList{"check", "-u", "home", "-ps", "http://p", "--proxy-port"}
                                        << "Invalid port: []";
    QTest::newRow("port without server") << QStringList{"check", "-u", "home", "-po", "8080"}
                                         << "Proxy port argument without proxy server URL.";
    QTest::newRow("bad port before missing server") << QStringList{"check", "-u", "home", "-po", "65536"}
                                                    << "Invalid port: [65536]";
    QTest::newRow("port limits") << QStringList{"check", "-u", "home", "-ps", "http://p", "-po", "65535"} << "";

    // -lm must take the exact form the lastModified rows accept, its day in two digits; a missing
    // value gives the same date message.
    QTest::newRow("date") << QStringList{"download", "-u", "home", "-lm", "Sat, 29 Jun 2013 14:33:09 GMT"} << "";
    QTest::newRow("date without leading zero")
        << QStringList{"download", "-u", "home", "-lm", "Sun, 2 Jun 2013 14:33:09 GMT"} << badDate;
    QTest::newRow("date without value") << QStringList{"download", "-u", "home", "--last-modified"} << badDate;
}

// A row is valid exactly when its message is empty, and a valid command line writes nothing to
// stderr; a refusal writes the message and a newline there and logs it as the last line, at level
// F of vld_up2date_ctl.
void TestCommandLine::validation()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    StderrCapture capture;
    const bool valid = MakeCommandLine(args).validate();
    // take() restores stderr before the comparisons, so a failing QCOMPARE reports to the real
    // stderr.
    const QByteArray written = capture.take();
    QCOMPARE(valid, message.isEmpty());
    if (valid) {
        QCOMPARE(written, QByteArray());
        return;
    }
    const QByteArray expected = message.toUtf8();
    QCOMPARE(written, expected + '\n');
    const QByteArray logLine = LastLogLine();
    QVERIFY2(logLine.contains(" F /vld_up2date_ctl:"), logLine.constData());
    QVERIFY2(logLine.endsWith("/ " + expected), logLine.constData());
}

void TestCommandLine::lastModified_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("as the program writes it") << "Sat, 29 Jun 2013 14:33:09 GMT" << true;
    // Two different weekdays for the same date both pass, so the weekday is only checked as an
    // English name, not against the date.
    QTest::newRow("usage example with its weekday") << "Wed, 29 Jun 2013 14:33:09 GMT" << true;
    QTest::newRow("two-digit day") << "Sun, 02 Jun 2013 14:33:09 GMT" << true;
    // The day needs two digits, the month title case, the zone exactly GMT, the seconds present,
    // nothing after the zone, and the date must exist in the calendar.
    QTest::newRow("single-digit day") << "Sun, 2 Jun 2013 14:33:09 GMT" << false;
    QTest::newRow("no weekday") << "29 Jun 2013 14:33:09 GMT" << false;
    QTest::newRow("weekday not English") << "Sam, 29 Jun 2013 14:33:09 GMT" << false;
    QTest::newRow("weekday lower case") << "sat, 29 Jun 2013 14:33:09 GMT" << false;
    QTest::newRow("numeric zone") << "Sat, 29 Jun 2013 14:33:09 +0000" << false;
    QTest::newRow("trailing text") << "Sat, 29 Jun 2013 14:33:09 GMTX" << false;
    QTest::newRow("no seconds") << "Sat, 29 Jun 2013 14:33 GMT" << false;
    QTest::newRow("month in capitals") << "Sat, 29 JUN 2013 14:33:09 GMT" << false;
    QTest::newRow("impossible date") << "Sat, 31 Jun 2013 14:33:09 GMT" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("garbage") << "yesterday" << false;
}

void TestCommandLine::lastModified()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(IsValidLastModified(value), valid);
}

// Builds main with a QCoreApplication and no GUI; initTestCase runs before the other private
// slots.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
