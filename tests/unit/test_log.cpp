// The product log: line format, the 4095-byte cap, errno, gating, the mode of
// a new file, re-opening after outside changes, where the first line goes, and
// whole lines when many threads and processes write at once.
#include "TestSupport.h"
#include "platform/Console.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Component name written into every line this file logs; the checks look for "/TestLog" right
// after the level field.
const char kComponent[] = "TestLog";

// ---------------------------------------------------------------------------
// Child roles: this binary started again as "<self> --child <role> ...".

// write <marker>: one line and one raw write wherever the environment sends
// the first line; reports where they went and whether errno survived.
int ChildWrite(const char *marker)
{
    // Set a known errno first, so the report can tell whether either of the two log calls below
    // changed it.
    errno = EACCES;
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "%s", marker);
    const bool keptByMessage = errno == EACCES;
    // The parent expects 1 here when a file was opened and -1 when no location could be written;
    // ten is the length of the text with its line feed.
    const long raw = LogWriteRaw("raw bytes\n", 10);
    const bool keptByRaw = errno == EACCES;
    // The three report lines come in a fixed order, and the parent reads them by index 0, 1 and 2,
    // so this order must not change.
    printf("path=%s\nraw=%ld\nerrno=%s\n", LogCurrentPath(), raw,
           keptByMessage && keptByRaw ? "kept" : "changed");
    return 0;
}

// The storm lines: "storm <process> <thread> <n> <length> <payload>", the
// payload one letter repeated; some lines are long so that a torn write
// would show.
int StormPayloadLength(int n)
{
    // The length grows by 37 per line modulo 500, and every 101st line, n = 0 included, adds 3000:
    // n = 14 gives 18, and n = 101 gives 237 + 3000 = 3237. The largest, 3499, stays under the
    // 4096-byte payload rows and the 4095-byte line cap, so long lines are never cut and a torn
    // one would show.
    return (n * 37) % 500 + (n % 101 == 0 ? 3000 : 0);
}

char StormLetter(int n)
{
    // Line n uses row n % 26 of the payload table, so from n alone the checker knows which letter
    // every payload byte must be.
    return static_cast<char>('a' + n % 26);
}

void Storm(int process, int threads, int lines)
{
    // Static, so the 26 × 4096 bytes are kept off the thread stacks. Each row holds one letter,
    // and %.*s takes only the first StormPayloadLength bytes of it.
    static char payload[26][4096];
    for (int letter = 0; letter < 26; ++letter)
        memset(payload[letter], 'a' + letter, sizeof payload[letter]);

    // Workers spin on this flag so that they all start writing at about the same moment, instead
    // of one after another as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int n = 0; n < lines; ++n)
                LogMessage("", kComponent, LOG_LEVEL_FATAL, "storm %d %d %d %d %.*s", process, t, n,
                           StormPayloadLength(n), StormPayloadLength(n), payload[n % 26]);
        });
    go = true;
    for (std::thread &worker : workers)
        worker.join();
}

// argv starts after "--child" here, so argv[0] is the role: "write <marker>" takes two arguments
// and "storm <process> <threads> <lines>" takes four.
int RunChild(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[0], "write") == 0)
        return ChildWrite(argv[1]);
    if (argc == 4 && strcmp(argv[0], "storm") == 0) {
        Storm(atoi(argv[1]), atoi(argv[2]), atoi(argv[3]));
        return 0;
    }
    // Exit code 2 makes the parent's exit-code check fail, and this text shows up in its failure
    // message.
    fprintf(stderr, "unknown child role\n");
    return 2;
}

// ---------------------------------------------------------------------------

QString SelfPath()
{
    return QCoreApplication::applicationFilePath();
}

int ModeOf(const QString &path)
{
    struct stat info;
    // Keeps the permission, set-id and sticky bits only, so results compare directly with octal
    // modes such as 0666. It returns -1 when the path cannot be stat'ed.
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QByteArray PidTidField(pid_t tid)
{
    // Builds ":<pid in decimal>:<tid in lowercase hex>/". For example, pid 1234 and tid 0x4d3 give
    // ":1234:4d3/", the form that sits between the component and the message.
    return ':' + QByteArray::number(getpid()) + ':' + QByteArray::number(qulonglong(tid), 16) + '/';
}

// True when stamp ("MM-dd hh:mm:ss.zzz") names a second between before and after.
bool StampWithin(const QByteArray &stamp, const QDateTime &before, const QDateTime &after)
{
    // The stamp has no year, and only its first 14 bytes are compared. The window is widened by
    // one second on each side, so before 12:00:00.900 and after 12:00:01.100 try 11:59:59 through
    // 12:00:02.
    for (QDateTime t = before.addSecs(-1); t <= after.addSecs(1); t = t.addSecs(1))
        if (t.toString(QStringLiteral("MM-dd hh:mm:ss")).toLatin1() == stamp.left(14))
            return true;
    return false;
}

bool IsValidUtf8(const QByteArray &bytes)
{
    // Decoding replaces invalid sequences, so only well-formed UTF-8 survives the round trip byte
    // for byte.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Counts how often a gated log call evaluated its arguments; gating resets it for each row.
int g_evaluations = 0;
int CountEvaluation()
{
    return ++g_evaluations;
}

} // namespace

class TestLog : public QObject {
    Q_OBJECT

private slots:
    // Must run before any log call. It checks the starting verbosity and that no file is open yet,
    // and it points the default locations into the temporary root.
    void initTestCase();

    void lineFormat_data();
    void lineFormat();
    void threadIdIsTheKernelTid();
    void longMessageIsCut_data();
    void longMessageIsCut();
    void errnoIsPreserved_data();
    void errnoIsPreserved();
    void gating_data();
    void gating();
    void writeRawAppendsBytesAsTheyStand();
    void userMessages_data();
    void userMessages();
    void oneLine_data();
    void oneLine();
    void assertLine();
    void qtMessagesGoToTheLogOnly();
    void qualifiedFunctionName_data();
    void qualifiedFunctionName();

    void newFileMode_data();
    void newFileMode();
    void reopensAfterOutsideChange_data();
    void reopensAfterOutsideChange();
    void firstOpenLocation_data();
    void firstOpenLocation();

    void concurrentWritersKeepLinesWhole();

private:
    // A new, empty directory for one case; the log moves there.
    QString freshLog();
    QString m_root;
    QTemporaryDir m_rootDir;
    // Shared by freshLog and newFileMode, so folder names never repeat within one run.
    int m_nextDir = 0;
};

void TestLog::initTestCase()
{
    QVERIFY(m_rootDir.isValid());
    m_root = m_rootDir.path();
    // Nothing of this process may reach /var/log or the real home folder.
    qputenv("VORLUND_LOG_DIR", QFile::encodeName(m_root + "/default-logs"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_root + "/data-home"));
    // The starting verbosity lets fatal and warning lines through and nothing else, as the gating
    // rows with verbosity 1 expect.
    QCOMPARE(LogVerbosity, 1);
    // An empty current path means this process has not opened a log file yet.
    QCOMPARE(LogCurrentPath(), "");
}

QString TestLog::freshLog()
{
    // Each call takes the next number, so every case gets a folder that no earlier case wrote to.
    const QString dir = m_root + QStringLiteral("/case%1").arg(m_nextDir++);
    // An empty result makes the later path comparisons fail, so nothing is written into the wrong
    // folder.
    if (!QDir().mkpath(dir))
        return QString();
    LogSetLocation(QFile::encodeName(dir).constData(), "vorlund.log");
    return dir + "/vorlund.log";
}

void TestLog::lineFormat_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("levelField");

    QTest::newRow("fatal") << QByteArray() << 0 << QByteArray("F ");
    QTest::newRow("warning") << QByteArray() << 1 << QByteArray("W ");
    QTest::newRow("info") << QByteArray() << 2 << QByteArray("I ");
    QTest::newRow("debug") << QByteArray() << 3 << QByteArray("D ");
    QTest::newRow("trace") << QByteArray() << 4 << QByteArray("T ");
    // Levels beyond trace print as O(<number>). -1 appears as 4294967295, which is -1 read as a
    // 32-bit unsigned number.
    QTest::newRow("other level 7") << QByteArray() << 7 << QByteArray("O(7) ");
    QTest::newRow("negative level") << QByteArray() << -1 << QByteArray("O(4294967295) ");
    // A non-empty prefix comes after the level letter and is followed by its own blank.
    QTest::newRow("with prefix") << QByteArray("pfx") << 0 << QByteArray("F pfx ");
}

void TestLog::lineFormat()
{
    QFETCH(QByteArray, prefix);
    QFETCH(int, level);
    QFETCH(QByteArray, levelField);

    const QString path = freshLog();
    const QDateTime before = QDateTime::currentDateTime();
    // 1603 and "done" only show that printf-style formatting is applied to the message.
    LogMessage(prefix.constData(), kComponent, level, "ExitCode : %d %s", 1603, "done");
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(QFile::decodeName(LogCurrentPath()), path);
    const QByteArray content = ReadFile(path);
    QVERIFY(content.endsWith('\n'));
    // One call into a fresh file gives exactly one line, ended by LF alone.
    QCOMPARE(content.count('\n'), 1);
    QVERIFY(!content.contains('\r'));

    // The first 19 bytes are "MM-dd hh:mm:ss.zzz" and a blank; the fields checked below start at
    // offset 19.
    const QByteArray stamp = content.left(19);
    QVERIFY2(QRegularExpression("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d $").match(stamp).hasMatch(),
             stamp.constData());
    QVERIFY2(StampWithin(stamp, before, after), stamp.constData());
    // The level field, the component, the pid and the calling thread's kernel id come first, then
    // the formatted message.
    QCOMPARE(content.mid(19), levelField + "/TestLog" + PidTidField(gettid()) + " ExitCode : 1603 done\n");
}

void TestLog::threadIdIsTheKernelTid()
{
    const QString path = freshLog();
    pid_t tid = 0;
    std::thread worker([&] {
        tid = gettid();
        LogMessage("", kComponent, LOG_LEVEL_WARNING, "from a thread");
    });
    worker.join();
    // On Linux the main thread's tid equals the pid. This check shows the worker ran on another
    // thread, so the field below proves the writer's own tid is logged.
    QVERIFY(tid != getpid());
    QVERIFY2(ReadFile(path).endsWith("W /TestLog" + PidTidField(tid) + " from a thread\n"),
             ReadFile(path).constData());
}

void TestLog::longMessageIsCut_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("extraBytes"); // beyond the longest message that fits
    QTest::addColumn<bool>("cut");

    // With "fits exactly" the message fills all the room, and the line with its LF is exactly 4095
    // bytes. The multi-byte rows use two- and four-byte units so the cut can fall inside a
    // character.
    QTest::newRow("fits exactly") << QByteArray("x") << 0 << false;
    QTest::newRow("one byte over") << QByteArray("x") << 1 << true;
    QTest::newRow("far over") << QByteArray("x") << 10000 << true;
    QTest::newRow("multi-byte characters") << QByteArray("\xc3\xa9") << 3 << true;
    QTest::newRow("four-byte characters") << QByteArray("\xf0\x9f\x98\x80") << 5 << true;
}

void TestLog::longMessageIsCut()
{
    QFETCH(QByteArray, unit);
    QFETCH(int, extraBytes);
    QFETCH(bool, cut);

    const QString path = freshLog();
    // An empty message gives the bare header. Its length without the LF is what every line spends
    // before the message starts.
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "%s", "");
    const int header = ReadFile(path).size() - 1;
    const int maxLine = 4095;
    // The room left for the message. For example, a 60-byte header leaves 4095 - 1 - 60 = 4034
    // bytes, the 1 being the line feed.
    const int fitting = maxLine - 1 - header;

    // Shift the characters by 0 to unit-1 bytes, so that the cut falls inside
    // a character whatever the length of the header.
    for (int lead = 0; lead < unit.size(); ++lead) {
        QByteArray message(lead, 'x');
        // The message reaches at least fitting + extraBytes bytes; with a multi-byte unit it may
        // end up to one unit beyond that.
        while (message.size() < fitting + extraBytes)
            message += unit;
        LogCapture capture;
        LogMessage("", kComponent, LOG_LEVEL_FATAL, "%s", message.constData());

        const QList<QByteArray> lines = capture.lines();
        QCOMPARE(lines.size(), 1);
        // Capture lines carry no line feed, so dropping the header leaves exactly the part of the
        // message that was written.
        const QByteArray written = lines.first().mid(header);
        QVERIFY(ReadFile(path).endsWith(written + '\n'));
        // A cut line still ends with one line feed, not two.
        QVERIFY(!ReadFile(path).endsWith("\n\n"));
        QVERIFY(message.startsWith(written));
        QVERIFY(IsValidUtf8(written));
        if (!cut) {
            QCOMPARE(written, message);
            QCOMPARE(lines.first().size() + 1, maxLine);
        } else {
            // Cut after the last whole character that fits.
            QVERIFY(written.size() <= fitting);
            QVERIFY(written.size() > fitting - unit.size());
            // Only whole units are kept. For a 4-byte unit, lead 1 and fitting 4034, the written
            // part is 1 + 4·1008 = 4033 bytes: above 4030 and at most 4034.
            QCOMPARE((written.size() - lead) % unit.size(), 0);
        }
    }
}

void TestLog::errnoIsPreserved_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<int>("error");

    QTest::newRow("line, EACCES") << 0 << EACCES;
    QTest::newRow("line, no error") << 0 << 0;
    QTest::newRow("line with %m, ENOSPC") << 1 << ENOSPC;
    QTest::newRow("raw write, EIO") << 2 << EIO;
    QTest::newRow("first line at a new location, EINTR") << 3 << EINTR;
}

void TestLog::errnoIsPreserved()
{
    QFETCH(int, call);
    QFETCH(int, error);

    const QString path = freshLog();
    // Row 3 skips this line, so the call under test is the one that opens the file at the new
    // location.
    if (call != 3)
        LogMessage("", kComponent, LOG_LEVEL_FATAL, "open first");
    LogCapture capture;
    errno = error;
    switch (call) {
    case 0:
    case 3:
        LogMessage("", kComponent, LOG_LEVEL_FATAL, "call failed");
        break;
    case 1:
        // %m formats the current errno, so errno must still hold ENOSPC when the format is
        // expanded, and afterwards too.
        LogMessage("", kComponent, LOG_LEVEL_FATAL, "call failed: %m");
        break;
    case 2:
        LogWriteRaw("raw\n", 4);
        break;
    }
    // errno is compared right after the call, before anything else can set it.
    QCOMPARE(errno, error);
    QCOMPARE(capture.lines().size(), 1);
}

void TestLog::gating_data()
{
    QTest::addColumn<int>("verbosity");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("written");

    // The rows expect a line when the level is at most the verbosity, and a fatal line even at
    // verbosity -1.
    QTest::newRow("initial: fatal") << 1 << 0 << true;
    QTest::newRow("initial: warning") << 1 << 1 << true;
    QTest::newRow("initial: info") << 1 << 2 << false;
    QTest::newRow("initial: debug") << 1 << 3 << false;
    QTest::newRow("silenced: fatal still") << -1 << 0 << true;
    QTest::newRow("silenced: warning") << -1 << 1 << false;
    QTest::newRow("debug on: debug") << 3 << 3 << true;
    QTest::newRow("debug on: trace") << 3 << 4 << false;
    QTest::newRow("trace on: trace") << 4 << 4 << true;
}

void TestLog::gating()
{
    QFETCH(int, verbosity);
    QFETCH(int, level);
    QFETCH(bool, written);

    freshLog();
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "open first");
    LogCapture capture;
    g_evaluations = 0;
    const int saved = LogVerbosity;
    // LogVerbosity is global. It is set back before any check, so a failing row cannot change the
    // rows that follow it.
    LogVerbosity = verbosity;
    // CountEvaluation is an argument of the gated call, so it runs only when the line is written.
    LOG_IF(level, kComponent, "gated %d", CountEvaluation());
    LogVerbosity = saved;

    QCOMPARE(capture.lines().size(), written ? 1 : 0);
    // A skipped line does not even evaluate its arguments.
    QCOMPARE(g_evaluations, written ? 1 : 0);
}

void TestLog::writeRawAppendsBytesAsTheyStand()
{
    const QString path = freshLog();
    // NUL and CR are included to show that no byte is changed, dropped or added.
    const char bytes[] = {'a', 'b', '\0', 'c', '\r'};
    QVERIFY(LogWriteRaw(bytes, sizeof bytes) > 0);
    // Even an empty write reports success once the file is open.
    QVERIFY(LogWriteRaw("", 0) > 0);
    // Nothing was logged at this location before, so the file holds exactly these five bytes.
    QCOMPARE(ReadFile(path), QByteArray(bytes, sizeof bytes));
}

void TestLog::userMessages_data()
{
    QTest::addColumn<bool>("report"); // ReportError, else PrintError
    QTest::addColumn<QByteArray>("argument");

    QTest::newRow("report") << true << QByteArray("b.xml");
    QTest::newRow("print only") << false << QByteArray("b.xml");
    // With 6000 bytes, standard error still gets the whole text, while the log line is cut at 4095
    // bytes.
    QTest::newRow("report, longer than a log line") << true << QByteArray(6000, 'l');
}

void TestLog::userMessages()
{
    QFETCH(bool, report);
    QFETCH(QByteArray, argument);

    freshLog();
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "open first");
    LogCapture capture;
    StderrCapture stderrCapture;
    // Set before the call, so the check after it shows errno came through unchanged.
    errno = ENOENT;
    if (report)
        ReportError("Cant rename %s to %s", "a.vldupd-part", argument.constData());
    else
        PrintError("Cant rename %s to %s", "a.vldupd-part", argument.constData());
    QCOMPARE(errno, ENOENT);
    const QByteArray text = "Cant rename a.vldupd-part to " + argument;

    // Standard error gets the whole text and a line feed, nothing else.
    QCOMPARE(stderrCapture.take(), text + '\n');
    const QList<QByteArray> lines = capture.lines();
    QCOMPARE(lines.size(), report ? 1 : 0);
    if (report) {
        // The field starts with the blank after the 18-byte stamp. These lines carry their own
        // component name, not this file's.
        const QByteArray field = " F /vld_up2date_ctl" + PidTidField(gettid()) + ' ';
        QCOMPARE(lines.first().mid(18, field.size()), field);
        QVERIFY(text.startsWith(lines.first().mid(18 + field.size())));
        // With "b.xml" the text is 34 bytes, so the line with its LF is 18 + field + 34 + 1 bytes.
        // With 6000 bytes, qMin caps the line at 4095.
        QCOMPARE(lines.first().size() + 1, qMin(18 + field.size() + text.size() + 1, 4095));
    }
}

void TestLog::oneLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // r is the character that every removed code point becomes.
    const QString r(QChar(0xFFFD));
    QTest::newRow("plain text and non-Latin letters") << QString::fromUtf8("setup-ü-日本.exe")
                                                      << QString::fromUtf8("setup-ü-日本.exe");
    // CR LF counts as two breaks and gives two replacement characters.
    QTest::newRow("line breaks") << QStringLiteral("a\nb\rc\r\nd") << "a" + r + "b" + r + "c" + r + r + "d";
    QTest::newRow("NEL, line and paragraph separators")
        << QString::fromUtf8("a\u0085b\u2028c\u2029d") << "a" + r + "b" + r + "c" + r + "d";
    QTest::newRow("NUL") << QString(QStringLiteral("a%1b")).arg(QChar(0)) << "a" + r + "b";
    QTest::newRow("escape, carriage return, delete") << QStringLiteral("a\x1b[2Jb\rc\x7f")
                                                     << "a" + r + "[2Jb" + r + "c" + r;
    QTest::newRow("direction controls")
        << QString::fromUtf8("x\u202Eexe.txt\u2066\u2069\u200E\u200F\u061C")
        << "x" + r + "exe.txt" + r + r + r + r + r;
    // The zero-width joiner and the soft hyphen are format characters too, yet both pass
    // unchanged.
    QTest::newRow("joiners and other format characters stay")
        << QString::fromUtf8("a\u200Db\u00ADc") << QString::fromUtf8("a\u200Db\u00ADc");
}

// The same rule for a value in a report line (OneLine) and for formatted
// text on standard error, which keeps only its own line feeds.
void TestLog::oneLine()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(OneLine(text), shown);

    // A line feed of the format's own stays, and a NUL ends a C string.
    if (text.contains(QLatin1Char('\n')) || text.contains(QChar(0)))
        return;
    // The expected output is the shown form in UTF-8 followed by the one line feed that the
    // printer adds.
    StderrCapture stderrCapture;
    PrintError("%s", text.toUtf8().constData());
    QCOMPARE(stderrCapture.take(), shown.toUtf8() + '\n');
}

void TestLog::qtMessagesGoToTheLogOnly()
{
    // Callers read standard error: Qt's own complaints (network, plugins)
    // belong in the log, on one line each.
    freshLog();
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "open first");
    LogCapture capture;
    StderrCapture stderrCapture;
    // Installed after both captures, so Qt's message reaches the log while standard error is being
    // watched. The default handler is put back right after, before any check can return early.
    RouteQtMessagesToLog();
    qWarning("QNetworkReplyImplPrivate::error: internal\nsecond line");
    qInstallMessageHandler(nullptr);

    QCOMPARE(stderrCapture.take(), QByteArray());
    const QList<QByteArray> lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    // The embedded line feed does not end the line: both parts land on one line with a replacement
    // between them.
    QVERIFY(lines.first().endsWith("QNetworkReplyImplPrivate::error: internal\xef\xbf\xbdsecond line"));
}

void TestLog::assertLine()
{
    freshLog();
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "open first");
    LogCapture capture;
    int checks = 0;
    // A passing assertion writes nothing; this one is here only to show that the condition runs
    // once.
    LOG_ASSERT(++checks == 1);
    // Must stay directly above the failing assertion, because the log records that assertion's
    // line number.
    const int line = __LINE__ + 1;
    LOG_ASSERT(checks!= 1);
    QCOMPARE(checks, 1); // the condition is evaluated once and execution goes on

    const QList<QByteArray> lines = capture.lines();
    QCOMPARE(lines.size(), 1);
    // The condition is quoted as written, spacing included, followed by the file, the line and the
    // function in brackets.
    const QByteArray expected = " F /vld_up2date_ctl" + PidTidField(gettid()) + " ASSERT( checks!= 1 ) occured in "
                                + QByteArray(__FILE__) + ':' + QByteArray::number(line)
                                + " [TestLog::assertLine]";
    QCOMPARE(lines.first().mid(18), expected);
}

void TestLog::qualifiedFunctionName_data()
{
    QTest::addColumn<QByteArray>("pretty"); // as __PRETTY_FUNCTION__ gives it
    QTest::addColumn<QByteArray>("name");

    // The name keeps its scope and drops the result type, the parameters, the qualifiers and the
    // template notes. Operator names keep their symbol, and a lambda name is kept as given.
    QTest::newRow("member") << QByteArray("bool CBaseNode::saveToFile(QFile*)") << QByteArray("CBaseNode::saveToFile");
    QTest::newRow("free function") << QByteArray("int main(int, char**)") << QByteArray("main");
    QTest::newRow("constructor") << QByteArray("CUpdater::CUpdater(UpdaterCommandLine&, QObject*)")
                                 << QByteArray("CUpdater::CUpdater");
    QTest::newRow("destructor") << QByteArray("CUpdater::~CUpdater()") << QByteArray("CUpdater::~CUpdater");
    QTest::newRow("const member, pointer result")
        << QByteArray("const char* CUpdater::StateName(int) const") << QByteArray("CUpdater::StateName");
    QTest::newRow("reference qualifier") << QByteArray("QString Foo::take() &&") << QByteArray("Foo::take");
    QTest::newRow("template arguments")
        << QByteArray("void Table<T>::load(const QDomElement&) [with T = CUpdate]") << QByteArray("Table<T>::load");
    QTest::newRow("blank inside the result type")
        << QByteArray("std::pair<int, int> Foo::range() const") << QByteArray("Foo::range");
    QTest::newRow("anonymous namespace")
        << QByteArray("void {anonymous}::Helper::run()") << QByteArray("{anonymous}::Helper::run");
    QTest::newRow("function pointer parameter")
        << QByteArray("void Foo::each(void (*)(int))") << QByteArray("Foo::each");
    QTest::newRow("operator ==") << QByteArray("bool Foo::operator==(const Foo&) const")
                                 << QByteArray("Foo::operator==");
    QTest::newRow("operator ()") << QByteArray("void Foo::operator()()") << QByteArray("Foo::operator()");
    QTest::newRow("operator >") << QByteArray("bool operator>(const A&, const A&)") << QByteArray("operator>");
    QTest::newRow("conversion operator") << QByteArray("Foo::operator bool() const")
                                         << QByteArray("Foo::operator bool");
    QTest::newRow("lambda is kept whole") << QByteArray("TestLog::run()::<lambda()>")
                                          << QByteArray("TestLog::run()::<lambda()>");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void TestLog::qualifiedFunctionName()
{
    QFETCH(QByteArray, pretty);
    QFETCH(QByteArray, name);
    // 64 bytes hold every name in the rows.
    char buffer[64];
    QCOMPARE(QByteArray(LogQualifiedFunctionName(pretty.constData(), buffer, sizeof buffer)), name);
    // A small buffer cuts the name.
    char small[6];
    // A 6-byte buffer holds five characters and the terminating NUL, so "CUpdater::StateName"
    // becomes "CUpda".
    QCOMPARE(QByteArray(LogQualifiedFunctionName(pretty.constData(), small, sizeof small)), name.left(5));
}

void TestLog::newFileMode_data()
{
    QTest::addColumn<int>("umaskValue");
    QTest::addColumn<int>("existingMode"); // -1: no file before
    QTest::addColumn<int>("expectedMode");

    // The rows expect 0666 for a new file whatever the umask is.
    QTest::newRow("new file, umask 077") << 077 << -1 << 0666;
    QTest::newRow("new file, umask 022") << 022 << -1 << 0666;
    QTest::newRow("existing file keeps its mode") << 022 << 0640 << 0640;
}

void TestLog::newFileMode()
{
    QFETCH(int, umaskValue);
    QFETCH(int, existingMode);
    QFETCH(int, expectedMode);

    const QString dir = m_root + QStringLiteral("/mode%1").arg(m_nextDir++);
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + "/vorlund.log";
    if (existingMode >= 0) {
        QVERIFY(WriteFile(path, "old line\n"));
        // chmod after writing sets the mode exactly, whatever mode WriteFile created the file
        // with.
        QCOMPARE(chmod(QFile::encodeName(path).constData(), mode_t(existingMode)), 0);
    }

    // umask applies to the whole process, so it is restored right after the logged line and before
    // any check.
    const mode_t savedMask = umask(mode_t(umaskValue));
    // Setting the location directly, rather than through freshLog, lets a file exist there before
    // the first log line.
    LogSetLocation(QFile::encodeName(dir).constData(), "vorlund.log");
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "mode test");
    umask(savedMask);

    QVERIFY(ReadFile(path).endsWith(" mode test\n"));
    QCOMPARE(ModeOf(path), expectedMode);
}

void TestLog::reopensAfterOutsideChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("deleted") << "delete";
    QTest::newRow("moved away") << "move";
    QTest::newRow("replaced by another file") << "replace";
}

void TestLog::reopensAfterOutsideChange()
{
    QFETCH(QString, change);

    const QString path = freshLog();
    // Target of the "move" row, where the old content is checked afterwards.
    const QString moved = path + ".1";
    LogMessage("", kComponent, LOG_LEVEL_FATAL, "before the change");
    QVERIFY(ReadFile(path).contains("before the change"));

    if (change == "delete") {
        QVERIFY(QFile::remove(path));
    } else if (change == "move") {
        QVERIFY(QFile::rename(path, moved));
    } else {
        QVERIFY(WriteFile(path + ".new", "outside\n"));
        // ::rename replaces the existing log file in one step, whereas QFile::rename refuses a
        // target that already exists.
        QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
    }

    // Keep logging until a line shows up at the path: the check runs once a second.
    int probe = 0;
    QByteArray lastProbe;
    // Each attempt writes a new numbered probe and looks for exactly that line, so a probe that
    // went to the old file cannot count.
    const auto logAndFind = [&] {
        lastProbe = "probe " + QByteArray::number(++probe);
        LogMessage("", kComponent, LOG_LEVEL_FATAL, "%s", lastProbe.constData());
        return ReadFile(path).contains(lastProbe + '\n');
    };
    // Retries for up to ten seconds, which covers several of the once-a-second checks.
    QTRY_VERIFY_WITH_TIMEOUT(logAndFind(), 10000);

    if (change == "replace") {
        // The replacement file is appended to, not truncated.
        QVERIFY(ReadFile(path).startsWith("outside\n"));
    } else {
        // Deleted and moved files are created anew, with the same mode as any new log file.
        QCOMPARE(ModeOf(path), 0666);
        QVERIFY(!ReadFile(path).contains("before the change"));
    }
    if (change == "move") {
        QVERIFY(ReadFile(moved).contains("before the change"));
        // The last probe went to the new file, so the moved file must not contain it.
        QVERIFY(!ReadFile(moved).contains(lastProbe + '\n'));
    }
}

void TestLog::firstOpenLocation_data()
{
    // "@" stands for a private temporary folder holding "blocker", a regular
    // file (nothing can be created under it), "ro", a read-only directory,
    // and "open", a directory everyone may write.
    QTest::addColumn<QStringList>("environment"); // NAME=value
    // Takes effect only when the test runs as root; see below.
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("expectedPath");    // empty: nothing written
    QTest::addColumn<int>("createdDirMode");      // of the folder the log fell back to, -1: not checked

    // The rows expect this order. First the log directory override, created if missing; then the
    // XDG data home, if it is absolute; then HOME/.local/share. Fallback folders are created with
    // mode 0700.
    QTest::newRow("log directory override, created")
        << QStringList{"VORLUND_LOG_DIR=@/logs", "XDG_DATA_HOME=@/data", "HOME=@/home"} << false
        << "@/logs/vorlund.log" << -1;
    QTest::newRow("override cannot be created: XDG data home")
        << QStringList{"VORLUND_LOG_DIR=@/blocker/logs", "XDG_DATA_HOME=@/data/deep", "HOME=@/home"} << false
        << "@/data/deep/vorlund.log" << 0700;
    QTest::newRow("override not writable: XDG data home")
        << QStringList{"VORLUND_LOG_DIR=@/ro", "XDG_DATA_HOME=@/open/data", "HOME=@/open"} << true
        << "@/open/data/vorlund.log" << 0700;
    QTest::newRow("no XDG data home: ~/.local/share")
        << QStringList{"VORLUND_LOG_DIR=@/blocker/logs", "HOME=@/home"} << false
        << "@/home/.local/share/vorlund.log" << 0700;
    QTest::newRow("relative XDG data home is ignored")
        << QStringList{"VORLUND_LOG_DIR=@/blocker/logs", "XDG_DATA_HOME=relative", "HOME=@/home2"} << false
        << "@/home2/.local/share/vorlund.log" << 0700;
    QTest::newRow("nowhere to write")
        << QStringList{"VORLUND_LOG_DIR=@/blocker/logs", "XDG_DATA_HOME=@/blocker/data", "HOME=@/blocker"}
        << false << QString() << -1;
}

void TestLog::firstOpenLocation()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, asNobody);
    QFETCH(QString, expectedPath);
    QFETCH(int, createdDirMode);

    // Each row gets its own folder, so nothing one child creates can serve another row.
    QTemporaryDir scratch(m_root + "/first-open-XXXXXX");
    QVERIFY(scratch.isValid());
    const QString at = scratch.path();
    QVERIFY(WriteFile(at + "/blocker", "a file\n"));
    QVERIFY(QDir().mkpath(at + "/ro") && QDir().mkpath(at + "/open"));
    QCOMPARE(chmod(QFile::encodeName(at + "/ro").constData(), 0555), 0);
    QCOMPARE(chmod(QFile::encodeName(at + "/open").constData(), 0777), 0);
    // QTemporaryDir folders are private to their owner; 0755 lets an unprivileged child reach "@"
    // through the root.
    for (const QString &dir : {m_root, at})
        QCOMPARE(chmod(QFile::encodeName(dir).constData(), 0755), 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // All three are removed first, so a row that leaves one out really has it unset instead of
    // inheriting it from this process.
    for (const char *name : {"VORLUND_LOG_DIR", "XDG_DATA_HOME", "HOME"})
        env.remove(name);
    for (const QString &setting : environment)
        env.insert(setting.section('=', 0, 0), setting.section('=', 1).replace('@', at));

    // The data tag makes the marker unique to the row.
    const QByteArray marker = "first line of " + QByteArray(QTest::currentDataTag());
    QString program = SelfPath();
    QStringList arguments{"--child", "write", QString::fromUtf8(marker)};
    // Root writes everywhere: only a real unprivileged user meets a read-only directory.
    if (asNobody && geteuid() == 0) {
        // setpriv runs this same binary as the nobody user and group, with no supplementary
        // groups.
        arguments = QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", program} + arguments;
        program = QStringLiteral("setpriv");
    }
    // A new process is needed because this one has already opened its log. Only a process that has
    // logged nothing shows where the first line goes.
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, arguments);
    QVERIFY2(child.waitForFinished(60000), qPrintable(child.errorString()));
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             child.readAllStandardError().constData());

    // value() gives an empty array for a missing line, so a short report fails the comparisons
    // instead of reading past the list.
    const QList<QByteArray> report = child.readAllStandardOutput().split('\n');
    QCOMPARE(report.value(2), QByteArray("errno=kept"));
    if (expectedPath.isEmpty()) {
        // With nowhere to write, the raw write reports -1; only errno and this value are checked.
        QCOMPARE(report.value(1), QByteArray("raw=-1"));
        return;
    }
    expectedPath.replace('@', at);
    QCOMPARE(report.value(0), "path=" + QFile::encodeName(expectedPath));
    QCOMPARE(report.value(1), QByteArray("raw=1"));
    const QByteArray content = ReadFile(expectedPath);
    // The marker line is followed directly by the raw bytes, which shows both calls went to the
    // same file, in order.
    QVERIFY2(content.contains(" F /TestLog:") && content.contains(marker + "\nraw bytes\n"), content.constData());
    QCOMPARE(ModeOf(expectedPath), 0666);
    if (createdDirMode >= 0)
        QCOMPARE(ModeOf(QFileInfo(expectedPath).absolutePath()), createdDirMode);
}

void TestLog::concurrentWritersKeepLinesWhole()
{
    // Five writers in all, this process being number 4. Each has 4 threads of 2500 lines, so 5 × 4
    // × 2500 = 50000 lines are expected.
    const int processes = 4; // plus this one
    const int threads = 4;
    const int lines = 2500;

    const QString dir = m_root + "/storm";
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + "/vorlund.log";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VORLUND_LOG_DIR", dir);
    // A child that did not use the override folder would write here instead; the check after the
    // children end rules that out.
    env.insert("XDG_DATA_HOME", m_root + "/storm-fallback");

    std::vector<std::unique_ptr<QProcess>> children;
    for (int p = 0; p < processes; ++p) {
        children.emplace_back(new QProcess);
        children.back()->setProcessEnvironment(env);
        children.back()->start(SelfPath(), {"--child", "storm", QString::number(p), QString::number(threads),
                                            QString::number(lines)});
    }
    // This process writes into the same file as the children, through its own open file.
    LogSetLocation(QFile::encodeName(dir).constData(), "vorlund.log");
    // Started after the children, so all writers overlap in time; this process takes number
    // processes, that is 4.
    Storm(processes, threads, lines);
    for (auto &child : children) {
        QVERIFY2(child->waitForFinished(300000), qPrintable(child->errorString()));
        QVERIFY2(child->exitStatus() == QProcess::NormalExit && child->exitCode() == 0,
                 child->readAllStandardError().constData());
    }
    QVERIFY(!QFileInfo::exists(m_root + "/storm-fallback/vorlund.log"));

    const QByteArray content = ReadFile(path);
    QVERIFY(content.endsWith('\n'));
    QList<QByteArray> all = content.split('\n');
    // split leaves an empty last element after the final line feed.
    all.removeLast();
    QCOMPARE(all.size(), (processes + 1) * threads * lines);

    // Each line must be whole: the header fields, then the storm fields, then a payload of
    // lowercase letters only.
    const QRegularExpression form("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d F /TestLog:(\\d+):([0-9a-f]+)/ "
                                  "storm (\\d+) (\\d+) (\\d+) (\\d+) ([a-z]*)$");
    QSet<qulonglong> seen;
    QHash<int, QString> pidOfProcess;
    QHash<int, QString> tidOfThread;
    for (const QByteArray &line : all) {
        const QRegularExpressionMatch match = form.match(QString::fromLatin1(line));
        QVERIFY2(match.hasMatch(), line.left(200).constData());
        const int p = match.captured(3).toInt();
        const int t = match.captured(4).toInt();
        const int n = match.captured(5).toInt();
        const QString payload = match.captured(7);
        QCOMPARE(match.captured(6).toInt(), StormPayloadLength(n));
        QCOMPARE(payload.size(), StormPayloadLength(n));
        QCOMPARE(payload, QString(payload.size(), QLatin1Char(StormLetter(n))));
        QVERIFY(p <= processes && t < threads && n < lines);
        // Packs p, t and n into one key: n < 2500 fits the low 32 bits and t < 4 the next 8. Since
        // the total count already matches, a duplicate would mean some other line is missing.
        QVERIFY2(!seen.contains(qulonglong(p) << 40 | qulonglong(t) << 32 | qulonglong(n)), line.left(80).constData());
        seen.insert(qulonglong(p) << 40 | qulonglong(t) << 32 | qulonglong(n));
        // Every line of one process carries its pid, every line of one thread its tid.
        QCOMPARE(pidOfProcess.value(p, match.captured(1)), match.captured(1));
        pidOfProcess.insert(p, match.captured(1));
        QCOMPARE(tidOfThread.value(p * threads + t, match.captured(2)), match.captured(2));
        tidOfThread.insert(p * threads + t, match.captured(2));
    }
    // This process wrote as number processes, so its lines must carry its own pid.
    QCOMPARE(pidOfProcess.value(processes), QString::number(getpid()));
    // The five writers had five different pids, so no line was credited to the wrong process.
    QCOMPARE(QSet<QString>(pidOfProcess.begin(), pidOfProcess.end()).size(), processes + 1);
}

int main(int argc, char **argv)
{
    // Child roles are handled before QCoreApplication and the test runner are set up; argc - 2 and
    // argv + 2 drop the program name and "--child".
    if (argc >= 2 && strcmp(argv[1], "--child") == 0)
        return RunChild(argc - 2, argv + 2);
    QCoreApplication app(argc, argv);
    TestLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_log.moc"
