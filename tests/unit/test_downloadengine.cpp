// The download engine through its own interface: jobs in, signals and files
// on disk out, against real servers on 127.0.0.1 (a private nginx, and our
// fault server for what nginx will not do on purpose). Both are run by
// tests/e2e/vldtest/serve.py, the launcher the end-to-end helpers provide,
// and told what to serve over its standard input.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <linux/types.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "VorlundObjects/XmlText.h"
#include "network/engine/BlockPipeline.h"
#include "network/engine/CDownloadEngine.h"
#include "network/engine/DownloadFile.h"

using Vorlund::CDownloadEngine;
using Vorlund::DigestVerdict;
using Vorlund::DownloadJob;
using Vorlund::DownloadKind;
using Vorlund::DownloadNotice;
using Vorlund::DownloadOutcome;
using Vorlund::DownloadResult;
using Vorlund::DownloadStep;

Q_DECLARE_METATYPE(Vorlund::DownloadOutcome)
Q_DECLARE_METATYPE(Vorlund::DigestVerdict)

// Names in the messages of failed comparisons.
namespace Vorlund {

char *toString(DownloadOutcome outcome)
{
    const char *name = "?";
    switch (outcome) {
    case DownloadOutcome::Downloaded: name = "Downloaded"; break;
    case DownloadOutcome::AlreadyThere: name = "AlreadyThere"; break;
    case DownloadOutcome::NotModified: name = "NotModified"; break;
    case DownloadOutcome::Redirected: name = "Redirected"; break;
    case DownloadOutcome::Cancelled: name = "Cancelled"; break;
    case DownloadOutcome::FileNotOpened: name = "FileNotOpened"; break;
    case DownloadOutcome::Busy: name = "Busy"; break;
    case DownloadOutcome::FolderUnsafe: name = "FolderUnsafe"; break;
    case DownloadOutcome::HttpError: name = "HttpError"; break;
    case DownloadOutcome::WrongRange: name = "WrongRange"; break;
    case DownloadOutcome::UnreadableCoding: name = "UnreadableCoding"; break;
    case DownloadOutcome::NetworkError: name = "NetworkError"; break;
    case DownloadOutcome::LostConnection: name = "LostConnection"; break;
    case DownloadOutcome::Incomplete: name = "Incomplete"; break;
    case DownloadOutcome::DigestMismatch: name = "DigestMismatch"; break;
    case DownloadOutcome::RenameFailed: name = "RenameFailed"; break;
    case DownloadOutcome::NoRoom: name = "NoRoom"; break;
    case DownloadOutcome::WriteFailed: name = "WriteFailed"; break;
    case DownloadOutcome::TooLarge: name = "TooLarge"; break;
    case DownloadOutcome::LargerThanRecord: name = "LargerThanRecord"; break;
    }
    return qstrdup(name);
}

char *toString(DownloadStep step)
{
    const char *name = "?";
    switch (step) {
    case DownloadStep::FileInfo: name = "FileInfo"; break;
    case DownloadStep::RangeProbe: name = "RangeProbe"; break;
    case DownloadStep::Transfer: name = "Transfer"; break;
    }
    return qstrdup(name);
}

char *toString(DigestVerdict verdict)
{
    const char *name = "?";
    switch (verdict) {
    case DigestVerdict::Match: name = "Match"; break;
    case DigestVerdict::Mismatch: name = "Mismatch"; break;
    case DigestVerdict::Malformed: name = "Malformed"; break;
    }
    return qstrdup(name);
}

} // namespace Vorlund

namespace {

// Run once right after the next successful renameat(): a rival who acts
// between the rename of a finished file and its use.
std::function<void()> g_afterRename;

} // namespace

extern "C" int renameat(int oldDir, const char *oldName, int newDir, const char *newName) noexcept
{
    using Rename = int (*)(int, const char *, int, const char *);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
    const int result = real(oldDir, oldName, newDir, newName);
    if (result == 0 && g_afterRename) {
        const std::function<void()> rival = std::move(g_afterRename);
        g_afterRename = nullptr;
        rival();
    }
    return result;
}

namespace {

// While set, aligned_alloc() fails as it does when memory runs out.
bool g_refuseAlignedAlloc = false;

} // namespace

extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    using AlignedAlloc = void *(*)(size_t, size_t);
    static const AlignedAlloc real = reinterpret_cast<AlignedAlloc>(dlsym(RTLD_NEXT, "aligned_alloc"));
    if (g_refuseAlignedAlloc) {
        errno = ENOMEM;
        return nullptr;
    }
    return real(alignment, size);
}

namespace {

const QString kPart = QStringLiteral(".vldupd-part");
const qint64 MiB = 1024 * 1024;
// Last-Modified of the files put on nginx: Sat, 29 Jun 2013 14:33:09 GMT.
const qint64 kMtime = 1372516389;
// Generous: a job here moves a few MiB on loopback, or waits out the 20 s
// silence limit, or the 10 s background pause.
const int kJobTimeoutMs = 60000;

// The file size limit of the whole test process, lowered for one test;
// SIGXFSZ is ignored meanwhile, so a write past the limit fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &m_old) == 0) {
            const rlimit lowered{rlim_t(bytes), m_old.rlim_max};
            m_bSet = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
        }
    }
    ~FileSizeLimit()
    {
        if (m_bSet)
            setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, SIG_DFL);
    }
    bool IsSet() const { return m_bSet; }

private:
    rlimit m_old{};
    bool m_bSet = false;
};

QByteArray Payload(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (int i = 0; i < size; ++i)
        data[i] = char(generator.generate() & 0xff);
    return data;
}

QString Hex(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

QString Md5(const QByteArray &data)
{
    return Hex(data, QCryptographicHash::Md5);
}

bool IsPrefixOf(const QByteArray &part, const QByteArray &data)
{
    return data.startsWith(part);
}

// nginx and the fault server, run by the launcher; one JSON line asked, one
// answered.
class TestServers {
public:
    bool Start(QString *why)
    {
        m_process.setProgram(QStringLiteral("/usr/bin/python3"));
        m_process.setArguments({QStringLiteral(VLD_SOURCE_DIR "/tests/e2e/vldtest/serve.py")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            *why = m_process.errorString();
            return false;
        }
        const QJsonObject hello = ReadAnswer();
        nginx = hello.value(QStringLiteral("nginx")).toString();
        fault = hello.value(QStringLiteral("fault")).toString();
        *why = QString::fromUtf8(QJsonDocument(hello).toJson(QJsonDocument::Compact));
        return !nginx.isEmpty() && !fault.isEmpty();
    }

    // Closing its input ends the launcher, which stops both servers.
    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
        m_process.waitForFinished();
    }

    QJsonObject Ask(const QJsonObject &request)
    {
        m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        m_process.waitForBytesWritten(10000);
        return ReadAnswer();
    }

    // The URL of a file of nginx's (below "slow/" at 1 MiB/s).
    QString Put(const QString &path, const QString &dataFile)
    {
        return Ask({{"op", "put"}, {"path", path}, {"data_file", dataFile}, {"mtime", kMtime}})
            .value(QStringLiteral("url"))
            .toString();
    }

    // The URL of a fault-server route; options are the launcher's Route fields.
    QString Route(const QString &path, const QString &dataFile, const QJsonObject &options)
    {
        return Ask({{"op", "route"}, {"path", path}, {"data_file", dataFile}, {"options", options}})
            .value(QStringLiteral("url"))
            .toString();
    }

    // "METHOD range" of each request the server saw for the path of url.
    QStringList Requests(const QString &url)
    {
        const bool onNginx = url.startsWith(nginx);
        const QString path = QUrl(url).path();
        const QJsonArray seen = Ask({{"op", "requests"}, {"server", onNginx ? "nginx" : "fault"}, {"path", path}})
                                    .value(QStringLiteral("requests"))
                                    .toArray();
        QStringList lines;
        for (const QJsonValue &value : seen) {
            const QJsonObject request = value.toObject();
            QString line = request.value(QStringLiteral("method")).toString();
            if (request.value(QStringLiteral("range")).isString())
                line += QLatin1Char(' ') + request.value(QStringLiteral("range")).toString();
            lines.append(line);
        }
        return lines;
    }

    QString nginx;
    QString fault;

private:
    QJsonObject ReadAnswer()
    {
        while (!m_process.canReadLine()) {
            if (m_process.state() != QProcess::Running || !m_process.waitForReadyRead(30000))
                return QJsonObject();
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QProcess m_process;
};

// Everything an engine tells, recorded from the moment it is made.
class Observed {
public:
    explicit Observed(CDownloadEngine *engine)
        : steps(engine, &CDownloadEngine::stepStarted),
          notices(engine, &CDownloadEngine::notice),
          transfers(engine, &CDownloadEngine::transferStarted),
          progress(engine, &CDownloadEngine::progress),
          rates(engine, &CDownloadEngine::rateMeasured),
          finished(engine, &CDownloadEngine::finished)
    {
    }

    bool Wait(int timeoutMs = kJobTimeoutMs) { return !finished.isEmpty() || finished.wait(timeoutMs); }

    DownloadResult Result() const
    {
        return finished.isEmpty() ? DownloadResult() : qvariant_cast<DownloadResult>(finished.first().first());
    }

    QList<DownloadStep> Steps() const
    {
        QList<DownloadStep> list;
        for (const QList<QVariant> &args : steps)
            list.append(qvariant_cast<DownloadStep>(args.first()));
        return list;
    }

    QList<DownloadNotice> Notices() const
    {
        QList<DownloadNotice> list;
        for (const QList<QVariant> &args : notices)
            list.append(qvariant_cast<DownloadNotice>(args.first()));
        return list;
    }

    QSignalSpy steps;
    QSignalSpy notices;
    QSignalSpy transfers;
    QSignalSpy progress;
    QSignalSpy rates;
    QSignalSpy finished;
};

DownloadJob FileJob(const QString &url, const QString &dir, const QString &digest = QString())
{
    DownloadJob job;
    job.kind = DownloadKind::UpdateFile;
    job.url = url;
    job.targetDir = dir;
    job.expectedDigest = digest;
    return job;
}

// The partial file's size after a job: what the table rows expect.
enum PartialAfter { Gone = -1, Unchanged = -2 };
// A request count not checked.
const int AnyGets = -1;

QJsonObject Options(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

class TestDownloadEngine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void wholeFile_data();
    void wholeFile();
    void transferSignals();
    void resume_data();
    void resume();
    void fileAlreadyThere_data();
    void fileAlreadyThere();
    void failedAnswers_data();
    void failedAnswers();
    void recordSize_data();
    void recordSize();
    void notModified_data();
    void notModified();
    void lostTransfer_data();
    void lostTransfer();
    void description_data();
    void description();
    void cancel_data();
    void cancel();
    void busy_data();
    void busy();
    void background_data();
    void background();
    void backgroundAnswers_data();
    void backgroundAnswers();
    void noRoom();
    void commitChecksTheFinalName_data();
    void commitChecksTheFinalName();
    void blockPipeline_data();
    void blockPipeline();
    void blockPipelineWriteFails();
    void crashLeavesAPrefix_data();
    void crashLeavesAPrefix();
    void writeFailureOutranksOtherEndings_data();
    void writeFailureOutranksOtherEndings();
    void blockPipelineWithoutMemory();

private:
    // A name unique to the running test row, for server paths.
    QString Slot() const;
    // Writes data into a source file the launcher reads; its path.
    QString Source(const QByteArray &data);
    // The URL of data as the fault server's file name of this row.
    QString Routed(const QString &name, const QByteArray &data, const QJsonObject &options)
    {
        return m_servers.Route(QLatin1Char('/') + Slot() + QLatin1Char('/') + name, Source(data), options);
    }
    // Runs job on an engine of its own until it ends; false when it does not.
    static bool RunToEnd(const DownloadJob &job, DownloadResult *result, int timeoutMs = kJobTimeoutMs);
    QString Target(const QString &name) const { return m_dir->filePath(name); }
    QStringList DownloadDirEntries() const
    {
        return QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_sandbox;
    TestServers m_servers;
    QScopedPointer<QTemporaryDir> m_dir; // the download folder of one test row
    QScopedPointer<QTemporaryDir> m_src; // the files handed to the launcher
    int m_nSources = 0;
};

void TestDownloadEngine::initTestCase()
{
    QVERIFY(m_sandbox.isValid());
    QVERIFY(UseSandboxDirsIn(m_sandbox));
    qRegisterMetaType<DownloadOutcome>();
    qRegisterMetaType<DigestVerdict>();
    QString why;
    QVERIFY2(m_servers.Start(&why), qPrintable(why));
}

void TestDownloadEngine::cleanupTestCase()
{
    m_servers.Stop();
}

void TestDownloadEngine::init()
{
    m_dir.reset(new QTemporaryDir(m_sandbox.filePath(QStringLiteral("dl-XXXXXX"))));
    m_src.reset(new QTemporaryDir(m_sandbox.filePath(QStringLiteral("src-XXXXXX"))));
    QVERIFY(m_dir->isValid() && m_src->isValid());
}

QString TestDownloadEngine::Slot() const
{
    QString tag = QString::fromUtf8(QTest::currentDataTag()).toLower();
    tag.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    return QStringLiteral("unit/%1/%2").arg(QString::fromLatin1(QTest::currentTestFunction()), tag);
}

bool TestDownloadEngine::RunToEnd(const DownloadJob &job, DownloadResult *result, int timeoutMs)
{
    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(job);
    if (!seen.Wait(timeoutMs))
        return false;
    *result = seen.Result();
    return true;
}

QString TestDownloadEngine::Source(const QByteArray &data)
{
    const QString path = m_src->filePath(QString::number(++m_nSources));
    return WriteFile(path, data) ? path : QString();
}

// ---------------------------------------------------------------------------
// A whole file, and its checksum of either kind

void TestDownloadEngine::wholeFile_data()
{
    QTest::addColumn<QString>("checksum"); // {md5}, {sha256}: the file's digest
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<DigestVerdict>("verdict");

    QTest::newRow("no checksum") << QString() << DownloadOutcome::Downloaded << DigestVerdict::Match;
    QTest::newRow("MD5") << "{md5}" << DownloadOutcome::Downloaded << DigestVerdict::Match;
    QTest::newRow("SHA-256") << "{sha256}" << DownloadOutcome::Downloaded << DigestVerdict::Match;
    QTest::newRow("MD5 of other bytes") << Md5("other") << DownloadOutcome::DigestMismatch << DigestVerdict::Mismatch;
    QTest::newRow("SHA-256 of other bytes") << Hex("other", QCryptographicHash::Sha256)
                                            << DownloadOutcome::DigestMismatch << DigestVerdict::Mismatch;
    // The comparison is exact, as it always was.
    QTest::newRow("MD5 in upper case") << "{MD5}" << DownloadOutcome::DigestMismatch << DigestVerdict::Mismatch;
    QTest::newRow("31 digits") << "{md5}!" << DownloadOutcome::DigestMismatch << DigestVerdict::Malformed;
    QTest::newRow("40 digits (SHA-1 length)") << QString(40, QLatin1Char('a')) << DownloadOutcome::DigestMismatch
                                              << DigestVerdict::Malformed;
    QTest::newRow("32 characters, not hexadecimal") << QString(32, QLatin1Char('g'))
                                                    << DownloadOutcome::DigestMismatch << DigestVerdict::Malformed;
}

void TestDownloadEngine::wholeFile()
{
    QFETCH(QString, checksum);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(DigestVerdict, verdict);

    const QByteArray data = Payload(int(3 * MiB + 123), 1);
    checksum.replace(QLatin1String("{md5}!"), Md5(data).left(31));
    checksum.replace(QLatin1String("{md5}"), Md5(data));
    checksum.replace(QLatin1String("{MD5}"), Md5(data).toUpper());
    checksum.replace(QLatin1String("{sha256}"), Hex(data, QCryptographicHash::Sha256));
    const QString url = m_servers.Put(Slot() + QStringLiteral("/setup.exe"), Source(data));
    QVERIFY(!url.isEmpty());

    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, m_dir->path(), checksum));
    QVERIFY(engine.IsRunning());
    QVERIFY2(seen.steps.isEmpty(), "nothing is emitted from inside Start()");
    QVERIFY(seen.Wait());
    const DownloadResult result = seen.Result();

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.digest, verdict);
    QCOMPARE(result.kind, DownloadKind::UpdateFile);
    QCOMPARE(result.step, DownloadStep::Transfer);
    QCOMPARE(result.url, url);
    QCOMPARE(result.path, Target(QStringLiteral("setup.exe")));
    QCOMPARE(result.size, qint64(data.size()));
    QCOMPARE(result.bytesMoved, qint64(data.size()));
    QVERIFY(!engine.IsRunning());
    QCOMPARE(seen.Steps(), (QList<DownloadStep>{DownloadStep::FileInfo, DownloadStep::RangeProbe,
                                                DownloadStep::Transfer}));
    QCOMPARE(seen.transfers.count(), 1);
    QCOMPARE(seen.transfers.first(), (QList<QVariant>{Target(QStringLiteral("setup.exe")), qint64(data.size())}));
    QCOMPARE(seen.Result().lastModified, QDateTime::fromSecsSinceEpoch(kMtime, Qt::UTC));
    if (outcome == DownloadOutcome::Downloaded) {
        QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("setup.exe")});
        QVERIFY(ReadFile(result.path) == data);
    } else {
        // Neither the file nor its partial file may be taken for the update.
        QCOMPARE(DownloadDirEntries(), QStringList());
    }
    QTRY_COMPARE(m_servers.Requests(url), (QStringList{QStringLiteral("HEAD bytes=0-"), QStringLiteral("HEAD bytes=0-"),
                                                       QStringLiteral("GET bytes=0-%1").arg(data.size())}));
    QCOMPARE(seen.finished.count(), 1);
}

// Progress and rate of a resumed transfer at 1 MiB/s: the numbers a caller
// draws its progress from.
void TestDownloadEngine::transferSignals()
{
    const QByteArray data = Payload(int(6 * MiB), 2);
    const qint64 start = MiB;
    const QString url = m_servers.Put(QStringLiteral("slow/") + Slot() + QStringLiteral("/paced.bin"), Source(data));
    QVERIFY(WriteFile(Target(QStringLiteral("paced.bin") + kPart), data.left(int(start))));

    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, m_dir->path(), Md5(data)));
    QVERIFY(seen.Wait());
    QCOMPARE(seen.Result().outcome, DownloadOutcome::Downloaded);
    QCOMPARE(seen.Result().bytesMoved, qint64(data.size()) - start);

    QVERIFY2(seen.progress.count() >= 2, qPrintable(QString::number(seen.progress.count())));
    qint64 previous = start - 1;
    for (int i = 0; i < seen.progress.count(); ++i) {
        const QList<QVariant> &args = seen.progress.at(i);
        const qint64 bytes = args.at(0).toLongLong();
        const bool last = i == seen.progress.count() - 1;
        // Counted in bytes of the file: the resumed part included, each
        // count new, never past the size.
        QVERIFY2(bytes > previous && bytes <= data.size(), qPrintable(QStringLiteral("%1 after %2").arg(bytes).arg(previous)));
        QCOMPARE(args.at(1).toLongLong(), qint64(data.size()));
        QCOMPARE(args.at(2).toBool(), last);
        previous = bytes;
    }
    QCOMPARE(previous, qint64(data.size()));

    // About 4 s at 1 MiB/s (nginx sends the first second's worth at once):
    // the first sample after 1 s, then every 2 s. A sample comes only when
    // bytes came since the last one, so the transfer outlasts the second
    // sample even when the first finds nothing yet.
    QVERIFY(!seen.rates.isEmpty());
    for (const QList<QVariant> &args : qAsConst(seen.rates)) {
        const quint32 rate = args.at(0).toUInt();
        const quint32 left = args.at(1).toUInt();
        QVERIFY2(rate > 0 && rate <= 4 * MiB, qPrintable(QString::number(rate)));
        QVERIFY2(left <= 60, qPrintable(QString::number(left)));
    }
    QVERIFY(seen.Notices().isEmpty());
}

// ---------------------------------------------------------------------------
// The partial file of an earlier run

void TestDownloadEngine::resume_data()
{
    QTest::addColumn<QByteArray>("partial"); // "prefix", "foreign", "longer"
    QTest::addColumn<bool>("resumeAllowed");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<qint64>("rangeStart"); // -1: the GET asks for no range

    const QJsonObject plain;
    QTest::newRow("continued") << QByteArray("prefix") << true << plain << DownloadOutcome::Downloaded << qint64(1234567);
    QTest::newRow("resume not allowed") << QByteArray("prefix") << false << plain << DownloadOutcome::Downloaded
                                        << qint64(0);
    // Its bytes count for the digest as if they had just arrived.
    QTest::newRow("foreign bytes are verified") << QByteArray("foreign") << true << plain
                                                << DownloadOutcome::DigestMismatch << qint64(1234567);
    QTest::newRow("longer than the file") << QByteArray("longer") << true << plain << DownloadOutcome::Downloaded
                                          << qint64(0);
    QTest::newRow("server without ranges") << QByteArray("prefix") << true << Options(R"({"ranges": "ignore"})")
                                           << DownloadOutcome::Downloaded << qint64(-1);
}

void TestDownloadEngine::resume()
{
    QFETCH(QByteArray, partial);
    QFETCH(bool, resumeAllowed);
    QFETCH(QJsonObject, options);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(qint64, rangeStart);

    const QByteArray data = Payload(int(3 * MiB + 7), 3);
    const int start = 1234567;
    QByteArray before = data.left(start);
    if (partial == "foreign")
        before = QByteArray(start, '\xff');
    else if (partial == "longer")
        before = data + "tail of something else";
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/resume.bin"), Source(data), options);
    QVERIFY(WriteFile(Target(QStringLiteral("resume.bin") + kPart), before));

    CDownloadEngine engine;
    Observed seen(&engine);
    DownloadJob job = FileJob(url, m_dir->path(), Md5(data));
    job.resumeAllowed = resumeAllowed;
    engine.Start(job);
    QVERIFY(seen.Wait());
    const DownloadResult result = seen.Result();

    QCOMPARE(result.outcome, outcome);
    const qint64 from = qMax<qint64>(0, rangeStart);
    QCOMPARE(result.bytesMoved, data.size() - from);
    QCOMPARE(result.startByte, from);
    const QStringList requests = m_servers.Requests(url);
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests.last(), rangeStart < 0 ? QStringLiteral("GET")
                                             : QStringLiteral("GET bytes=%1-%2").arg(rangeStart).arg(data.size()));
    QVERIFY(!seen.progress.isEmpty());
    QVERIFY(seen.progress.first().at(0).toLongLong() >= from);
    if (outcome == DownloadOutcome::Downloaded) {
        QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("resume.bin")});
        QVERIFY(ReadFile(Target(QStringLiteral("resume.bin"))) == data);
    } else {
        QCOMPARE(DownloadDirEntries(), QStringList());
    }
}

// A file at the final name counts only when it is ours and complete; a
// partial file that holds every byte is verified without a GET.
void TestDownloadEngine::fileAlreadyThere_data()
{
    QTest::addColumn<bool>("partialName"); // at <name>.vldupd-part rather than <name>
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("ofAnotherUser");
    QTest::addColumn<bool>("sameBytes");
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<bool>("fetched");

    QTest::newRow("ours and complete") << false << 0644 << false << true << DownloadOutcome::AlreadyThere << false;
    QTest::newRow("writable by others") << false << 0666 << false << true << DownloadOutcome::Downloaded << true;
    QTest::newRow("writable by the group") << false << 0664 << false << true << DownloadOutcome::Downloaded << true;
    QTest::newRow("of another user") << false << 0644 << true << true << DownloadOutcome::Downloaded << true;
    QTest::newRow("other bytes of the same size") << false << 0644 << false << false << DownloadOutcome::Downloaded
                                                  << true;
    QTest::newRow("partial file with every byte") << true << 0644 << false << true << DownloadOutcome::Downloaded
                                                  << false;
    QTest::newRow("partial file of other bytes, full size") << true << 0644 << false << false
                                                            << DownloadOutcome::DigestMismatch << false;
}

void TestDownloadEngine::fileAlreadyThere()
{
    QFETCH(bool, partialName);
    QFETCH(int, mode);
    QFETCH(bool, ofAnotherUser);
    QFETCH(bool, sameBytes);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(bool, fetched);

    const QByteArray data = Payload(150000, 4);
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/there.bin"), Source(data), {});
    const QString planted = Target(QStringLiteral("there.bin") + (partialName ? kPart : QString()));
    QVERIFY(WriteFile(planted, sameBytes ? data : Payload(data.size(), 5)));
    QCOMPARE(chmod(QFile::encodeName(planted).constData(), mode_t(mode)), 0);
    if (ofAnotherUser && chown(QFile::encodeName(planted).constData(), 65534, 65534) != 0)
        QSKIP("files of another user need root");

    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, m_dir->path(), Md5(data)));
    QVERIFY(seen.Wait());
    const DownloadResult result = seen.Result();

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.path, Target(QStringLiteral("there.bin")));
    QCOMPARE(result.size, qint64(data.size()));
    QCOMPARE(result.bytesMoved, fetched ? qint64(data.size()) : 0);
    QStringList expected{QStringLiteral("HEAD bytes=0-"), QStringLiteral("HEAD bytes=0-")};
    if (fetched)
        expected << QStringLiteral("GET bytes=0-%1").arg(data.size());
    QCOMPARE(m_servers.Requests(url), expected);
    // A partial file that holds every byte is reported as a transfer that
    // found them all in place.
    const bool transfer = fetched || partialName;
    QCOMPARE(seen.transfers.count(), transfer ? 1 : 0);
    if (partialName) {
        QCOMPARE(seen.progress.count(), 1);
        QCOMPARE(seen.progress.first(), (QList<QVariant>{qint64(data.size()), qint64(data.size()), true}));
    }
    if (outcome == DownloadOutcome::DigestMismatch) {
        QCOMPARE(DownloadDirEntries(), QStringList());
        return;
    }
    QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("there.bin")});
    QVERIFY(ReadFile(result.path) == data);
    if (fetched) {
        // The file the engine wrote itself is ours alone.
        struct stat st;
        QCOMPARE(stat(QFile::encodeName(result.path).constData(), &st), 0);
        QCOMPARE(st.st_uid, geteuid());
        QCOMPARE(st.st_mode & (S_IWGRP | S_IWOTH), mode_t(0));
    }
}

// ---------------------------------------------------------------------------
// Answers that end a job

void TestDownloadEngine::failedAnswers_data()
{
    QTest::addColumn<QJsonObject>("options"); // of the route; {"refused": true}: nothing listens
    QTest::addColumn<bool>("withPartial");    // the first 100000 bytes are there before the job
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<DownloadStep>("step");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<int>("networkError");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("partialAfter"); // bytes of the file's prefix, or Gone, or Unchanged

    using E = QNetworkReply::NetworkError;
    const auto F = DownloadStep::FileInfo;
    const auto T = DownloadStep::Transfer;
    QTest::newRow("404 to every request") << Options(R"({"status": 404})") << false << DownloadOutcome::NetworkError
                                          << F << 404 << int(E::ContentNotFoundError) << QString() << int(Gone);
    QTest::newRow("500 to every request") << Options(R"({"status": 500})") << false << DownloadOutcome::NetworkError
                                          << F << 500 << int(E::InternalServerError) << QString() << int(Gone);
    QTest::newRow("connection refused") << Options(R"({"refused": true})") << false << DownloadOutcome::NetworkError
                                        << F << 0 << int(E::ConnectionRefusedError) << QString() << int(Gone);
    // An error page never reaches the partial file.
    QTest::newRow("404 to the GET") << Options(R"({"get_status": 404})") << true << DownloadOutcome::HttpError << T
                                    << 404 << int(E::NoError) << QString() << int(Unchanged);
    QTest::newRow("500 to the GET") << Options(R"({"get_status": 500})") << true << DownloadOutcome::HttpError << T
                                    << 500 << int(E::NoError) << QString() << int(Unchanged);
    // The partial file no longer fits the remote file: it goes, so the next
    // run does not meet the same 416 again.
    QTest::newRow("416 to the GET") << Options(R"({"get_status": 416})") << true << DownloadOutcome::HttpError << T
                                    << 416 << int(E::NoError) << QString() << int(Gone);
    QTest::newRow("Content-Range from byte 0") << Options(R"({"ranges": "wrong_start", "head_ranges": "honour"})")
                                               << true << DownloadOutcome::WrongRange << T << 0 << 0
                                               << "bytes 0-299999/300000" << int(Unchanged);
    QTest::newRow("Content-Range of another total") << Options(R"({"ranges": "wrong_total", "head_ranges": "honour"})")
                                                    << true << DownloadOutcome::WrongRange << T << 0 << 0
                                                    << "bytes 100000-299999/301000" << int(Unchanged);
    QTest::newRow("coding x-vld") << Options(R"({"content_encoding": "x-vld"})") << true
                                  << DownloadOutcome::UnreadableCoding << T << 0 << 0 << "x-vld" << int(Unchanged);
    QTest::newRow("coding x-vld, no partial file") << Options(R"({"content_encoding": "x-vld"})") << false
                                                   << DownloadOutcome::UnreadableCoding << T << 0 << 0 << "x-vld" << 0;
    // The file never grows past the announced size, whatever comes.
    QTest::newRow("body longer than announced") << Options(R"({"ranges": "ignore", "head_length": 299900})") << false
                                                << DownloadOutcome::Incomplete << T << 0 << 0 << QString() << 299900;
    QTest::newRow("body shorter than announced") << Options(R"({"ranges": "ignore", "head_length": 300100})")
                                                 << false << DownloadOutcome::Incomplete << T << 0 << 0 << QString()
                                                 << 300000;
    // A size of 0 is only a notice; the byte "bytes=0-0" then brings lies
    // past the announced size and is not written.
    QTest::newRow("size 0 announced") << Options(R"({"head_length": 0})") << false << DownloadOutcome::Incomplete << T
                                      << 0 << 0 << QString() << 0;
    // The whole file instead of the rest: written again from byte 0.
    QTest::newRow("200 to a ranged GET") << Options(R"({"ranges": "ignore", "head_ranges": "honour"})") << true
                                         << DownloadOutcome::Downloaded << T << 0 << 0 << QString() << int(Gone);
}

void TestDownloadEngine::failedAnswers()
{
    QFETCH(QJsonObject, options);
    QFETCH(bool, withPartial);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(DownloadStep, step);
    QFETCH(int, httpStatus);
    QFETCH(int, networkError);
    QFETCH(QString, detail);
    QFETCH(int, partialAfter);

    const QByteArray data = Payload(300000, 6);
    const QString name = QStringLiteral("answer.bin");
    QString url;
    if (options.value(QStringLiteral("refused")).toBool()) {
        QTcpServer closed; // a port that was free a moment ago
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/%2").arg(closed.serverPort()).arg(name);
    } else {
        url = m_servers.Route(QLatin1Char('/') + Slot() + QLatin1Char('/') + name, Source(data), options);
    }
    const QString part = Target(name + kPart);
    const QByteArray before = data.left(100000);
    if (withPartial)
        QVERIFY(WriteFile(part, before));

    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, m_dir->path()));
    QVERIFY(seen.Wait());
    const DownloadResult result = seen.Result();

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.step, step);
    QCOMPARE(result.httpStatus, httpStatus);
    QCOMPARE(result.networkError, networkError);
    if (!detail.isEmpty())
        QCOMPARE(result.detail, detail);
    if (networkError != 0) {
        QVERIFY(!result.errorString.isEmpty());
        QCOMPARE(result.requestUrl, url);
    }
    const bool announcedEmpty = options.contains(QStringLiteral("head_length"))
        && options.value(QStringLiteral("head_length")).toInt() == 0;
    QCOMPARE(seen.Notices(), announcedEmpty ? QList<DownloadNotice>{DownloadNotice::EmptyContentLength}
                                            : QList<DownloadNotice>());
    if (outcome == DownloadOutcome::Downloaded) {
        QCOMPARE(DownloadDirEntries(), QStringList{name});
        QVERIFY(ReadFile(Target(name)) == data);
        QCOMPARE(result.bytesMoved, qint64(data.size()));
        return;
    }
    QVERIFY(!QFile::exists(Target(name)));
    if (partialAfter == Gone) {
        QVERIFY(!QFile::exists(part));
    } else {
        QVERIFY(QFile::exists(part));
        QCOMPARE(ReadFile(part), partialAfter == Unchanged ? before : data.left(partialAfter));
    }
}

// The record of an update file bounds what the server may announce and
// send: an announced excess is refused before a byte is written, a body of
// unannounced length is stopped where it passes the bound.
void TestDownloadEngine::recordSize_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<DownloadStep>("step");
    QTest::addColumn<int>("gets"); // or AnyGets
    QTest::addColumn<int>("partialAfter"); // bytes, or Gone

    const auto F = DownloadStep::FileInfo;
    const auto T = DownloadStep::Transfer;
    const QJsonObject plain;
    // The file has 300000 bytes.
    QTest::newRow("at the bound") << plain << qint64(300000) << DownloadOutcome::Downloaded << T << 1 << int(Gone);
    QTest::newRow("no bound") << plain << qint64(0) << DownloadOutcome::Downloaded << T << 1 << int(Gone);
    QTest::newRow("HEAD announces a byte more") << plain << qint64(299999) << DownloadOutcome::LargerThanRecord << F
                                                << 0 << int(Gone);
    // The HEAD's Content-Length is small, its Content-Range names the total.
    QTest::newRow("HEAD's range total beyond") << Options(R"({"head_length": 200000})") << qint64(250000)
                                               << DownloadOutcome::LargerThanRecord << F << 0 << int(Gone);
    QTest::newRow("GET announces more than the HEAD") << Options(R"({"head_length": 200000, "ranges": "ignore"})")
                                                      << qint64(250000) << DownloadOutcome::LargerThanRecord << T
                                                      << 1 << 0;
    // A body that ends with its connection may be asked for again by the
    // network layer itself when the close overtakes the reading; what counts
    // is that no byte past the bound is kept.
    QTest::newRow("unannounced body past the bound")
        << Options(R"({"head_length": 200000, "ranges": "ignore", "close_delimited": true})") << qint64(250000)
        << DownloadOutcome::LargerThanRecord << T << int(AnyGets) << 0;
}

void TestDownloadEngine::recordSize()
{
    QFETCH(QJsonObject, options);
    QFETCH(qint64, maxBytes);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(DownloadStep, step);
    QFETCH(int, gets);
    QFETCH(int, partialAfter);

    const QByteArray data = Payload(300000, 14);
    DownloadJob job = FileJob(Routed(QStringLiteral("sized.bin"), data, options), m_dir->path(), Md5(data));
    job.maxBytes = maxBytes;
    DownloadResult result;
    QVERIFY(RunToEnd(job, &result));

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.step, step);
    const int getsSeen = m_servers.Requests(job.url).filter(QStringLiteral("GET")).size();
    if (gets == AnyGets)
        QVERIFY(getsSeen >= 1);
    else
        QCOMPARE(getsSeen, gets);
    const QString part = Target(QStringLiteral("sized.bin") + kPart);
    if (outcome == DownloadOutcome::Downloaded) {
        QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("sized.bin")});
        QVERIFY(ReadFile(Target(QStringLiteral("sized.bin"))) == data);
        return;
    }
    QCOMPARE(result.bytesMoved, qint64(0));
    QVERIFY(!QFile::exists(Target(QStringLiteral("sized.bin"))));
    QCOMPARE(QFile::exists(part), partialAfter != Gone);
    QCOMPARE(ReadFile(part).size(), qMax(0, partialAfter));
}

// 304 means "not changed since the date you named": only the first HEAD of
// a job that names one may end with NotModified.
void TestDownloadEngine::notModified_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QString>("ifModifiedSince"); // null: none sent
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<DownloadStep>("step");

    const QString date = QStringLiteral("Sat, 29 Jun 2013 14:33:09 GMT");
    const QJsonObject always = Options(R"({"status": 304})");
    QTest::newRow("dated HEAD") << always << date << DownloadOutcome::NotModified << DownloadStep::FileInfo;
    QTest::newRow("HEAD without a date") << always << QString() << DownloadOutcome::HttpError << DownloadStep::FileInfo;
    QTest::newRow("GET of a dated job") << Options(R"({"get_status": 304})") << date << DownloadOutcome::HttpError
                                        << DownloadStep::Transfer;
}

void TestDownloadEngine::notModified()
{
    QFETCH(QJsonObject, options);
    QFETCH(QString, ifModifiedSince);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(DownloadStep, step);

    DownloadJob job = FileJob(Routed(QStringLiteral("dated.bin"), Payload(20000, 13), options), m_dir->path());
    job.ifModifiedSince = ifModifiedSince;
    DownloadResult result;
    QVERIFY(RunToEnd(job, &result));

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.step, step);
    QCOMPARE(result.httpStatus, 304);
    QCOMPARE(result.bytesMoved, qint64(0));
    QVERIFY(!QFile::exists(Target(QStringLiteral("dated.bin"))));
    QCOMPARE(ReadFile(Target(QStringLiteral("dated.bin") + kPart)), QByteArray());
}

// The connection ends in the middle of the body: cut, silent past the 20 s
// limit, or slower than 30 KiB in a half minute. What arrived before stays as
// a prefix of the file.
void TestDownloadEngine::lostTransfer_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<int>("networkError");

    QTest::newRow("cut after 1.5 MiB") << Options(R"({"cut_after": 1572864})") << DownloadOutcome::NetworkError
                                       << int(QNetworkReply::RemoteHostClosedError);
    QTest::newRow("silent after 64 KiB") << Options(R"({"stall_after": 65536})") << DownloadOutcome::LostConnection
                                         << 0;
    // Never silent for 20 s, and fast on average for half an hour; but the
    // half minute after the burst brings a few bytes only.
    QTest::newRow("a burst, then a byte every 5 s") << Options(R"({"trickle": 5, "trickle_after": 1572864})")
                                                    << DownloadOutcome::LostConnection << 0;
}

void TestDownloadEngine::lostTransfer()
{
    QFETCH(QJsonObject, options);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(int, networkError);

    const QByteArray data = Payload(int(3 * MiB), 7);
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/lost.bin"), Source(data), options);
    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, m_dir->path(), Md5(data)));
    QVERIFY(seen.Wait());
    const DownloadResult result = seen.Result();

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.step, DownloadStep::Transfer);
    QCOMPARE(result.networkError, networkError);
    QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("lost.bin") + kPart});
    const QByteArray part = ReadFile(Target(QStringLiteral("lost.bin") + kPart));
    QVERIFY(IsPrefixOf(part, data));
    QCOMPARE(result.bytesMoved, qint64(part.size()));
}

// ---------------------------------------------------------------------------
// The updates description: one GET into a new file

void TestDownloadEngine::description_data()
{
    QTest::addColumn<bool>("onNginx");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<int>("httpStatus");

    QTest::newRow("small") << true << QJsonObject() << qint64(70000) << DownloadOutcome::Downloaded << 0;
    QTest::newRow("at the size limit") << true << QJsonObject() << qint64(VldXmlText::MaxDocumentSize)
                                       << DownloadOutcome::Downloaded << 0;
    QTest::newRow("over the size limit") << true << QJsonObject() << qint64(VldXmlText::MaxDocumentSize + 1)
                                         << DownloadOutcome::TooLarge << 0;
    QTest::newRow("302") << false << Options(R"({"location": "http://127.0.0.1:1/other.xml"})") << qint64(100)
                         << DownloadOutcome::Redirected << 302;
    QTest::newRow("301") << false << Options(R"({"status": 301})") << qint64(100) << DownloadOutcome::Redirected << 301;
    QTest::newRow("404") << false << Options(R"({"status": 404})") << qint64(100) << DownloadOutcome::HttpError << 404;
    // A description is never asked for with a date.
    QTest::newRow("304") << false << Options(R"({"status": 304})") << qint64(100) << DownloadOutcome::HttpError << 304;
}

void TestDownloadEngine::description()
{
    QFETCH(bool, onNginx);
    QFETCH(QJsonObject, options);
    QFETCH(qint64, size);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(int, httpStatus);

    // A large description is a sparse file of zeros: cheap to make and serve.
    const QString source = m_src->filePath(QStringLiteral("updates.xml"));
    QByteArray small;
    {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (size <= 1000000) {
            small = Payload(int(size), 8);
            QCOMPARE(file.write(small), size);
        } else {
            QVERIFY(file.resize(size));
        }
    }
    const QString path = Slot() + QStringLiteral("/updates.xml");
    const QString url = onNginx ? m_servers.Put(path, source) : m_servers.Route(QLatin1Char('/') + path, source, options);

    CDownloadEngine engine;
    Observed seen(&engine);
    DownloadJob job;
    job.kind = DownloadKind::Description;
    job.url = url;
    job.targetDir = m_dir->path();
    job.resumeAllowed = false;
    engine.Start(job);
    QVERIFY(seen.Wait());
    const DownloadResult result = seen.Result();

    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.kind, DownloadKind::Description);
    QCOMPARE(result.httpStatus, httpStatus);
    QCOMPARE(result.path, Target(QStringLiteral("updates.xml")));
    QCOMPARE(seen.Steps(), QList<DownloadStep>());
    QCOMPARE(seen.transfers.count(), 0);
    QCOMPARE(seen.progress.count(), 0);
    if (outcome != DownloadOutcome::Downloaded) {
        // Useless in part: it goes.
        QCOMPARE(DownloadDirEntries(), QStringList());
        return;
    }
    QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("updates.xml")});
    QCOMPARE(result.size, size);
    QFileInfo written(result.path);
    QCOMPARE(written.size(), size);
    if (!small.isEmpty())
        QVERIFY(ReadFile(result.path) == small);
    struct stat st;
    QCOMPARE(stat(QFile::encodeName(result.path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QTRY_COMPARE(m_servers.Requests(url), QStringList{QStringLiteral("GET")});
}

// ---------------------------------------------------------------------------
// Ending a job from outside, and a second writer of the same file

void TestDownloadEngine::cancel_data()
{
    QTest::addColumn<bool>("inTransfer"); // else in the first HEAD, which gets no answer
    QTest::addColumn<DownloadStep>("step");

    QTest::newRow("in the transfer") << true << DownloadStep::Transfer;
    QTest::newRow("in the first HEAD") << false << DownloadStep::FileInfo;
}

void TestDownloadEngine::cancel()
{
    QFETCH(bool, inTransfer);
    QFETCH(DownloadStep, step);

    const QByteArray data = Payload(int(4 * MiB), 9);
    const QString source = Source(data);
    // At 1 MiB/s; or a route whose HEAD is never answered, served plainly
    // for the second job.
    const QString url = inTransfer ? m_servers.Put(QStringLiteral("slow/") + Slot() + QStringLiteral("/stop.bin"), source)
                                   : m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/stop.bin"), source,
                                                     Options(R"({"stall_head": true})"));
    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Cancel(); // nothing runs: no effect
    engine.Start(FileJob(url, m_dir->path(), Md5(data)));
    if (inTransfer) {
        // Past the first write block, so some of the file is on disk.
        QTRY_VERIFY_WITH_TIMEOUT(!seen.progress.isEmpty() && seen.progress.last().first().toLongLong() >= 5 * MiB / 4,
                                 kJobTimeoutMs);
    } else {
        QVERIFY(seen.steps.wait(kJobTimeoutMs));
    }
    engine.Cancel();
    QVERIFY(seen.Wait());
    QCOMPARE(seen.Result().outcome, DownloadOutcome::Cancelled);
    QCOMPARE(seen.Result().step, step);
    QVERIFY(!engine.IsRunning());
    QVERIFY(!QFile::exists(Target(QStringLiteral("stop.bin"))));
    const QByteArray part = ReadFile(Target(QStringLiteral("stop.bin") + kPart));
    if (inTransfer) {
        // What was written stays for the next run, a prefix as always.
        QVERIFY(!part.isEmpty());
        QVERIFY(IsPrefixOf(part, data));
        QCOMPARE(seen.Result().bytesMoved, qint64(part.size()));
    } else {
        QCOMPARE(DownloadDirEntries(), QStringList());
    }

    // The same engine takes the next job as if nothing had happened, and
    // continues the file.
    if (!inTransfer)
        m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/stop.bin"), source, {});
    seen.finished.clear();
    engine.Start(FileJob(url, m_dir->path(), Md5(data)));
    QVERIFY(seen.Wait());
    QCOMPARE(seen.Result().outcome, DownloadOutcome::Downloaded);
    QCOMPARE(seen.Result().bytesMoved, qint64(data.size() - part.size()));
    QVERIFY(ReadFile(Target(QStringLiteral("stop.bin"))) == data);
}

void TestDownloadEngine::busy_data()
{
    QTest::addColumn<bool>("anotherEngine"); // else a lock the test holds

    QTest::newRow("another engine") << true;
    QTest::newRow("a lock held by the test") << false;
}

void TestDownloadEngine::busy()
{
    QFETCH(bool, anotherEngine);

    const QByteArray data = Payload(400000, 10);
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/shared.bin"), Source(data),
                                        Options(R"({"stall_after": 65536})"));
    const QString part = Target(QStringLiteral("shared.bin") + kPart);
    const QByteArray before = data.left(1000);
    QVERIFY(WriteFile(part, before));

    CDownloadEngine first;
    Observed firstSeen(&first);
    int fd = -1;
    if (anotherEngine) {
        first.Start(FileJob(url, m_dir->path()));
        QVERIFY(firstSeen.transfers.wait(kJobTimeoutMs)); // it holds the lock from now on
    } else {
        fd = open(QFile::encodeName(part).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    auto unlock = qScopeGuard([fd] {
        if (fd >= 0)
            close(fd);
    });

    CDownloadEngine second;
    Observed seen(&second);
    second.Start(FileJob(url, m_dir->path()));
    QVERIFY(seen.Wait());
    QCOMPARE(seen.Result().outcome, DownloadOutcome::Busy);
    QCOMPARE(seen.Result().step, DownloadStep::Transfer);
    QCOMPARE(seen.Result().path, Target(QStringLiteral("shared.bin")));
    QCOMPARE(seen.Result().bytesMoved, qint64(0));
    QCOMPARE(seen.transfers.count(), 0);
    // The second one asked for no body and wrote nothing.
    QCOMPARE(m_servers.Requests(url).filter(QStringLiteral("GET")).size(), anotherEngine ? 1 : 0);
    if (anotherEngine) {
        QVERIFY(first.IsRunning());
        first.Cancel();
        QVERIFY(firstSeen.Wait());
        QCOMPARE(firstSeen.Result().outcome, DownloadOutcome::Cancelled);
        QVERIFY(IsPrefixOf(ReadFile(part), data));
        QVERIFY(ReadFile(part).startsWith(before));
    } else {
        QCOMPARE(ReadFile(part), before);
    }
    QVERIFY(!QFile::exists(Target(QStringLiteral("shared.bin"))));
}

// ---------------------------------------------------------------------------
// The gentle mode: 1 MiB ranges 10 s apart, no progress of its own

void TestDownloadEngine::background_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QStringList>("gets");
    QTest::addColumn<bool>("rangesNotice");

    QTest::newRow("two ranges") << QJsonObject()
                                << QStringList{QStringLiteral("GET bytes=0-1048575"),
                                               QStringLiteral("GET bytes=1048576-2097151")}
                                << false;
    QTest::newRow("server without ranges") << Options(R"({"ranges": "ignore"})") << QStringList{QStringLiteral("GET")}
                                           << true;
}

void TestDownloadEngine::background()
{
    QFETCH(QJsonObject, options);
    QFETCH(QStringList, gets);
    QFETCH(bool, rangesNotice);

    const QByteArray data = Payload(int(MiB + MiB / 2), 11);
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/bg.bin"), Source(data), options);
    CDownloadEngine engine;
    Observed seen(&engine);
    DownloadJob job = FileJob(url, m_dir->path(), Md5(data));
    job.background = true;
    engine.Start(job);
    QVERIFY(seen.Wait());

    QCOMPARE(seen.Result().outcome, DownloadOutcome::Downloaded);
    QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("bg.bin")});
    QVERIFY(ReadFile(Target(QStringLiteral("bg.bin"))) == data);
    QCOMPARE(m_servers.Requests(url).filter(QStringLiteral("GET")), gets);
    QCOMPARE(seen.transfers.count(), gets.size());
    QCOMPARE(seen.progress.count(), 0);
    QCOMPARE(seen.Notices(), rangesNotice ? QList<DownloadNotice>{DownloadNotice::RangesUnsupportedInBackground}
                                          : QList<DownloadNotice>());
}

// Each background request may only continue the partial file by the range
// it asked for, and an answer that brings nothing counts against the error
// allowance.
void TestDownloadEngine::backgroundAnswers_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<DownloadOutcome>("outcome");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("partialAfter"); // bytes of the file's prefix
    QTest::addColumn<int>("gets");

    // The file has 1.5 MiB; the first range asked is bytes=0-1048575.
    QTest::newRow("range ends past the asked end") << Options(R"({"ranges": "long_end", "head_ranges": "honour"})")
                                                   << DownloadOutcome::WrongRange << "bytes 0-1049575/1572864" << 0
                                                   << 1;
    QTest::newRow("range ends before the asked end") << Options(R"({"ranges": "short_end", "head_ranges": "honour"})")
                                                     << DownloadOutcome::WrongRange << "bytes 0-1047575/1572864" << 0
                                                     << 1;
    // 1000 bytes of 0xAA after the asked range, within Content-Length.
    const QJsonObject extra{{"extra_body_b64", QString::fromLatin1(QByteArray(1000, '\xaa').toBase64())}};
    QTest::newRow("body past its range") << extra << DownloadOutcome::Incomplete
                                         << QString() << int(MiB) << 1;
    // Ten pauses: the allowance is spent, and the job ends.
    QTest::newRow("every answer empty") << Options(R"({"body_bytes": 0})") << DownloadOutcome::Incomplete << QString()
                                        << 0 << 11;
    // A byte an answer would take a year for the file; the bytes written
    // stay (a prefix), but short answers spend the allowance as empty ones.
    QTest::newRow("every answer one byte") << Options(R"({"body_bytes": 1})") << DownloadOutcome::Incomplete
                                           << QString() << 11 << 11;
    // The whole file started again at every answer and cut after a byte.
    QTest::newRow("every answer the file again, one byte of it")
        << Options(R"({"ranges": "ignore", "head_ranges": "honour", "body_bytes": 1})") << DownloadOutcome::Incomplete
        << QString() << 1 << 11;
}

void TestDownloadEngine::backgroundAnswers()
{
    QFETCH(QJsonObject, options);
    QFETCH(DownloadOutcome, outcome);
    QFETCH(QString, detail);
    QFETCH(int, partialAfter);
    QFETCH(int, gets);

    const QByteArray data = Payload(int(MiB + MiB / 2), 15);
    DownloadJob job = FileJob(Routed(QStringLiteral("bgrange.bin"), data, options), m_dir->path(), Md5(data));
    job.background = true;
    // The pacing itself is the background test's; here only the count of
    // answers matters.
    job.backgroundPauseMs = 200;
    DownloadResult result;
    QVERIFY(RunToEnd(job, &result, 11 * 200 + kJobTimeoutMs));

    QCOMPARE(result.outcome, outcome);
    if (!detail.isEmpty())
        QCOMPARE(result.detail, detail);
    QCOMPARE(DownloadDirEntries(), QStringList{QStringLiteral("bgrange.bin") + kPart});
    QVERIFY(ReadFile(Target(QStringLiteral("bgrange.bin") + kPart)) == data.left(partialAfter));
    QCOMPARE(m_servers.Requests(job.url).filter(QStringLiteral("GET")).size(), gets);
}

// A folder without room for the file: nothing is asked for, nothing left.
void TestDownloadEngine::noRoom()
{
    const QString small = m_dir->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(small));
    const QByteArray mountPoint = QFile::encodeName(small);
    if (mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(strerror(errno)))));
    auto unmount = qScopeGuard([&mountPoint] { umount2(mountPoint.constData(), MNT_DETACH); });

    const QByteArray data = Payload(int(2 * MiB), 12);
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/big.bin"), Source(data), {});
    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, small));
    QVERIFY(seen.Wait());
    QCOMPARE(seen.Result().outcome, DownloadOutcome::NoRoom);
    QCOMPARE(seen.Result().space, Vorlund::SpaceVerdict::NotEnough);
    QCOMPARE(QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(m_servers.Requests(url).filter(QStringLiteral("GET")), QStringList());
}

// The finished file takes its final name only if, after the rename, the name
// still is the file we wrote.
void TestDownloadEngine::commitChecksTheFinalName_data()
{
    QTest::addColumn<QString>("rival"); // what is put at the final name right after the rename
    QTest::addColumn<bool>("committed");

    QTest::newRow("nobody") << QString() << true;
    QTest::newRow("another file") << "file" << false;
    QTest::newRow("a link to our file") << "link" << false;
}

void TestDownloadEngine::commitChecksTheFinalName()
{
    QFETCH(QString, rival);
    QFETCH(bool, committed);

    const QString final = Target(QStringLiteral("done.bin"));
    const SafeFiles::Folder folder = SafeFiles::Folder::Open(m_dir->path());
    QVERIFY(folder.IsOpen());
    Vorlund::CDownloadFile file(folder, QStringLiteral("done.bin") + kPart, QString());
    QCOMPARE(file.OpenPartial(false, 100), Vorlund::CDownloadFile::Opened::Ok);
    QVERIFY(file.Write(QByteArray(100, 'x')));
    if (!rival.isEmpty()) {
        g_afterRename = [&] {
            const QString aside = Target(QStringLiteral("aside"));
            QFile::rename(final, aside);
            if (rival == QLatin1String("link"))
                QFile::link(aside, final);
            else
                WriteFile(final, QByteArray(100, 'y'));
        };
    }
    auto reset = qScopeGuard([] { g_afterRename = nullptr; });

    QCOMPARE(file.Commit(QStringLiteral("done.bin")), committed);
    QVERIFY(!g_afterRename);
    QCOMPARE(file.Error(), committed ? 0 : ESTALE);
}

// The file holds its first bytes and then every byte appended, in order,
// whatever the pieces and wherever it started (direct writes take only
// aligned blocks; the blocks around them go through the cache), and the
// digest saw the same bytes.
void TestDownloadEngine::blockPipeline_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QList<int>>("pieces");

    QTest::newRow("aligned start, odd pieces") << 0 << QList<int>{1, 4095, 300000, 7, 1000000};
    QTest::newRow("unaligned start") << 5000 << QList<int>{262144, 262144, 12345};
    QTest::newRow("one piece larger than the ring") << 4096 << QList<int>{int(3 * MiB + 17)};
    QTest::newRow("nothing appended") << 100 << QList<int>{};
}

void TestDownloadEngine::blockPipeline()
{
    QFETCH(int, start);
    QFETCH(QList<int>, pieces);

    int total = start;
    for (const int n : pieces)
        total += n;
    const QByteArray data = Payload(total, 21);
    const QString path = Target(QStringLiteral("pipe.bin"));
    WriteFile(path, data.left(start));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    Vorlund::CFileDigest digest(Md5(data.mid(start)));
    {
        Vorlund::CBlockPipeline pipeline(file, start, digest, Vorlund::DigestPriority::Common);
        int at = start;
        for (const int n : pieces) {
            QVERIFY(pipeline.Append(data.constData() + at, n));
            at += n;
        }
        QVERIFY(pipeline.Drain());
        QCOMPARE(pipeline.FileSize(), qint64(total));
        QCOMPARE(pipeline.Error(), 0);
    }
    QCOMPARE(digest.Verdict(), DigestVerdict::Match);
    file.close();
    QVERIFY(ReadFile(path) == data);
}

// A write that fails (here: past the file size limit, in the middle of a
// block) stops the file at what did reach it, a prefix of the bytes
// appended, and says why.
void TestDownloadEngine::blockPipelineWriteFails()
{
    const qint64 limit = MiB + 100;
    const QByteArray data = Payload(int(3 * MiB), 22);
    const QString path = Target(QStringLiteral("full.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));

    const FileSizeLimit sizeLimit(limit);
    QVERIFY(sizeLimit.IsSet());

    Vorlund::CFileDigest digest;
    Vorlund::CBlockPipeline pipeline(file, 0, digest, Vorlund::DigestPriority::Common);
    const int piece = 65536;
    for (int at = 0; at < data.size() && pipeline.Append(data.constData() + at, piece); at += piece) {
    }
    QVERIFY(!pipeline.Drain());
    QCOMPARE(pipeline.Error(), EFBIG);
    QCOMPARE(pipeline.FileSize(), limit);
    QVERIFY(ReadFile(path) == data.left(int(limit)));
}

// A crash right after the file grew leaves a prefix of what was appended,
// never a stretch of zeros: bytes that went through the cache (an earlier
// run's, the unaligned first block) are on the disk before a direct write
// makes the file longer. The crash is an ext4 file system shut down with its
// journal committed and the data still in the cache lost.
void TestDownloadEngine::crashLeavesAPrefix_data()
{
    QTest::addColumn<int>("start");      // an earlier run's bytes, still in the cache
    QTest::addColumn<int>("firstPiece"); // handed over alone and drained first; 0: none

    QTest::newRow("unaligned resume") << 5000 << 0;
    QTest::newRow("aligned resume") << 8192 << 0;
    QTest::newRow("a short block, then more") << 0 << 300000;
}

void TestDownloadEngine::crashLeavesAPrefix()
{
    QFETCH(int, start);
    QFETCH(int, firstPiece);

    const QString image = Target(QStringLiteral("ext4.img"));
    const QString mountPoint = Target(QStringLiteral("ext4"));
    QVERIFY(QDir().mkpath(mountPoint));
    {
        QFile sparse(image);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(64 * MiB));
    }
    const auto mount = [&] {
        return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mountPoint})
            == 0;
    };
    if (QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), image}) != 0
        || !mount())
        QSKIP("cannot make and mount an ext4 file system here (needs root and a loop device)");
    auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });

    const QString path = mountPoint + QStringLiteral("/part.bin");
    const QByteArray data = Payload(int(2 * MiB + 3000), 23);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QCOMPARE(file.write(data.left(start)), qint64(start));
    Vorlund::CFileDigest digest;
    {
        Vorlund::CBlockPipeline pipeline(file, start, digest, Vorlund::DigestPriority::Common);
        int at = start;
        if (firstPiece > 0) {
            QVERIFY(pipeline.Append(data.constData() + at, firstPiece));
            QVERIFY(pipeline.Drain());
            at += firstPiece;
        }
        QVERIFY(pipeline.Append(data.constData() + at, data.size() - at));
        QVERIFY(pipeline.Drain());
    }
    const unsigned long shutDown = _IOR('X', 125, __u32); // EXT4_IOC_SHUTDOWN
    __u32 journalCommitted = 1;                            // EXT4_GOING_FLAGS_LOGFLUSH
    QCOMPARE(ioctl(file.handle(), shutDown, &journalCommitted), 0);
    file.close();
    QCOMPARE(QProcess::execute(QStringLiteral("umount"), {mountPoint}), 0);
    QVERIFY(mount());

    const QByteArray after = ReadFile(path);
    QVERIFY2(data.startsWith(after), qPrintable(QStringLiteral("%1 bytes after the crash, not a prefix").arg(after.size())));
}

// A file that the disk refuses is the reason given even when the job ends
// for another reason before the engine hears of the refusal: what arrived
// (less than a block) was still on its way to the disk.
void TestDownloadEngine::writeFailureOutranksOtherEndings_data()
{
    QTest::addColumn<QJsonObject>("options");

    QTest::newRow("the connection is cut") << Options(R"({"cut_after": 300000})");
    QTest::newRow("the body overruns its announced size") << Options(R"({"ranges": "ignore", "head_length": 200000})");
}

void TestDownloadEngine::writeFailureOutranksOtherEndings()
{
    QFETCH(QJsonObject, options);

    const qint64 limit = 100;
    const QByteArray data = Payload(int(MiB), 24);
    const QString url = m_servers.Route(QLatin1Char('/') + Slot() + QStringLiteral("/refused.bin"), Source(data), options);
    const FileSizeLimit sizeLimit(limit);
    QVERIFY(sizeLimit.IsSet());

    CDownloadEngine engine;
    Observed seen(&engine);
    engine.Start(FileJob(url, m_dir->path(), Md5(data)));
    QVERIFY(seen.Wait());
    QCOMPARE(seen.Result().outcome, DownloadOutcome::WriteFailed);
    QVERIFY(ReadFile(Target(QStringLiteral("refused.bin") + kPart)) == data.left(int(limit)));
}

// A pipeline without its blocks takes nothing and says why; the file is
// left as it was.
void TestDownloadEngine::blockPipelineWithoutMemory()
{
    const QString path = Target(QStringLiteral("nomemory.bin"));
    QVERIFY(WriteFile(path, "before"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    Vorlund::CFileDigest digest;
    {
        g_refuseAlignedAlloc = true;
        Vorlund::CBlockPipeline pipeline(file, 6, digest, Vorlund::DigestPriority::Common);
        g_refuseAlignedAlloc = false;
        QVERIFY(!pipeline.Append("after", 5));
        QVERIFY(!pipeline.Drain());
        QCOMPARE(pipeline.Error(), ENOMEM);
        QCOMPARE(pipeline.FileSize(), qint64(6));
    }
    file.close();
    QCOMPARE(ReadFile(path), QByteArray("before"));
}

QTEST_GUILESS_MAIN(TestDownloadEngine)
#include "test_downloadengine.moc"
