// The download engine's own rules, driven without a network: which state a
// failed request leads to, where the free-space check draws its line, and
// the numbers of the progress, rate and remaining-time output. The transfers
// themselves are tested end to end against nginx (tests/e2e/test_download.py).
#include <QMetaEnum>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <sys/mount.h>
#include <unistd.h>

#include "LogCapture.h"
#include "VorlundObjects/Updates.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"
#include "updater/CUpdater.h"
#include "updater/UpdaterCommandLine.h"

class CUpdaterTestAccess {
public:
    // The state as the engine finds it, without posting the state machine.
    static void SetState(CUpdater &u, int state) { u.m_nState = state; }
    static void Await(CUpdater &u, QNetworkReply *reply) { u.m_pReply = reply; }
    static QNetworkReply *Awaited(CUpdater &u) { return u.m_pReply; }
    static void SetCurrentUpdate(CUpdater &u, CUpdate *update) { u.m_pCurrentUpdate = update; }
    static bool OpenFile(CUpdater &u, const QString &path)
    {
        u.m_pFile = new SafeFiles::NamedFile(path);
        return u.m_pFile->open(QIODevice::Append);
    }
    static bool HasFile(CUpdater &u) { return u.m_pFile != nullptr; }
    static void SetSizes(CUpdater &u, qint64 fileSize, qint64 startByte, qint64 totalBytes, int files)
    {
        u.m_nUpdateFileSize = fileSize;
        u.m_nStartDownloadByte = startByte;
        u.m_nTotalBytes = totalBytes;
        u.m_nFilesToDownload = files;
    }
    static void SetReceived(CUpdater &u, qint64 bytes) { u.m_nReceivedBytes = bytes; }
    static int &BackgroundRetries(CUpdater &u) { return u.m_nBackgroundRetries; }
    static int LostConnectionTimeout(const CUpdater &u) { return u.m_nLostConnectionTimeout; }
    // The silence tolerated, and a request sent just now.
    static void StartWatchdog(CUpdater &u, int timeoutMs)
    {
        u.m_nLostConnectionTimeout = timeoutMs;
        u.m_pLostConnectionTimeout->start();
        u.m_pConnectionTimer->start(2000);
    }
    static bool WatchdogRuns(CUpdater &u) { return u.m_pConnectionTimer->isActive(); }
};

namespace {

// A finished reply as the network layer hands it over.
class FinishedReply : public QNetworkReply {
public:
    FinishedReply(NetworkError error, int httpStatus)
    {
        const QUrl url(QStringLiteral("http://127.0.0.1:1/files/setup.exe"));
        setUrl(url);
        setRequest(QNetworkRequest(url));
        setOperation(QNetworkAccessManager::GetOperation);
        if (httpStatus != 0)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, httpStatus);
        open(QIODevice::ReadOnly); // before the error: opening clears the error text
        if (error != NoError)
            setError(error, QStringLiteral("injected"));
        setFinished(true);
    }
    void abort() override { ++aborts; }
    int aborts = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

// Standard output of this process, redirected into a file while it lives.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        if (m_file.open()) {
            m_saved = dup(STDOUT_FILENO);
            dup2(m_file.handle(), STDOUT_FILENO);
        }
    }
    ~StdoutCapture() { take(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QByteArray take()
    {
        if (m_saved >= 0) {
            fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            m_saved = -1;
        }
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

UpdaterCommandLine CommandLine(const QStringList &options)
{
    return UpdaterCommandLine(QStringList{QStringLiteral("vld_updater_ctl"), QStringLiteral("download"),
                                          QStringLiteral("-u"), QStringLiteral("home")} +
                              options);
}

// The state a request that failed with error leads to (no background mode).
int ExpectedState(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
        return CUpdater::StateLostConnection;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownProxyError:
        return CUpdater::StateConnectionFailed;
    default:
        return CUpdater::StateDownloadFailed;
    }
}

// The texts of the level-0 lines of the updater (what the user was told).
QList<QByteArray> UserMessagesOf(const LogCapture &capture)
{
    QList<QByteArray> texts;
    for (const QByteArray &line : capture.lines()) {
        const int at = line.indexOf(" F /vld_up2date_ctl:");
        if (at >= 0)
            texts.append(line.mid(line.indexOf("/ ", at) + 2));
    }
    return texts;
}

// Hands reply to updater as the request it waits for, and lets it finish.
void Finish(CUpdater &updater, QNetworkReply *reply)
{
    CUpdaterTestAccess::Await(updater, reply);
    updater.HttpRequestFinished(reply);
}

} // namespace

class TestDownloadEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void networkErrorClass_data();
    void networkErrorClass();
    void networkErrorWithOpenFile_data();
    void networkErrorWithOpenFile();
    void backgroundAllowance();

    void watchdog_data();
    void watchdog();
    void modeLimits_data();
    void modeLimits();
    void cancelDownload();

    void freeSpace_data();
    void freeSpace();
    void freeSpaceBoundary();

    void progressOutput_data();
    void progressOutput();
    void rateOutput_data();
    void rateOutput();

private:
    QTemporaryDir m_sandbox;
};

void TestDownloadEngine::initTestCase()
{
    QVERIFY(m_sandbox.isValid());
    for (const char *name : {"home", "config", "xdg", "log", "tmp"})
        QVERIFY(QDir(m_sandbox.path()).mkpath(QLatin1String(name)));
    qputenv("HOME", QFile::encodeName(m_sandbox.filePath(QStringLiteral("home"))));
    qputenv("VORLUND_CONFIG_DIR", QFile::encodeName(m_sandbox.filePath(QStringLiteral("config"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_sandbox.filePath(QStringLiteral("xdg"))));
    qputenv("VORLUND_LOG_DIR", QFile::encodeName(m_sandbox.filePath(QStringLiteral("log"))));
    qputenv("TMPDIR", QFile::encodeName(m_sandbox.filePath(QStringLiteral("tmp"))));
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "auto_proxy"})
        qunsetenv(name);
    LogMessage("", "test_downloadengine", LOG_LEVEL_FATAL, "start");
}

// Every error the network layer knows, in the row of its class.
void TestDownloadEngine::networkErrorClass_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("state");
    const QMetaEnum errors = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    for (int i = 0; i < errors.keyCount(); ++i) {
        const auto error = QNetworkReply::NetworkError(errors.value(i));
        if (error != QNetworkReply::NoError)
            QTest::newRow(errors.key(i)) << int(error) << ExpectedState(error);
    }
}

void TestDownloadEngine::networkErrorClass()
{
    QFETCH(int, error);
    QFETCH(int, state);
    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(cmdLine);
    for (int requestState : {int(CUpdater::StateDownloadNext), int(CUpdater::StateDownloadFile)}) {
        CUpdaterTestAccess::SetState(updater, requestState);
        const LogCapture capture;
        FinishedReply reply(QNetworkReply::NetworkError(error), 0);
        Finish(updater, &reply);
        QCOMPARE(updater.State(), state);
        QCOMPARE(CUpdaterTestAccess::Awaited(updater), static_cast<QNetworkReply *>(nullptr));
        QVERIFY(capture.contains(QStringLiteral("Download failed. NetworkError %1. injected. Download url "
                                                "http://127.0.0.1:1/files/setup.exe. Updater state %2.")
                                     .arg(error)
                                     .arg(requestState)
                                     .toUtf8()));
        QVERIFY(capture.contains("Unable to connect to the Vorlund Update site."));
    }
}

// An error of no class while a file is open: the free-space check decides
// between "download failed" and its own code; a partial update file stays,
// a partial description goes.
void TestDownloadEngine::networkErrorWithOpenFile_data()
{
    QTest::addColumn<bool>("updateFile");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("kept");

    QTest::newRow("update file, room enough") << true << qint64(4096) << int(CUpdater::StateDownloadFailed) << 0
                                              << true;
    QTest::newRow("update file, no room for the rest")
        << true << (qint64(1) << 60) << int(CUpdater::StateExit) << 29 << true;
    QTest::newRow("description") << false << qint64(0) << int(CUpdater::StateDownloadFailed) << 0 << false;
}

void TestDownloadEngine::networkErrorWithOpenFile()
{
    QFETCH(bool, updateFile);
    QFETCH(qint64, fileSize);
    QFETCH(int, state);
    QFETCH(int, exitCode);
    QFETCH(bool, kept);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("setup.exe.vldupd-part"));
    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(cmdLine);
    CUpdate current;
    CUpdaterTestAccess::SetState(updater, updateFile ? CUpdater::StateDownloadFile : CUpdater::StateStart);
    CUpdaterTestAccess::SetCurrentUpdate(updater, updateFile ? &current : nullptr);
    CUpdaterTestAccess::SetSizes(updater, fileSize, 0, 0, 1);
    QVERIFY(CUpdaterTestAccess::OpenFile(updater, path));

    FinishedReply reply(QNetworkReply::ContentNotFoundError, 404);
    Finish(updater, &reply);
    QCOMPARE(updater.State(), state);
    QCOMPARE(updater.ExitCode(), exitCode);
    QVERIFY(!CUpdaterTestAccess::HasFile(updater));
    QCOMPARE(QFile::exists(path), kept);
    CUpdaterTestAccess::SetCurrentUpdate(updater, nullptr);
}

// Up to 10 errors in a row are absorbed; a progress notification restores
// the allowance; the error after the last one ends the run as usual.
void TestDownloadEngine::backgroundAllowance()
{
    const UpdaterCommandLine cmdLine = CommandLine({QStringLiteral("-bd")});
    CUpdater updater(cmdLine);
    CUpdate current;
    CUpdaterTestAccess::SetCurrentUpdate(updater, &current);
    CUpdaterTestAccess::SetState(updater, CUpdater::StateDownloadFile);
    QCOMPARE(CUpdaterTestAccess::BackgroundRetries(updater), 10);

    auto failOnce = [&updater] {
        FinishedReply reply(QNetworkReply::RemoteHostClosedError, 0);
        Finish(updater, &reply);
    };
    for (int left = 9; left >= 7; --left) {
        failOnce();
        QCOMPARE(updater.State(), int(CUpdater::StateDownloadFile));
        QCOMPARE(CUpdaterTestAccess::BackgroundRetries(updater), left);
    }
    updater.UpdateDataReadProgress64(1, 100);
    QCOMPARE(CUpdaterTestAccess::BackgroundRetries(updater), 10);

    CUpdaterTestAccess::BackgroundRetries(updater) = 1;
    failOnce();
    QCOMPARE(updater.State(), int(CUpdater::StateDownloadFile));
    QCOMPARE(CUpdaterTestAccess::BackgroundRetries(updater), 0);
    failOnce();
    QCOMPARE(updater.State(), int(CUpdater::StateConnectionFailed));
    QCOMPARE(CUpdaterTestAccess::BackgroundRetries(updater), 0);
    CUpdaterTestAccess::SetCurrentUpdate(updater, nullptr);
}

// The background mode tolerates longer silence and a number of errors.
void TestDownloadEngine::modeLimits_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("silenceMs");
    QTest::addColumn<int>("retries");

    QTest::newRow("foreground") << QStringList() << 20000 << 0;
    QTest::newRow("-bd") << QStringList{"-bd"} << 120000 << 10;
    QTest::newRow("--background-download") << QStringList{"--background-download"} << 120000 << 10;
}

void TestDownloadEngine::modeLimits()
{
    QFETCH(QStringList, options);
    QFETCH(int, silenceMs);
    QFETCH(int, retries);

    const UpdaterCommandLine cmdLine = CommandLine(options);
    CUpdater updater(cmdLine);
    QCOMPARE(CUpdaterTestAccess::LostConnectionTimeout(updater), silenceMs);
    QCOMPARE(CUpdaterTestAccess::BackgroundRetries(updater), retries);
}

// A cancelled request is aborted once, and its late "finished" only moves the
// run to StateDone instead of being taken as an answer.
void TestDownloadEngine::cancelDownload()
{
    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(cmdLine);
    CUpdaterTestAccess::SetState(updater, CUpdater::StateDownloadNext);
    auto *reply = new FinishedReply(QNetworkReply::NoError, 200);
    CUpdaterTestAccess::Await(updater, reply);

    updater.CancelDownload();
    QCOMPARE(reply->aborts, 1);
    updater.HttpRequestFinished(reply);
    QCOMPARE(updater.State(), int(CUpdater::StateDone));
    QVERIFY(!CUpdaterTestAccess::Awaited(updater));
}

// Silence longer than the limit ends a request in the states that wait for
// the network; in any other state the watchdog only stops itself.
void TestDownloadEngine::watchdog_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("expired");

    QTest::newRow("description") << int(CUpdater::StateStart) << true;
    QTest::newRow("size") << int(CUpdater::StateDownloadNext) << true;
    QTest::newRow("range probe") << int(CUpdater::StateProbeRange) << true;
    QTest::newRow("file") << int(CUpdater::StateDownloadFile) << true;
    QTest::newRow("all downloaded") << int(CUpdater::StateDownloadsFinished) << false;
    QTest::newRow("credentials asked") << int(CUpdater::StateAwaitProxyCredentials) << false;
    QTest::newRow("exit") << int(CUpdater::StateExit) << false;
}

void TestDownloadEngine::watchdog()
{
    QFETCH(int, state);
    QFETCH(bool, expired);

    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(cmdLine);
    CUpdaterTestAccess::SetState(updater, state);

    // Within the limit the watchdog goes on watching, in the waiting states only.
    CUpdaterTestAccess::StartWatchdog(updater, 60000);
    updater.CheckConnection();
    QCOMPARE(updater.State(), state);
    QCOMPARE(CUpdaterTestAccess::WatchdogRuns(updater), expired);

    const LogCapture capture;
    CUpdaterTestAccess::StartWatchdog(updater, 0);
    QTest::qSleep(5);
    updater.CheckConnection();
    QCOMPARE(updater.State(), expired ? int(CUpdater::StateLostConnection) : state);
    QVERIFY(!CUpdaterTestAccess::WatchdogRuns(updater));
    QList<QByteArray> told;
    if (expired)
        told = {QStringLiteral("Updater lost connection timeout expired. State is %1").arg(state).toUtf8(),
                "Unable to connect to the Vorlund Update site."};
    QCOMPARE(UserMessagesOf(capture), told);
}

void TestDownloadEngine::freeSpace_data()
{
    QTest::addColumn<QString>("dir"); // relative to a temporary directory; "-" for an empty path
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");

    const QString missing = QStringLiteral("Updating failed as the download folder you specified does not exist.");
    QTest::newRow("empty path") << "-" << qint64(0) << 28 << missing;
    QTest::newRow("no such folder") << "nothing/here" << qint64(0) << 28 << missing;
    QTest::newRow("a file") << "plain-file" << qint64(0) << 28 << missing;
    QTest::newRow("nothing needed") << "." << qint64(0) << 0 << QString();
    QTest::newRow("negative counts as 0") << "." << qint64(-1) << 0 << QString();
    QTest::newRow("more than any disk") << "." << (qint64(1) << 62) << 29
                                        << "Updating failed as there is not enough free disk space.";
}

void TestDownloadEngine::freeSpace()
{
    QFETCH(QString, dir);
    QFETCH(qint64, bytes);
    QFETCH(int, result);
    QFETCH(QString, message);

    QTemporaryDir base;
    QFile plain(base.filePath(QStringLiteral("plain-file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(cmdLine);
    const LogCapture capture;
    QCOMPARE(updater.CheckFreeSpace(bytes, dir == QLatin1String("-") ? QString() : base.filePath(dir)), result);
    QCOMPARE(capture.contains(message.toUtf8()), !message.isEmpty());
}

// Free space equal to the amount needed is not enough. Needs a file system
// of its own whose free space nobody else changes: a small tmpfs (root only).
void TestDownloadEngine::freeSpaceBoundary()
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path());
    if (::mount("tmpfs", path.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP("cannot mount a tmpfs here");
    const auto unmount = qScopeGuard([&path] { ::umount2(path.constData(), MNT_DETACH); });

    uint64_t available = 0;
    QCOMPARE(CFileHelper::GetDiskAvailableSpace(dir.path(), &available), RC_OK);
    QVERIFY(available > 0);
    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(cmdLine);
    QCOMPARE(updater.CheckFreeSpace(qint64(available) - 1, dir.path()), 0);
    QCOMPARE(updater.CheckFreeSpace(qint64(available), dir.path()), 29);
}

using Notifications = QList<QPair<qint64, qint64>>; // (bytesRead, totalBytes) of downloadProgress

void TestDownloadEngine::progressOutput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("files");
    QTest::addColumn<qint64>("totalBytes");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("startByte");
    QTest::addColumn<Notifications>("notifications");
    QTest::addColumn<QByteArray>("output");

    const QStringList plain;
    const QStringList ui{QStringLiteral("-ui")};
    const QStringList fo{QStringLiteral("-ui"), QStringLiteral("-fo")};
    const Notifications rising{{1, 100}, {3, 100}, {4, 100}, {50, 100}, {100, 100}};

    QTest::newRow("a dot for each rise of more than 2")
        << plain << 1 << qint64(0) << qint64(100) << qint64(0) << rising << QByteArray("... Finished\n");
    QTest::newRow("-ui: each rise as a number")
        << ui << 1 << qint64(0) << qint64(100) << qint64(0) << rising << QByteArray("1\n3\n4\n50\n100\n");
    QTest::newRow("-fo: one pair a second, and the 100")
        << fo << 1 << qint64(0) << qint64(100) << qint64(0) << rising
        << QByteArray("PROGRESS: 1\nDOWNLOADED_BYTES: 1\nPROGRESS: 100\nDOWNLOADED_BYTES: 100\n");
    QTest::newRow("-fo: a resumed file counts from its partial size")
        << fo << 1 << qint64(0) << qint64(100) << qint64(40) << Notifications{{10, 60}, {60, 60}}
        << QByteArray("PROGRESS: 50\nDOWNLOADED_BYTES: 50\nPROGRESS: 100\nDOWNLOADED_BYTES: 100\n");
    QTest::newRow("two files: measured against their sum")
        << ui << 2 << qint64(400) << qint64(100) << qint64(0) << Notifications{{100, 100}} << QByteArray("25\n");
    QTest::newRow("two files of unknown sizes: the file's own size")
        << ui << 2 << qint64(0) << qint64(100) << qint64(0) << Notifications{{100, 100}} << QByteArray("100\n");
    QTest::newRow("sizes far below the file's: held at 100")
        << fo << 2 << qint64(2048) << (qint64(1) << 40) << qint64(0) << Notifications{{qint64(1) << 40, -1}}
        << QByteArray("PROGRESS: 100\nDOWNLOADED_BYTES: 1099511627776\n");
    QTest::newRow("unknown size: 0 percent")
        << fo << 1 << qint64(0) << qint64(0) << qint64(0) << Notifications{{5, -1}}
        << QByteArray("PROGRESS: 0\nDOWNLOADED_BYTES: 5\n");
    QTest::newRow("the repeated last notification says nothing new")
        << plain << 1 << qint64(0) << qint64(100) << qint64(0) << Notifications{{100, 100}, {100, 100}}
        << QByteArray(". Finished\n");
    QTest::newRow("background: nothing") << QStringList{QStringLiteral("-bd"), QStringLiteral("-ui"),
                                                        QStringLiteral("-fo")}
                                         << 1 << qint64(0) << qint64(100) << qint64(0) << rising << QByteArray();
}

void TestDownloadEngine::progressOutput()
{
    QFETCH(QStringList, options);
    QFETCH(int, files);
    QFETCH(qint64, totalBytes);
    QFETCH(qint64, fileSize);
    QFETCH(qint64, startByte);
    QFETCH(Notifications, notifications);
    QFETCH(QByteArray, output);

    const UpdaterCommandLine cmdLine = CommandLine(options);
    CUpdater updater(cmdLine);
    CUpdaterTestAccess::SetState(updater, CUpdater::StateDownloadFile);
    CUpdaterTestAccess::SetSizes(updater, fileSize, startByte, totalBytes, files);
    StdoutCapture capture;
    for (const auto &notification : notifications)
        updater.UpdateDataReadProgress64(notification.first, notification.second);
    QCOMPARE(capture.take(), output);
}

void TestDownloadEngine::rateOutput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("startByte");
    QTest::addColumn<QList<qint64>>("received"); // m_nReceivedBytes at each tick
    QTest::addColumn<QByteArray>("output");

    const QStringList fo{QStringLiteral("-ui"), QStringLiteral("-fo")};
    QTest::newRow("rate of the interval, time from the average")
        << fo << qint64(10000) << qint64(0) << QList<qint64>{2000, 2000, 6000}
        << QByteArray("DOWNLOADING_RATE: 1000\nESTIMATED_TIME: 8\n"
                      "DOWNLOADING_RATE: 2000\nESTIMATED_TIME: 2\n");
    QTest::newRow("a new file restarts the count")
        << fo << qint64(10000) << qint64(0) << QList<qint64>{4000, 1000, 3000}
        << QByteArray("DOWNLOADING_RATE: 2000\nESTIMATED_TIME: 3\n"
                      "DOWNLOADING_RATE: 1000\nESTIMATED_TIME: 4\n");
    QTest::newRow("a resumed file's remaining bytes")
        << fo << qint64(10000) << qint64(5000) << QList<qint64>{2000}
        << QByteArray("DOWNLOADING_RATE: 1000\nESTIMATED_TIME: 3\n");
    QTest::newRow("no time while the rate is 0") << fo << qint64(10000) << qint64(0) << QList<qint64>{1}
                                                 << QByteArray("DOWNLOADING_RATE: 0\n");
    QTest::newRow("a time too long for its field is held at the largest value")
        << fo << (qint64(1) << 32) + 10 << qint64(0) << QList<qint64>{2}
        << QByteArray("DOWNLOADING_RATE: 1\nESTIMATED_TIME: 4294967295\n");
    QTest::newRow("-ui alone: nothing") << QStringList{QStringLiteral("-ui")} << qint64(10000) << qint64(0)
                                        << QList<qint64>{2000} << QByteArray();
}

void TestDownloadEngine::rateOutput()
{
    QFETCH(QStringList, options);
    QFETCH(qint64, fileSize);
    QFETCH(qint64, startByte);
    QFETCH(QList<qint64>, received);
    QFETCH(QByteArray, output);

    const UpdaterCommandLine cmdLine = CommandLine(options);
    CUpdater updater(cmdLine);
    CUpdaterTestAccess::SetState(updater, CUpdater::StateDownloadFile);
    CUpdaterTestAccess::SetSizes(updater, fileSize, startByte, 0, 1);
    StdoutCapture capture;
    for (qint64 bytes : received) {
        CUpdaterTestAccess::SetReceived(updater, bytes);
        updater.CheckDownloadingRate();
    }
    QCOMPARE(capture.take(), output);
}

QTEST_GUILESS_MAIN(TestDownloadEngine)
#include "test_downloadengine.moc"
