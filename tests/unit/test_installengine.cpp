// Parts of the install engine that a run of the program cannot reach on its
// own: the version taken from an update key, the outcome messages of the
// hotfix worker for every outcome it may leave behind, and the hand-over of
// an install to an elevated copy (the program refuses a non-root install
// before the controller exists). pkexec is replaced by a script on PATH that
// records its arguments.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "TestSupport.h"
#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "platform/Log.h"
#include "platform/ResultCodes.h"
#include "updater/CUpdater.h"
#include "updater/InstallEngine.h"
#include "updater/UpdaterCommandLine.h"

class CUpdaterTestAccess {
public:
    static QList<CUpdate *> &Queue(CUpdater &updater) { return updater.m_lstDownloadQueue; }
    static CUpdaterConfig &WorkConfig(CUpdater &updater) { return *updater.m_pWorkConfig; }
    // The results of the hotfix workers, in queue order, as the controller
    // receives them; then the end of the run.
    static void ApplyHotfixes(CUpdater &updater, const QList<HotfixResult> &results)
    {
        for (int i = 0; i < results.size(); ++i)
            if (!updater.ApplyHotfixResult(*updater.m_lstDownloadQueue.at(i), results.at(i)))
                break;
        updater.EndHotfixes();
    }
};

namespace {

const char kHandOverName[] = ".vorlund_updater.xml";

// Adds one Downloaded update of Vorlund Home to config and returns it.
CUpdate *AddDownloadedUpdate(CUpdaterConfig &config, const QString &uuid,
                             const QString &filePath = QStringLiteral("/downloads/setup.exe"))
{
    auto *product = new CUpdProduct;
    product->setProductName(QStringLiteral("Vorlund Home"));
    auto *version = new CUpdProductVersion;
    auto *update = new CUpdate;
    update->setUuid(uuid);
    update->setUpdateName(QStringList{QStringLiteral("en_US#Vorlund Home 12.2.2")});
    update->setUpdateDescription(QStringList{QStringLiteral("en_US#Fixes")});
    update->setFilePath(filePath);
    update->setStatus(StatusDownloaded);
    version->addUpdate(update);
    product->addVersion(version);
    config.getVorlundUpdates()->addProduct(product);
    return update;
}

QStringList ReadLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestInstallEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void versionFromUuid_data();
    void versionFromUuid();

    void hotfixesFinished_data();
    void hotfixesFinished();

    void forkElevatedUpdater_data();
    void forkElevatedUpdater();
    void forkWithoutUpdatesLaunchesNothing();
    void forkWithoutPkexec();

private:
    QString FakePkexecDir();
    QString m_qsCalls;          // the fake pkexec's record: one argument a line, "--" after each call
    QTemporaryDir m_sandbox;
    QByteArray m_savedPath;
};

void TestInstallEngine::initTestCase()
{
    QVERIFY(m_sandbox.isValid());
    QVERIFY(UseSandboxDirsIn(m_sandbox));
    QVERIFY(QDir(m_sandbox.path()).mkpath(QStringLiteral("bin")));

    m_qsCalls = m_sandbox.filePath(QStringLiteral("pkexec-calls"));
    QFile script(m_sandbox.filePath(QStringLiteral("bin/pkexec")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo --; } >> '" + QFile::encodeName(m_qsCalls) + "'\n");
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    m_savedPath = qgetenv("PATH");
    // The log file is opened by its first line; captures read it from then on.
    LogMessage("", "test_installengine", LOG_LEVEL_FATAL, "start");
}

void TestInstallEngine::init()
{
    QFile::remove(m_qsCalls);
    qputenv("HOME", QFile::encodeName(m_sandbox.filePath(QStringLiteral("home"))));
    qputenv("PATH", QFile::encodeName(m_sandbox.filePath(QStringLiteral("bin"))) + ':' + m_savedPath);
}

void TestInstallEngine::versionFromUuid_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("version");

    QTest::newRow("parts two to five") << "host.12.2.2.41700.en_US.vorlund.win" << "12.2.2.41700";
    QTest::newRow("exactly five parts") << "host.1.2.3.4" << "1.2.3.4";
    QTest::newRow("build key form") << "host.12.2.1-41615.en_US.vorlund.win" << "12.2.1-41615.en_US";
    QTest::newRow("empty parts do not count") << "host..12..2.3.4." << "12.2.3.4";
    QTest::newRow("four parts") << "host.12.2.3" << "";
    QTest::newRow("one part") << "{6b3e3d6a-1f0e-4c1e-9d7a-000000000001}" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blanks and quotes are kept") << "host.1 \".2.3.4" << "1 \".2.3.4";
}

void TestInstallEngine::versionFromUuid()
{
    QFETCH(QString, uuid);
    QFETCH(QString, version);
    QCOMPARE(VersionFromUuid(uuid), version);
}

void TestInstallEngine::hotfixesFinished_data()
{
    QTest::addColumn<QList<int>>("ends");  // HotfixEnd of each hotfix run, in order
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QList<int>>("statuses"); // of the three queued records afterwards

    using E = HotfixEnd;
    const QString unable = QStringLiteral("Unable to install the update.");
    const QString restartText = QStringLiteral("Your computer needs to be restarted.");
    const QString success = QStringLiteral("The installation completed successfully.");
    // The log keeps the message's line breaks; its first line is the one
    // that carries the log fields.
    const QString missing = QStringLiteral("A file to install ");
    const int installed = StatusInstalled;
    const int waiting = StatusDownloaded;
    const int cancelled = StatusCanceledInstall;

    QTest::newRow("all installed") << QList<int>{int(E::Installed), int(E::Installed), int(E::Installed)}
                                   << QStringList{success} << 0 << QList<int>{installed, installed, installed};
    QTest::newRow("installed, restart needed")
        << QList<int>{int(E::Installed), int(E::Installed), int(E::InstalledRestartNeeded)}
        << QStringList{restartText} << 0 << QList<int>{installed, installed, installed};
    // The last hotfix ended with 0 after an earlier one asked for a restart.
    QTest::newRow("restart asked earlier")
        << QList<int>{int(E::InstalledRestartNeeded), int(E::Installed), int(E::Installed)}
        << QStringList{restartText} << 0 << QList<int>{installed, installed, installed};
    // The run stops at the first failure: later hotfixes are not tried.
    QTest::newRow("missing file") << QList<int>{int(E::Missing)} << QStringList{missing, unable} << 21
                                  << QList<int>{waiting, waiting, waiting};
    QTest::newRow("missing file after a restart")
        << QList<int>{int(E::InstalledRestartNeeded), int(E::Missing)}
        << QStringList{missing, unable, restartText}
        << 21 << QList<int>{installed, waiting, waiting};
    QTest::newRow("never started") << QList<int>{int(E::Installed), int(E::NotStarted)} << QStringList{unable} << 21
                                   << QList<int>{installed, cancelled, waiting};
    // A failed hotfix ends the run with 21 rather than 0.
    QTest::newRow("failed hotfix") << QList<int>{int(E::Failed)} << QStringList{unable} << 21
                                   << QList<int>{cancelled, waiting, waiting};
    QTest::newRow("failed hotfix after a restart") << QList<int>{int(E::InstalledRestartNeeded), int(E::Failed)}
                                                   << QStringList{unable, restartText} << 21
                                                   << QList<int>{installed, cancelled, waiting};
}

void TestInstallEngine::hotfixesFinished()
{
    QFETCH(QList<int>, ends);
    QFETCH(QStringList, messages);
    QFETCH(int, exitCode);
    QFETCH(QList<int>, statuses);

    const UpdaterCommandLine cmdLine(QStringList{"vld_updater_ctl", "install", "-u", "home"});
    CUpdater updater(ReadRunInputs(cmdLine));
    for (int i = 1; i <= 3; ++i)
        CUpdaterTestAccess::Queue(updater).append(AddDownloadedUpdate(
            CUpdaterTestAccess::WorkConfig(updater), QStringLiteral("home.hotfix.%1").arg(i),
            QStringLiteral("/downloads/hotfix%1.exe").arg(i)));
    QList<HotfixResult> results;
    for (int end : ends)
        results.append({HotfixEnd(end), QString(), InstallerCheck::Ready});

    const LogCapture capture;
    CUpdaterTestAccess::ApplyHotfixes(updater, results);
    QCOMPARE(RunEventLoop(), exitCode);
    QCOMPARE(UserMessages(capture), messages);
    QList<int> got;
    for (const CUpdate *update : CUpdaterTestAccess::Queue(updater))
        got.append(update->getStatus());
    QCOMPARE(got, statuses);
    // Installed hotfixes leave no file behind in their record.
    for (const CUpdate *update : CUpdaterTestAccess::Queue(updater))
        QCOMPARE(update->getFilePath().isEmpty(), int(update->getStatus()) == int(StatusInstalled));
}

void TestInstallEngine::forkElevatedUpdater_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QStringList>("tail");

    const QStringList fork{QStringLiteral("--fork-of-updater")};
    QTest::newRow("plain") << QStringList() << "home" << fork;
    QTest::newRow("-j is passed on") << QStringList{"-j"} << "home" << fork + QStringList{"--just-install"};
    QTest::newRow("--just-install is passed on")
        << QStringList{"--just-install"} << "home" << fork + QStringList{"--just-install"};
    // The hand-over path stays one argument.
    QTest::newRow("-v is passed on") << QStringList{"-v", "12.2.0-40000"} << "home"
                                     << fork + QStringList{"--version", "12.2.0-40000"};
    QTest::newRow("home with a blank and a quote") << QStringList() << "the \"admin\" home" << fork;
}

void TestInstallEngine::forkElevatedUpdater()
{
    QFETCH(QStringList, options);
    QFETCH(QString, home);
    QFETCH(QStringList, tail);

    const QString homeDir = m_sandbox.filePath(home);
    QVERIFY(QDir().mkpath(homeDir));
    qputenv("HOME", QFile::encodeName(homeDir));
    const QString handOver = homeDir + QLatin1Char('/') + QLatin1String(kHandOverName);

    const UpdaterCommandLine cmdLine(QStringList{"vld_updater_ctl", "install", "-u", "home"} + options);
    CUpdater updater(ReadRunInputs(cmdLine));
    const QString uuid = QStringLiteral("home.12.2.2-41700.en_US.vorlund.win");
    CUpdate *update = AddDownloadedUpdate(CUpdaterTestAccess::WorkConfig(updater), uuid);
    CUpdaterTestAccess::Queue(updater).append(update);

    QCOMPARE(updater.ForkElevatedUpdater(QStringLiteral("install")), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ReadLines(m_qsCalls).contains(QStringLiteral("--")), 20000);
    const QStringList expected =
        QStringList{QDir::toNativeSeparators(QCoreApplication::applicationFilePath()), "install", "--update", "home",
                    "--config", handOver} +
        tail + QStringList{"--"};
    QCOMPARE(ReadLines(m_qsCalls), expected);

    // The elevated copy reads what was selected here.
    CUpdaterConfig saved;
    QVERIFY2(saved.loadFromFile(handOver) >= 0, qPrintable(saved.getErrorText()));
    const CUpdProduct *product = saved.getVorlundUpdates()->getProductList().value(0);
    QVERIFY(product);
    QCOMPARE(product->getVersionList().value(0)->getUpdateList().value(0)->getUuid(), uuid);
    CUpdaterTestAccess::Queue(updater).clear();
}

void TestInstallEngine::forkWithoutUpdatesLaunchesNothing()
{
    const UpdaterCommandLine cmdLine(QStringList{"vld_updater_ctl", "install", "-u", "home"});
    {
        CUpdater updater(ReadRunInputs(cmdLine));
        QCOMPARE(updater.ForkElevatedUpdater(QStringLiteral("install")), 0);
    }
    // A call that does launch, to know that the record is complete.
    CUpdater updater(ReadRunInputs(cmdLine));
    CUpdate *update = AddDownloadedUpdate(CUpdaterTestAccess::WorkConfig(updater), QStringLiteral("home.1.2.3.4"));
    CUpdaterTestAccess::Queue(updater).append(update);
    QCOMPARE(updater.ForkElevatedUpdater(QStringLiteral("install")), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ReadLines(m_qsCalls).contains(QStringLiteral("--")), 20000);
    QCOMPARE(ReadLines(m_qsCalls).count(QStringLiteral("--")), 1);
    CUpdaterTestAccess::Queue(updater).clear();
}

void TestInstallEngine::forkWithoutPkexec()
{
    // Nothing on PATH can elevate: the start fails and the hand-over file goes.
    const QString emptyBin = m_sandbox.filePath(QStringLiteral("empty-bin"));
    QVERIFY(QDir().mkpath(emptyBin));
    qputenv("PATH", QFile::encodeName(emptyBin));
    const QString handOver = m_sandbox.filePath(QStringLiteral("home/")) + QLatin1String(kHandOverName);
    QFile::remove(handOver);

    const UpdaterCommandLine cmdLine(QStringList{"vld_updater_ctl", "install", "-u", "home"});
    CUpdater updater(ReadRunInputs(cmdLine));
    CUpdate *update = AddDownloadedUpdate(CUpdaterTestAccess::WorkConfig(updater), QStringLiteral("home.1.2.3.4"));
    CUpdaterTestAccess::Queue(updater).append(update);
    QCOMPARE(updater.ForkElevatedUpdater(QStringLiteral("install")), RC_ELEVATION_FAILED);
    QVERIFY(!QFile::exists(handOver));
    QVERIFY(!QFile::exists(m_qsCalls));
    CUpdaterTestAccess::Queue(updater).clear();
}

QTEST_GUILESS_MAIN(TestInstallEngine)
#include "test_installengine.moc"
