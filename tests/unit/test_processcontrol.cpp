// Process control: the private run directory, the single-instance lock, the
// background pid file and stopping a background run, the administrator test,
// the elevated start and the console password prompt.
//
// Multi-process cases run copies of this test program in a child mode chosen
// by its first argument; a copy started with "--background-download" is a
// background copy of "this program" as far as /proc can tell.
#include "platform/Log.h"
#include "platform/ProcessControl.h"
#include "platform/ResultCodes.h"
#include "platform/ThreadPriority.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Child modes.
const char kHoldLock[] = "--hold-lock";
const char kIdle[] = "--idle";
const char kReadPassword[] = "--read-password";
const char kPrintAdmin[] = "--print-admin";
// Unlike the other modes this one is not matched against argv[1]; HasArgument looks for it
// anywhere, so it can follow a background option, as in {"download", "-bd", "--ignore-term"}.
const char kIgnoreTerm[] = "--ignore-term";
const char kStopBackground[] = "--stop-background"; // <pid file>

// Scans argv[1] to argv[argc-1] for an exact match, skipping argv[0] so the program path never
// counts. The background options can therefore sit at any position, e.g. "-bd" at argv[2] in
// {"download", "-bd"}.
bool HasArgument(int argc, char **argv, const char *argument)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], argument) == 0)
            return true;
    return false;
}

// 600 sleeps of 100 ms bound a forgotten child to about 60 s. _exit ends the process without
// unwinding, so the lock object of the hold-lock mode is never destroyed. What it holds goes only
// when the kernel closes the process's descriptors.
[[noreturn]] void IdleForAMinute()
{
    for (int i = 0; i < 600; ++i)
        usleep(100 * 1000);
    _exit(0);
}

// The caller guarantees argc > 1, so argv[1] exists. The result is -1 when argv[1] names no child
// mode, and main then runs the tests with the same arguments; the idle modes never return.
int RunChildMode(int argc, char **argv)
{
    // Prints "busy" or "locked" so the parent's StartAndWaitFor can tell which state this copy
    // found, then idles to keep whatever it holds.
    if (std::strcmp(argv[1], kHoldLock) == 0) {
        CProcessLock lock;
        // With no argument the run directory is found the same way as in the library; the child
        // inherits VORLUND_RUN_DIR from init, so it lands in the parent's directory.
        lock.Open(OpenRunDir(), false);
        std::printf("%s\n", lock.IsAlreadyRunning() ? "busy" : "locked");
        // Standard output is a pipe here and fully buffered; without the flush the parent would
        // wait for a line that only arrives at exit.
        std::fflush(stdout);
        IdleForAMinute();
    }
    // A background copy and a foreground "--idle" copy of the same binary behave alike, so the
    // stop tests can tell them apart only by their arguments.
    if (HasArgument(argc, argv, "--background-download") || HasArgument(argc, argv, "-bd")
        || std::strcmp(argv[1], kIdle) == 0) {
        // With SIGTERM ignored, only a harder signal ends this copy; the "deaf to SIGTERM" row
        // expects a SIGKILL exit.
        if (HasArgument(argc, argv, kIgnoreTerm))
            signal(SIGTERM, SIG_IGN);
        std::printf("ready\n");
        std::fflush(stdout);
        IdleForAMinute();
    }
    // Each UTF-16 unit is printed in hex, comma separated, so the parent compares exact code units
    // whatever the encoding; "s3" would print as "73,33".
    if (std::strcmp(argv[1], kReadPassword) == 0) {
        const QString password = ReadConsolePassword();
        QStringList units;
        for (QChar c : password)
            units << QString::number(c.unicode(), 16);
        std::printf("RESULT:%s\n", qPrintable(units.join(',')));
        return 0;
    }
    // argc > 2 makes sure the pid file argument exists; the 1 or 0 on standard output is how
    // RunAsNobody hands the result back.
    if (std::strcmp(argv[1], kStopBackground) == 0 && argc > 2) {
        const bool stopped = StopBackgroundDownload(QFile::decodeName(argv[2]));
        std::printf("%d\n", stopped ? 1 : 0);
        return 0;
    }
    if (std::strcmp(argv[1], kPrintAdmin) == 0) {
        std::printf("%d\n", IsUserAdmin() ? 1 : 0);
        return 0;
    }
    // Arguments meant for QTest, such as its own options, end up here and fall through to the test
    // runner.
    return -1;
}

// A file that cannot be opened reads as empty, the same as an empty file; the dangling link checks
// rely on a missing target reading as an empty QByteArray.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates what is already there. True only when the open succeeds and every byte was written.
bool WriteFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// Standard error of this process, captured into a file while alive.
class CStderrCapture {
public:
    // Flushes first so text buffered before the capture does not land in the file. Descriptor 2 is
    // then redirected to the file. dup2 does not carry O_CLOEXEC over, so child processes started
    // meanwhile inherit the captured standard error; only the temporary descriptor is closed on
    // exec.
    explicit CStderrCapture(const QString &path) : m_qsPath(path)
    {
        std::fflush(stderr);
        m_nSaved = dup(STDERR_FILENO);
        const int fd = open(QFile::encodeName(path).constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    // Restores standard error when Text was never called.
    ~CStderrCapture() { Restore(); }
    // Restores before reading so all buffered output has reached the file; after this call, output
    // goes to the real standard error again. A second call only rereads the file.
    QByteArray Text()
    {
        Restore();
        return ReadFile(m_qsPath);
    }

private:
    // m_nSaved < 0 marks an already restored capture, so the destructor after Text does nothing.
    // The flush before dup2 sends pending text into the file rather than to the terminal.
    void Restore()
    {
        if (m_nSaved < 0)
            return;
        std::fflush(stderr);
        dup2(m_nSaved, STDERR_FILENO);
        close(m_nSaved);
        m_nSaved = -1;
    }
    // The capture file's path, read back by Text.
    QString m_qsPath;
    // Duplicate of the original standard error, or -1 once restored.
    int m_nSaved = -1;
};

// Signal 0 checks for the process without sending anything. A process that exists but may not be
// signalled (EPERM) also reads as not alive. A finished child that has not yet been reaped still
// counts as alive.
bool ProcessAlive(qint64 pid)
{
    return kill(static_cast<pid_t>(pid), 0) == 0;
}

// Can another open file description lock this file right now?
bool FreeToLock(const QString &path)
{
    // A fresh open gives a new open file description, and flock locks conflict between
    // descriptions even within one process; that is how the test sees its own CProcessLock holding
    // the file. A missing file reports false.
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // LOCK_NB keeps the probe from blocking; a lock it does get is dropped again by the close.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Ids handed to chown to give an entry away; chown to them needs root, hence NeedsRoot and the
// geteuid checks.
const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

// lstat does not follow links, so a symbolic link reports its own mode and inode. On failure the
// result is all zeros, so an st_mode of 0 means nothing stands at the path.
struct stat LinkStat(const QString &path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        std::memset(&st, 0, sizeof st);
    return st;
}

// Giving a file away to another user needs root.
bool NeedsRoot(const QString &kind)
{
    return kind == "another user's file";
}

// Puts an entry of kind at path: what another user, an accident or an earlier
// run ("private") may leave at the name of the lock or the pid file. It is a
// regular file holding content unless the kind says otherwise. target gets the file that a link or a hard link at
// path points at or shares (in elsewhere), whose content must survive; it is
// left empty for the other kinds. False when the entry could not be made.
bool Plant(const QString &path, const QString &kind, const QByteArray &content,
           const QString &elsewhere, QString &target)
{
    // target is cleared first so kinds without a second file leave it empty and callers skip the
    // target checks.
    const QByteArray name = QFile::encodeName(path);
    target.clear();
    // The target name is never created, so the link points nowhere.
    if (kind == "dangling link") {
        target = elsewhere + "/victim";
        return QFile::link(target, path);
    }
    // The target gets the content and mode 0600 before the link is made; a hard link shares its
    // inode, giving it a link count of 2.
    if (kind == "link to a file" || kind == "hard link") {
        target = elsewhere + "/victim";
        const QByteArray targetName = QFile::encodeName(target);
        if (!WriteFile(target, content) || chmod(targetName.constData(), 0600) != 0)
            return false;
        return kind == "hard link" ? link(targetName.constData(), name.constData()) == 0
                                   : QFile::link(target, path);
    }
    if (kind == "fifo")
        return mkfifo(name.constData(), 0600) == 0;
    // Every remaining kind starts as a regular 0600 file holding content, then is changed by the
    // branch that matches.
    if (!WriteFile(path, content) || chmod(name.constData(), 0600) != 0)
        return false;
    if (kind == "another user's file")
        return chown(name.constData(), kNobody, kNogroup) == 0;
    if (kind == "readable by others")
        return chmod(name.constData(), 0644) == 0;
    if (kind == "group-writable")
        return chmod(name.constData(), 0620) == 0;
    // 1 << 20 is 1 MiB; truncate extends the file with zeros after the content.
    if (kind == "oversized")
        return truncate(name.constData(), 1 << 20) == 0; // the number, then zeros
    // An unknown kind returns false, so a misspelt data row fails its QVERIFY rather than passing
    // quietly.
    return kind == "private";
}

} // namespace

class TestProcessControl : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runDirPlaces_data();
    void runDirPlaces();
    void prepareRunDir_data();
    void prepareRunDir();
    void openRunDirTakesTheFirstUsablePlace();

    void secondHolderIsRefused();
    void lockGoesWithAKilledHolder();
    void attachWaitsForTerminatingHolder();
    void attachGivesUpOnAHolderThatStays();
    void lockFileIsPrivate_data();
    void lockFileIsPrivate();
    void lockFileBlockedByADirectory();

    void pidFileWrite();
    void pidFileWriteReplacesWhatStandsThere_data();
    void pidFileWriteReplacesWhatStandsThere();
    void stopTreatsForeignPidFilesAsStale_data();
    void stopTreatsForeignPidFilesAsStale();
    void stopRefusesBadPidFiles_data();
    void stopRefusesBadPidFiles();
    void stopTreatsStalePidFilesAsDone();
    void stopLeavesUnrelatedProcessesAlone_data();
    void stopLeavesUnrelatedProcessesAlone();
    void stopTerminatesBackgroundCopy_data();
    void stopTerminatesBackgroundCopy();

    void stopCannotLookAtAnotherUsersProcess();
    void adminIsEffectiveRoot();

    void runElevatedPassesArgumentsAsGiven();
    void runElevatedWithoutPkexec();

    void passwordWithoutTerminal();
    void passwordFromTerminalWithoutEcho();

    void favouredThreadIsRaisedRelatively_data();
    void favouredThreadIsRaisedRelatively();

private:
    QString RunAsNobody(const QStringList &arguments, QByteArray *stderrText = nullptr);
    // Joins name onto the current test function's temp dir; the dir changes with every init.
    QString TempPath(const QString &name) const { return m_pTemp->path() + "/" + name; }
    // The run directory of the current test function (VORLUND_RUN_DIR):
    // the temp dir, which QTemporaryDir makes 0700.
    QString RunDir() const { return m_pTemp->path(); }
    // Returns at once; callers wait for the start themselves, and cleanup kills every child
    // listed.
    QProcess *StartChild(const QStringList &arguments);
    QProcess *StartAndWaitFor(const QStringList &arguments, const QByteArray &line);

    // Lives for the whole test case; initTestCase points VORLUND_LOG_DIR at it, and the run
    // directory test reads its vorlund.log.
    QTemporaryDir m_logDir;
    QScopedPointer<QTemporaryDir> m_pTemp; // TMPDIR of the current test function
    // Every child started by a test function, killed and deleted in cleanup.
    QList<QProcess *> m_lstChildren;
};

// Set before any test so both this process and the children, which inherit the environment, log
// into the same directory.
void TestProcessControl::initTestCase()
{
    QVERIFY(m_logDir.isValid());
    qputenv("VORLUND_LOG_DIR", QFile::encodeName(m_logDir.path()));
}

void TestProcessControl::init()
{
    // Unset first so the new QTemporaryDir is made under the system temp dir and not inside the
    // previous test function's, which cleanup removed.
    qunsetenv("TMPDIR");
    m_pTemp.reset(new QTemporaryDir);
    QVERIFY(m_pTemp->isValid());
    // QDir::tempPath and child processes then use this directory; the QCOMPARE checks that Qt
    // picked the variable up.
    qputenv("TMPDIR", QFile::encodeName(m_pTemp->path()));
    QCOMPARE(QDir::tempPath(), m_pTemp->path());
    qputenv("VORLUND_RUN_DIR", QFile::encodeName(RunDir()));
}

void TestProcessControl::cleanup()
{
    // Children go before the temp dir is removed, so none is left holding a lock or a file in it;
    // the kill and a 10 s wait come before the delete.
    for (QProcess *child : m_lstChildren) {
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(10000);
        }
        delete child;
    }
    m_lstChildren.clear();
    // Removing the temp dir also removes the lock and pid files the test left.
    m_pTemp.reset();
    qunsetenv("TMPDIR");
    qunsetenv("VORLUND_RUN_DIR");
}

QProcess *TestProcessControl::StartChild(const QStringList &arguments)
{
    auto *child = new QProcess;
    m_lstChildren << child;
    // applicationFilePath restarts this test binary, so the arguments reach RunChildMode.
    child->start(QCoreApplication::applicationFilePath(), arguments);
    return child;
}

// Reads only the first full line, waiting up to 30 s for the start and for each chunk of output.
// nullptr for a failed start, a timeout or another line. The child stays in m_lstChildren even
// then, so cleanup still kills it.
QProcess *TestProcessControl::StartAndWaitFor(const QStringList &arguments, const QByteArray &line)
{
    QProcess *child = StartChild(arguments);
    if (!child->waitForStarted(30000))
        return nullptr;
    while (!child->canReadLine())
        if (!child->waitForReadyRead(30000))
            return nullptr;
    const QByteArray got = child->readLine().trimmed();
    return got == line ? child : nullptr;
}

// Each row lists the expected places in order. "made" or "given" mirrors create and "0700" or
// "private" mirrors exactMode. In "user with a session" the session dir comes first and is given,
// with a temp-based place of its own as fallback. A relative session dir is not used at all.
void TestProcessControl::runDirPlaces_data()
{
    QTest::addColumn<uint>("euid");
    QTest::addColumn<QString>("variable"); // VORLUND_RUN_DIR
    QTest::addColumn<QString>("session");  // XDG_RUNTIME_DIR
    QTest::addColumn<QString>("temp");
    QTest::addColumn<QStringList>("places"); // "<path> made|given 0700|private"
    QTest::newRow("variable, root") << 0u << "/srv/run" << "/run/user/0" << "/tmp"
                                    << QStringList{"/srv/run made private"};
    QTest::newRow("variable, user") << 1000u << "/srv/run" << "/run/user/1000" << "/tmp"
                                    << QStringList{"/srv/run made private"};
    QTest::newRow("root, whatever the session and temp dir")
        << 0u << "" << "/run/user/0" << "/var/tmp" << QStringList{"/run/vld_updater made 0700"};
    QTest::newRow("user with a session")
        << 1000u << "" << "/run/user/1000" << "/tmp"
        << QStringList{"/run/user/1000 given private", "/tmp/vld_updater-1000 made 0700"};
    QTest::newRow("user without a session")
        << 1000u << "" << "" << "/var/tmp" << QStringList{"/var/tmp/vld_updater-1000 made 0700"};
    QTest::newRow("relative session dir") << 1000u << "" << "run/user/1000" << "/tmp"
                                          << QStringList{"/tmp/vld_updater-1000 made 0700"};
}

void TestProcessControl::runDirPlaces()
{
    QFETCH(uint, euid);
    QFETCH(QString, variable);
    QFETCH(QString, session);
    QFETCH(QString, temp);
    QFETCH(QStringList, places);
    // Each RunDirPlace is turned into "<path> made|given 0700|private" so one QStringList
    // comparison checks paths, flags and order together.
    QStringList got;
    for (const RunDirPlace &place : RunDirPlaces(euid, variable, session, temp))
        got << QStringLiteral("%1 %2 %3")
                   .arg(place.path, place.create ? "made" : "given", place.exactMode ? "0700" : "private");
    QCOMPARE(got, places);
}

// problem is the text PrepareRunDir returns, empty for a usable directory. modeAfter is compared
// with the permission bits found afterwards.
void TestProcessControl::prepareRunDir_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("exactMode");
    QTest::addColumn<int>("mask");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("modeAfter"); // -1: nothing there
    // The message comes from strerror in the current locale, so the expected text matches whatever
    // language the C library speaks.
    const QString noEntry = QString::fromLocal8Bit(strerror(ENOENT));
    QTest::newRow("made when missing") << "missing" << true << true << 022 << "" << 0700;
    // A umask of 0277 would strip the owner's write and search bits, so a 0700 outcome shows the
    // mode does not come from the umask.
    QTest::newRow("made 0700 whatever the umask") << "missing" << true << true << 0277 << "" << 0700;
    QTest::newRow("given and missing") << "missing" << false << false << 022 << noEntry << -1;
    QTest::newRow("parent missing") << "missing parent" << true << true << 022 << noEntry << -1;
    QTest::newRow("ours 0700") << "dir 0700" << true << true << 022 << "" << 0700;
    QTest::newRow("ours 0755, a place of our own")
        << "dir 0755" << true << true << 022 << "its mode is 0755, not 0700" << 0755;
    QTest::newRow("ours 0755, given") << "dir 0755" << false << false << 022 << "" << 0755;
    QTest::newRow("open to all")
        << "dir 0777" << true << false << 022 << "others may write to it (mode 0777)" << 0777;
    QTest::newRow("sticky and open to all")
        << "dir 1777" << false << false << 022 << "others may write to it (mode 1777)" << 01777;
    QTest::newRow("open to the group")
        << "dir 0770" << false << false << 022 << "others may write to it (mode 0770)" << 0770;
    QTest::newRow("another user's, a place of our own")
        << "nobody's dir 0700" << true << true << 022 << "it belongs to another user" << 0700;
    QTest::newRow("another user's, given")
        << "nobody's dir 0700" << false << false << 022 << "it belongs to another user" << 0700;
    QTest::newRow("link to a private dir")
        << "link" << true << false << 022 << "it is a symbolic link" << 0777;
    QTest::newRow("a file") << "file" << true << true << 022 << "it is not a directory" << 0600;
}

void TestProcessControl::prepareRunDir()
{
    QFETCH(QString, setup);
    QFETCH(bool, create);
    QFETCH(bool, exactMode);
    QFETCH(int, mask);
    QFETCH(QString, problem);
    QFETCH(int, modeAfter);
    if (setup.startsWith("nobody's") && geteuid() != 0)
        QSKIP("giving a directory away needs root");
    // "missing parent" puts the run dir below a directory that does not exist; every other row
    // uses "run" in the temp dir.
    const QString path = setup == "missing parent" ? TempPath("no such dir/run") : TempPath("run");
    const QByteArray name = QFile::encodeName(path);
    if (setup.startsWith("dir ") || setup.startsWith("nobody's dir ")) {
        QVERIFY(mkdir(name.constData(), 0700) == 0);
        // The last four characters are read as octal, so "dir 1777" becomes 01777 with the sticky
        // bit. chmod follows mkdir because mkdir's mode is cut by the umask.
        QVERIFY(chmod(name.constData(), static_cast<mode_t>(setup.right(4).toInt(nullptr, 8))) == 0);
        if (setup.startsWith("nobody's"))
            QVERIFY(chown(name.constData(), kNobody, kNogroup) == 0);
    } else if (setup == "link") {
        // The link's target is a private directory. LinkStat reports the link's own mode, which
        // the row expects as 0777.
        QVERIFY(QDir().mkdir(TempPath("real")));
        QVERIFY(QFile::link(TempPath("real"), path));
    } else if (setup == "file") {
        QVERIFY(WriteFile(path, ""));
        QVERIFY(chmod(name.constData(), 0600) == 0);
    }

    // The umask is changed only around the call and restored at once, so later file creation in
    // this process is unaffected.
    const mode_t savedMask = umask(static_cast<mode_t>(mask));
    const QString got = PrepareRunDir({path, create, exactMode});
    umask(savedMask);
    QCOMPARE(got, problem);
    const struct stat st = LinkStat(path);
    // A modeAfter of -1 becomes 0, which is what LinkStat yields for a path with nothing there.
    QCOMPARE(int(st.st_mode & 07777), modeAfter < 0 ? 0 : modeAfter);
}

void TestProcessControl::openRunDirTakesTheFirstUsablePlace()
{
    const QString open = TempPath("open");
    QVERIFY(QDir().mkdir(open));
    // Qt permission flags are hex nibbles for owner, user, group and other, so 0x7777 opens the
    // directory to everyone and it must be refused.
    QVERIFY(QFile::setPermissions(open, QFileDevice::Permissions(0x7777)));
    const QString file = TempPath("file");
    QVERIFY(WriteFile(file, ""));
    const QString made = TempPath("made");

    {
        CStderrCapture err(TempPath("stderr"));
        // The open directory is passed over silently and the place to be made serves, with nothing
        // on standard error.
        QCOMPARE(OpenRunDir({{open, false, false}, {made, true, true}}), made);
        QCOMPARE(err.Text(), QByteArray());
    }
    // When none can serve, the last place is the one told about, in one line
    // on standard error and in the log.
    CStderrCapture err(TempPath("stderr"));
    // Both places fail: the first is missing and only given, the second is a file. The message
    // names the second, the last one tried.
    QCOMPARE(OpenRunDir({{made + "/no such dir", false, false}, {file, true, true}}), QString());
    const QByteArray message = "Can not use run directory " + file.toUtf8()
        + ": it is not a directory; this run has no instance guard and no background pid file.";
    QCOMPARE(err.Text(), message + "\n");
    QVERIFY(ReadFile(m_logDir.path() + "/vorlund.log").contains(message));
}

// flock works per open file description, so even a second guard in this same process is refused
// while the first holds the file.
void TestProcessControl::secondHolderIsRefused()
{
    const QString lockPath = TempPath(".vld_updater.lock");
    {
        CProcessLock first;
        first.Open(RunDir(), false);
        QVERIFY(!first.IsAlreadyRunning());
        QCOMPARE(first.Name(), QStringLiteral("vld_updater"));
        QVERIFY(QFileInfo(lockPath).isFile());
        QVERIFY(!FreeToLock(lockPath));

        {
            CStderrCapture err(TempPath("stderr"));
            CProcessLock second;
            second.Open(RunDir(), false);
            QVERIFY(second.IsAlreadyRunning());
            QCOMPARE(err.Text(), QByteArray("A process vld_updater is launched.\n"));
        }
        // A refused guard must not release the holder's lock on its way out.
        QVERIFY(!FreeToLock(lockPath));

        // The hold-lock child answering "busy" shows another process sees the lock too. It is
        // still running when first goes out of scope, but holds nothing.
        QProcess *child = StartAndWaitFor({kHoldLock}, "busy");
        QVERIFY(child);
    }
    // Destroying first released the lock, and the file can be taken again.
    QVERIFY(FreeToLock(lockPath));
    CProcessLock next;
    next.Open(RunDir(), false);
    QVERIFY(!next.IsAlreadyRunning());
}

// SIGKILL gives the holder no chance to clean up; the lock must still free itself, since the
// kernel drops a flock when the process's descriptors close.
void TestProcessControl::lockGoesWithAKilledHolder()
{
    QProcess *holder = StartAndWaitFor({kHoldLock}, "locked");
    QVERIFY(holder);
    {
        CStderrCapture err(TempPath("stderr"));
        CProcessLock refused;
        refused.Open(RunDir(), false);
        QVERIFY(refused.IsAlreadyRunning());
    }
    QVERIFY(kill(static_cast<pid_t>(holder->processId()), SIGKILL) == 0);
    QVERIFY(holder->waitForFinished(30000));

    CProcessLock lock;
    lock.Open(RunDir(), false);
    QVERIFY(!lock.IsAlreadyRunning());
}

// Open with true waits for the holder. The thread sends SIGTERM after 300 ms, and the hold-lock
// child keeps the default action for it, so it dies and its lock goes while the wait is running.
void TestProcessControl::attachWaitsForTerminatingHolder()
{
    QProcess *holder = StartAndWaitFor({kHoldLock}, "locked");
    QVERIFY(holder);
    const pid_t pid = static_cast<pid_t>(holder->processId());
    // The predecessor ends while we are already waiting for it.
    std::thread terminator([pid] {
        usleep(300 * 1000);
        kill(pid, SIGTERM);
    });
    CStderrCapture err(TempPath("stderr"));
    CProcessLock lock;
    lock.Open(RunDir(), true);
    terminator.join();
    QVERIFY(!lock.IsAlreadyRunning());
    // The wait ends in a held lock without any message, and FreeToLock confirms the file is now
    // taken.
    QCOMPARE(err.Text(), QByteArray());
    QVERIFY(!FreeToLock(TempPath(".vld_updater.lock")));
}

// The holder idles for a minute and never lets go, so the waiting Open gives up and reports the
// run refused. The holder is still alive afterwards: waiting does not signal it.
void TestProcessControl::attachGivesUpOnAHolderThatStays()
{
    QProcess *holder = StartAndWaitFor({kHoldLock}, "locked");
    QVERIFY(holder);
    CStderrCapture err(TempPath("stderr"));
    CProcessLock lock;
    lock.Open(RunDir(), true);
    QVERIFY(lock.IsAlreadyRunning());
    QCOMPARE(err.Text(), QByteArray("A process vld_updater is launched.\n"));
    QVERIFY(ProcessAlive(holder->processId()));
}

void TestProcessControl::lockFileIsPrivate_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the lock file's name
    // Only an earlier private lock file of ours is reused as it stands; every other kind must end
    // up as a new inode.
    QTest::addColumn<bool>("replaced");
    QTest::newRow("nothing") << "" << true;
    QTest::newRow("ours, from an earlier run") << "private" << false;
    QTest::newRow("link to a file") << "link to a file" << true;
    QTest::newRow("dangling link") << "dangling link" << true;
    QTest::newRow("fifo") << "fifo" << true;
    QTest::newRow("another user's file") << "another user's file" << true;
    QTest::newRow("readable by others") << "readable by others" << true;
    QTest::newRow("group-writable") << "group-writable" << true;
    QTest::newRow("hard link") << "hard link" << true;
}

// Whatever stood there, the guard ends up held on a file of ours that no
// one else may open; a link's target is neither followed nor locked.
void TestProcessControl::lockFileIsPrivate()
{
    QFETCH(QString, kind);
    QFETCH(bool, replaced);
    if (NeedsRoot(kind) && geteuid() != 0)
        QSKIP("giving a file away needs root");
    const QString path = TempPath(".vld_updater.lock");
    QTemporaryDir elsewhere;
    QString target;
    QVERIFY(kind.isEmpty() || Plant(path, kind, "keep me", elsewhere.path(), target));
    // Held open, so a replacement cannot get the same inode number back.
    const int pinned = open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const ino_t before = LinkStat(path).st_ino;

    CStderrCapture err(TempPath("stderr"));
    CProcessLock lock;
    lock.Open(RunDir(), false);
    QVERIFY(!lock.IsAlreadyRunning());
    QCOMPARE(err.Text(), QByteArray());

    // A regular file, mode 0600, owned by the effective user and with one link; a hard link left
    // in place would show 2.
    const struct stat st = LinkStat(path);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(st.st_uid, geteuid());
    QCOMPARE(st.st_nlink, nlink_t(1));
    QCOMPARE(st.st_ino != before, replaced);
    if (pinned >= 0)
        close(pinned);
    // The lock is still held on the name, not on anything the name pointed at before.
    QVERIFY(!FreeToLock(path));
    // The planted target keeps its content and is not locked. A dangling link's target still does
    // not exist, so nothing was created through the link.
    if (!target.isEmpty()) {
        QCOMPARE(QFileInfo::exists(target), kind != "dangling link");
        if (QFileInfo::exists(target)) {
            QCOMPARE(ReadFile(target), QByteArray("keep me"));
            QVERIFY(FreeToLock(target));
        }
    }
}

// Only the user or root can put a directory into the private run directory;
// the run then goes on without a guard, as before.
void TestProcessControl::lockFileBlockedByADirectory()
{
    // Open cannot replace a directory; it reports EISDIR and the run goes on unguarded, which
    // IsAlreadyRunning reads as not running.
    QVERIFY(QDir().mkdir(TempPath(".vld_updater.lock")));
    CStderrCapture err(TempPath("stderr"));
    CProcessLock lock;
    lock.Open(RunDir(), false);
    QVERIFY(!lock.IsAlreadyRunning());
    QCOMPARE(err.Text(), QByteArray("OpenSemaphore() failed. Err = ") + QByteArray::number(EISDIR) + "\n");
}

void TestProcessControl::pidFileWrite()
{
    const QString path = GetBackgroundPidFilePath(RunDir());
    QCOMPARE(path, TempPath(".vld_updater_background_download.pid"));
    // The run directory this process found (VORLUND_RUN_DIR here) names the
    // same file for code that has no directory at hand.
    QCOMPARE(OpenRunDir(), RunDir());
    QCOMPARE(GetBackgroundPidFilePath(), path);

    // Created for the user alone whatever the umask: only the user's own
    // runs read it.
    const mode_t savedMask = umask(0);
    const bool written = WriteBackgroundPidFile(path);
    umask(savedMask);
    QVERIFY(written);
    // The content is the decimal pid with no newline.
    QCOMPARE(ReadFile(path), QByteArray::number(static_cast<qint64>(getpid())));
    QCOMPARE(LinkStat(path).st_mode & 07777, mode_t(0600));

    CStderrCapture err(TempPath("stderr"));
    // A pid file in a directory that does not exist fails and is reported with its path.
    QVERIFY(!WriteBackgroundPidFile(TempPath("no such dir/pid")));
    QCOMPARE(err.Text(), "Can not open " + TempPath("no such dir/pid").toUtf8() + "\n");
}

void TestProcessControl::pidFileWriteReplacesWhatStandsThere_data()
{
    QTest::addColumn<QString>("kind");
    // An older, longer content must not survive behind the new number.
    QTest::newRow("ours, longer") << "private";
    QTest::newRow("link to a file") << "link to a file";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("another user's file") << "another user's file";
    QTest::newRow("hard link") << "hard link";
}

void TestProcessControl::pidFileWriteReplacesWhatStandsThere()
{
    QFETCH(QString, kind);
    if (NeedsRoot(kind) && geteuid() != 0)
        QSKIP("giving a file away needs root");
    const QString path = GetBackgroundPidFilePath(RunDir());
    QTemporaryDir elsewhere;
    QString target;
    QVERIFY(Plant(path, kind, "123456789012345", elsewhere.path(), target));

    // Whatever stood there, the result is a regular single-link 0600 file of the effective user
    // holding this process's pid. A link's target keeps its old content, and a dangling target
    // still does not exist.
    QVERIFY(WriteBackgroundPidFile(path));
    QCOMPARE(ReadFile(path), QByteArray::number(static_cast<qint64>(getpid())));
    const struct stat st = LinkStat(path);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(st.st_uid, geteuid());
    QCOMPARE(st.st_nlink, nlink_t(1));
    if (!target.isEmpty())
        QCOMPARE(ReadFile(target), kind == "dangling link" ? QByteArray() : QByteArray("123456789012345"));
}

void TestProcessControl::stopTreatsForeignPidFilesAsStale_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << "link to a file";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("another user's file") << "another user's file";
    QTest::newRow("group-writable") << "group-writable";
    QTest::newRow("hard link") << "hard link";
    QTest::newRow("oversized") << "oversized";
}

// No run of ours wrote such a file: it is removed (a link itself), the
// background copy it names is left alone, and the run goes on.
void TestProcessControl::stopTreatsForeignPidFilesAsStale()
{
    QFETCH(QString, kind);
    if (NeedsRoot(kind) && geteuid() != 0)
        QSKIP("giving a file away needs root");
    // A genuine background copy whose pid the planted file holds, so only the file's kind can make
    // the stop refuse it.
    QProcess *child = StartAndWaitFor({"download", "-bd"}, "ready");
    QVERIFY(child);
    const QByteArray pid = QByteArray::number(child->processId());
    const QString path = GetBackgroundPidFilePath(RunDir());
    QTemporaryDir elsewhere;
    QString target;
    QVERIFY(Plant(path, kind, pid, elsewhere.path(), target));

    CStderrCapture err(TempPath("stderr"));
    QVERIFY(StopBackgroundDownload(path));
    QCOMPARE(err.Text(), path.toUtf8() + " is not a pid file of this user; it is stale.\n");
    // A mode of 0 from LinkStat means the entry is gone; for a link, the link itself was removed.
    QCOMPARE(LinkStat(path).st_mode, mode_t(0));
    if (!target.isEmpty())
        QCOMPARE(ReadFile(target), kind == "dangling link" ? QByteArray() : pid);
    // waitForFinished failing after 200 ms shows the copy is still running.
    QVERIFY(!child->waitForFinished(200));
    QVERIFY(ProcessAlive(child->processId()));
}

void TestProcessControl::stopRefusesBadPidFiles_data()
{
    // A null QByteArray means no file at all, while QByteArray("") is not null and writes an empty
    // file.
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QByteArray>("messages"); // %1 stands for the path
    // Non-numeric content such as "abc" or "12x" is reported as pid 0, while "-1" is reported as
    // it stands.
    QTest::newRow("missing") << QByteArray() << QByteArray("Can not open file %1\n");
    QTest::newRow("empty") << QByteArray("") << QByteArray("%1 file is empty!\n");
    QTest::newRow("no digits")
        << QByteArray("abc") << QByteArray("Kill( 0 )\nCan not open process 0. Error = 22\n");
    QTest::newRow("digits and junk")
        << QByteArray("12x") << QByteArray("Kill( 0 )\nCan not open process 0. Error = 22\n");
    QTest::newRow("negative names a process group")
        << QByteArray("-1") << QByteArray("Kill( -1 )\nCan not open process -1. Error = 22\n");
    QTest::newRow("zero") << QByteArray("0")
                          << QByteArray("Kill( 0 )\nCan not open process 0. Error = 22\n");
}

void TestProcessControl::stopRefusesBadPidFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, messages);
    const QString path = GetBackgroundPidFilePath(RunDir());
    if (!content.isNull())
        QVERIFY(WriteFile(path, content));

    CStderrCapture err(TempPath("stderr"));
    QVERIFY(!StopBackgroundDownload(path));
    // Every occurrence of %1 in the expected text is replaced by the pid file's path.
    QCOMPARE(QString::fromUtf8(err.Text()), QString::fromUtf8(messages).replace("%1", path));
    // Nothing was stopped, so the file is left for the user to look at.
    QCOMPARE(QFileInfo::exists(path), !content.isNull());
}

void TestProcessControl::stopTreatsStalePidFilesAsDone()
{
    // The number of a background run that has ended (crashed) and been reaped.
    QProcess ended;
    // /bin/true exits at once, and waitForFinished reaps it, so its pid no longer names a process.
    ended.start(QStringLiteral("/bin/true"), QStringList());
    QVERIFY(ended.waitForStarted(30000));
    const qint64 gonePid = ended.processId();
    QVERIFY(ended.waitForFinished(30000));
    QVERIFY(!ProcessAlive(gonePid));

    const QString path = GetBackgroundPidFilePath(RunDir());
    QVERIFY(WriteFile(path, QByteArray::number(gonePid)));
    CStderrCapture err(TempPath("stderr"));
    // A pid file naming a process that is gone counts as done: the stop succeeds, reports ESRCH
    // and removes the file.
    QVERIFY(StopBackgroundDownload(path));
    QCOMPARE(err.Text(), "Kill( " + QByteArray::number(gonePid) + " )\nCan not open process "
                 + QByteArray::number(gonePid) + ". Error = " + QByteArray::number(ESRCH) + "\n");
    QVERIFY(!QFileInfo::exists(path));
}

void TestProcessControl::stopLeavesUnrelatedProcessesAlone_data()
{
    // An empty program means this test binary.
    QTest::addColumn<QString>("program"); // empty: this program
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("another program") << "/bin/sleep" << QStringList{"60"};
    // sh receives "sh" as $0 and the option as $1, so the option shows up in the process's
    // arguments although the program is not this one.
    QTest::newRow("another program with the option")
        << "/bin/sh" << QStringList{"-c", "sleep 60; :", "sh", "--background-download"};
    // This binary in the foreground mode idles without any background option.
    QTest::newRow("this program in the foreground") << QString() << QStringList{kIdle};
}

void TestProcessControl::stopLeavesUnrelatedProcessesAlone()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    auto *child = new QProcess;
    m_lstChildren << child;
    child->start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program, arguments);
    QVERIFY(child->waitForStarted(30000));
    const qint64 pid = child->processId();

    const QString path = GetBackgroundPidFilePath(RunDir());
    QVERIFY(WriteFile(path, QByteArray::number(pid)));
    CStderrCapture err(TempPath("stderr"));
    // The stop succeeds and removes the pid file, but the process named is left running.
    // startsWith allows further text after the refusal.
    QVERIFY(StopBackgroundDownload(path));
    const QByteArray messages = err.Text();
    QVERIFY2(messages.startsWith("Kill( " + QByteArray::number(pid) + " )\nProcess "
                                 + QByteArray::number(pid) + " is not a background download"),
             messages.constData());
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!child->waitForFinished(200));
    QVERIFY(ProcessAlive(pid));
}

void TestProcessControl::stopTerminatesBackgroundCopy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    // signal is the signal that should end the copy; with SIGTERM ignored, the stop has to fall
    // back to SIGKILL.
    QTest::newRow("long option") << QStringList{"download", "--background-download"} << SIGTERM;
    QTest::newRow("short option") << QStringList{"download", "-bd"} << SIGTERM;
    QTest::newRow("deaf to SIGTERM")
        << QStringList{"download", "-bd", kIgnoreTerm} << SIGKILL;
}

void TestProcessControl::stopTerminatesBackgroundCopy()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    QProcess *child = StartAndWaitFor(arguments, "ready");
    QVERIFY(child);
    const qint64 pid = child->processId();

    const QString path = GetBackgroundPidFilePath(RunDir());
    QVERIFY(WriteFile(path, QByteArray::number(pid)));
    CStderrCapture err(TempPath("stderr"));
    QVERIFY(StopBackgroundDownload(path));
    QCOMPARE(err.Text(), "Kill( " + QByteArray::number(pid) + " )\n");
    QVERIFY(!QFileInfo::exists(path));
    // The test reads the ending signal from exitCode, which it pairs with a crash exit.
    QVERIFY(child->waitForFinished(30000));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QCOMPARE(child->exitCode(), signal);
}

// Runs a copy of this program as nobody (the copy sits in a directory nobody
// can reach; its log goes to a directory nobody may write). Null when
// privileges cannot be dropped here.
QString TestProcessControl::RunAsNobody(const QStringList &arguments, QByteArray *stderrText)
{
    // Dropping privileges needs root and setpriv; without them the result is a null QString, which
    // callers turn into a skip.
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (geteuid() != 0 || setpriv.isEmpty())
        return QString();
    // Read, write and search for others let the dropped user run the copy and write its log in
    // this directory.
    const QFileDevice::Permissions open = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadOther | QFileDevice::WriteOther
        | QFileDevice::ExeOther;
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), open);
    const QString copy = dir.path() + "/probe";
    QFile::copy(QCoreApplication::applicationFilePath(), copy);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VORLUND_LOG_DIR", dir.path());
    child.setProcessEnvironment(env);
    // setpriv sets the real and effective uid and gid and clears supplementary groups before
    // running the copy with the given arguments.
    child.start(setpriv, QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", copy}
                    + arguments);
    // A timeout or a non-zero exit gives a non-null "failed: " text with the child's standard
    // error, so callers see a mismatch rather than a skip.
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromUtf8(child.readAllStandardError());
    if (stderrText)
        *stderrText = child.readAllStandardError();
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

// Another user's background run cannot be confirmed (nor signalled): the
// pid file is kept and the stop fails.
void TestProcessControl::stopCannotLookAtAnotherUsersProcess()
{
    QProcess *child = StartAndWaitFor({"download", "--background-download"}, "ready");
    QVERIFY(child);
    const qint64 pid = child->processId();
    // Others get read and search on the run dir but not write, so the dropped user can reach the
    // pid file but cannot change the directory.
    QVERIFY(QFile::setPermissions(m_pTemp->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther));
    const QString path = GetBackgroundPidFilePath(RunDir());
    QVERIFY(WriteFile(path, QByteArray::number(pid)));
    // A pid file of nobody's own, whose number a root process now has.
    if (geteuid() == 0)
        QVERIFY(chown(QFile::encodeName(path).constData(), kNobody, kNogroup) == 0);

    QByteArray messages;
    // The copy run as nobody calls StopBackgroundDownload on the pid file and prints 1 or 0.
    const QString stopped = RunAsNobody({kStopBackground, path}, &messages);
    if (stopped.isNull())
        QSKIP("dropping privileges needs root and setpriv");
    // Without permission to look at a root process, the stop fails with EACCES, keeps the pid file
    // and leaves the process alive.
    QCOMPARE(stopped, QStringLiteral("0"));
    QCOMPARE(messages, "Kill( " + QByteArray::number(pid) + " )\nCan not open process "
                 + QByteArray::number(pid) + ". Error = " + QByteArray::number(EACCES) + "\n");
    QVERIFY(QFileInfo::exists(path));
    QVERIFY(ProcessAlive(pid));
}

void TestProcessControl::adminIsEffectiveRoot()
{
    // IsUserAdmin must agree with an effective uid of 0 in this process.
    QCOMPARE(IsUserAdmin(), geteuid() == 0);
    const QString asNobody = RunAsNobody({kPrintAdmin});
    if (asNobody.isNull())
        QSKIP("dropping privileges needs root and setpriv");
    QCOMPARE(asNobody, QStringLiteral("0"));
    // Reached only as root, since RunAsNobody returns null otherwise, so a direct copy must print
    // 1.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {kPrintAdmin});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("1"));
}

void TestProcessControl::runElevatedPassesArgumentsAsGiven()
{
    // A pkexec that records its arguments, NUL-separated.
    QTemporaryDir bin;
    const QString script = bin.path() + "/pkexec";
    // The script writes to args.tmp and then renames it to args, so the test never reads a
    // half-written file.
    QVERIFY(WriteFile(script, "#!/bin/sh\n"
                              "d=$(dirname \"$0\")\n"
                              "printf '%s\\0' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n"));
    QVERIFY(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QByteArray savedPath = qgetenv("PATH");
    // The fake pkexec comes first in PATH so RunElevated finds it before any real one.
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);

    const QString program = QStringLiteral("/opt/Vorlund Home/it's \"the\" installer");
    // Spaces, quotes, shell syntax and an empty string must each reach pkexec unchanged as
    // separate arguments, with nothing run by a shell.
    const QStringList arguments = {"--silent", "two words", "$(touch pwned)", "a;b|c", ""};
    const int result = RunElevated(program, arguments);
    // PATH is restored before any check so a failing comparison cannot leave it changed for later
    // tests.
    qputenv("PATH", savedPath);
    QCOMPARE(result, 0);

    const QString argsFile = bin.path() + "/args";
    // The wait covers a RunElevated that returns before the script has written its file.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(argsFile), 30000);
    QList<QByteArray> recorded = ReadFile(argsFile).split('\0');
    // The final NUL leaves an empty last piece, which is removed; the empty argument inside the
    // list stays as an empty piece.
    QCOMPARE(recorded.takeLast(), QByteArray()); // after the last terminator
    QStringList got;
    for (const QByteArray &argument : recorded)
        got << QString::fromUtf8(argument);
    QCOMPARE(got, QStringList(program) + arguments);
}

void TestProcessControl::runElevatedWithoutPkexec()
{
    QTemporaryDir emptyBin;
    const QByteArray savedPath = qgetenv("PATH");
    // PATH holds only an empty directory, so pkexec cannot be found and the start fails with
    // ENOENT.
    qputenv("PATH", QFile::encodeName(emptyBin.path()));
    CStderrCapture err(TempPath("stderr"));
    const int result = RunElevated(QStringLiteral("/usr/bin/true"), {"--a", "b"});
    qputenv("PATH", savedPath);
    QCOMPARE(result, RC_ELEVATION_FAILED);
    QCOMPARE(err.Text(), "ShellExecuteW(runas /usr/bin/true --a b) failed. ErrorCode = "
                 + QByteArray::number(ENOENT) + ".\n");
}

void TestProcessControl::passwordWithoutTerminal()
{
    // Standard input is a pipe that never delivers anything: reading from it
    // would hang the child, so its ending shows it did not read.
    QProcess *child = StartChild({kReadPassword});
    QVERIFY(child->waitForFinished(30000));
    QCOMPARE(child->exitCode(), 0);
    // The prompt is printed without a line break when there is no terminal.
    QCOMPARE(child->readAllStandardOutput(), QByteArray("Password:RESULT:ffff\n"));
}

void TestProcessControl::passwordFromTerminalWithoutEcho()
{
    // O_NOCTTY on both ends keeps the pseudo-terminal from becoming this test's controlling
    // terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString slavePath = QFile::decodeName(ptsname(master));
    const int slave = open(QFile::encodeName(slavePath).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(slave >= 0);
    struct termios mode;
    QCOMPARE(tcgetattr(slave, &mode), 0);
    // A new terminal starts with echo on, so seeing it off later proves the child turned it off.
    QVERIFY(mode.c_lflag & ECHO);

    auto *child = new QProcess;
    m_lstChildren << child;
    // The child's standard input is the terminal's slave side, opened by name.
    child->setStandardInputFile(slavePath);
    child->start(QCoreApplication::applicationFilePath(), {kReadPassword});
    QVERIFY(child->waitForStarted(30000));

    // Type only once echo is off, as a user would after the prompt.
    QTRY_VERIFY_WITH_TIMEOUT(tcgetattr(slave, &mode) == 0 && !(mode.c_lflag & ECHO), 30000);
    // Each byte comes back as one unit: "s" as 73, the byte 0xe4 as e4 and the space as 20. The
    // newline ends the input and is not part of the result.
    const QByteArray typed("s3cr\xe4t pass\n");
    QCOMPARE(write(master, typed.constData(), static_cast<size_t>(typed.size())),
             ssize_t(typed.size()));
    QVERIFY(child->waitForFinished(30000));
    // On a terminal the prompt is followed by a line break, since the typed newline was not
    // echoed.
    QCOMPARE(child->readAllStandardOutput(),
             QByteArray("Password:\nRESULT:73,33,63,72,e4,74,20,70,61,73,73\n"));

    // Nothing came back on the terminal, and its echo is on again.
    char echoed[256];
    // Non-blocking, so an empty master returns at once instead of hanging the test; any bytes read
    // are shown in the failure message.
    fcntl(master, F_SETFL, O_NONBLOCK);
    const ssize_t got = read(master, echoed, sizeof echoed);
    QVERIFY2(got <= 0, QByteArray(echoed, static_cast<int>(qMax<ssize_t>(got, 0))).constData());
    QCOMPARE(tcgetattr(slave, &mode), 0);
    // The child turned echo back on before it exited.
    QVERIFY(mode.c_lflag & ECHO);
    close(slave);
    close(master);
}

// The favoured thread is raised by a step from where it stands, not to a
// fixed priority: a run started low on purpose stays below the common one.
// Only the calling thread changes.
void TestProcessControl::favouredThreadIsRaisedRelatively_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // Each row raises the nice value by 5; "near the top" stops at -20, the lowest nice value.
    QTest::newRow("common") << 0 << -5;
    QTest::newRow("started low") << 10 << 5;
    QTest::newRow("near the top") << -18 << -20;
}

void TestProcessControl::favouredThreadIsRaisedRelatively()
{
    QFETCH(int, before);
    QFETCH(int, after);
    // Lowering a nice value below where it stands needs root.
    if (geteuid() != 0)
        QSKIP("raising a priority needs root");

    // On Linux the nice value of a single thread is set and read through its thread id, so the
    // main thread's value is kept to check it does not change.
    const int mine = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    bool raised = false;
    // 99 is outside the nice range, so a worker that fails setpriority and returns early leaves
    // values that fail both checks below.
    int seen = 99;
    std::thread worker([&] {
        const id_t self = static_cast<id_t>(syscall(SYS_gettid));
        if (setpriority(PRIO_PROCESS, self, before) != 0)
            return;
        raised = FavourCurrentThread();
        seen = getpriority(PRIO_PROCESS, self);
    });
    worker.join();
    QVERIFY(raised);
    QCOMPARE(seen, after);
    QCOMPARE(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), mine);
}

int main(int argc, char **argv)
{
    // Child modes are handled before any QCoreApplication or test object is made, so a child copy
    // never runs the tests.
    if (argc > 1) {
        const int childResult = RunChildMode(argc, argv);
        if (childResult >= 0)
            return childResult;
    }
    QCoreApplication app(argc, argv);
    TestProcessControl test;
    // Arguments no child mode claimed are passed on to QTest.
    return QTest::qExec(&test, argc, argv);
}

#include "test_processcontrol.moc"
