// Other processes and the user's rights, on Linux.
//
// The single-instance guard is an flock() on a file in the private run
// directory: the kernel drops it with the last descriptor of its holder, so a
// crashed updater never leaves a stale guard behind. The directory and its
// files belong to the effective user alone; in a shared folder such as /tmp
// any local user could plant a pid file or hold the lock and so stop every
// run of root. The background pid file names a process by number only; a
// number can be reused by any process once its owner is gone, so before
// signalling we make sure through /proc that it is still a background copy
// of this very program.
#include "platform/ProcessControl.h"

#include "platform/Console.h"
#include "platform/ResultCodes.h"
#include "platform/SafeFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kLockName[] = "vld_updater";
const int kMaxLockNameLength = 127;
const char kLockFileName[] = "/.vld_updater.lock";
const char kPidFileName[] = "/.vld_updater_background_download.pid";
const char kRunDirVariable[] = "VORLUND_RUN_DIR";
const char kRootRunDir[] = "/run/vld_updater";
const char kTempRunDirPrefix[] = "/vld_updater-";
const mode_t kPrivateDirMode = 0700;
const mode_t kPrivateFileMode = 0600;

// A predecessor that was just terminated needs a moment to be gone.
const int kAttachWaitMs = 5000;
const int kPollIntervalMs = 50;
// A background download gets this long to end on SIGTERM before SIGKILL.
const int kTerminateGraceMs = 3000;
const int kKillWaitMs = 5000;
// A pid file is a handful of digits; anything longer is not a pid.
const qint64 kMaxPidFileSize = 64;

const char *const kBackgroundOptions[] = {"--background-download", "-bd"};

// Through syscall(): not every C library declares the wrappers (or declares
// them for C++).
int PidFdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidFdSendSignal(int pidFd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
}

void SleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Reads at most limit + 1 bytes, so an oversized file shows as such.
bool ReadUpTo(int fd, qint64 limit, QByteArray &out)
{
    char buffer[256];
    while (out.size() <= limit) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        out.append(buffer, static_cast<int>(got));
    }
    return true;
}

QByteArray ReadProcFile(pid_t pid, const char *entry, int &error)
{
    QByteArray content;
    const QString path = QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !ReadUpTo(fd, 1 << 20, content)) {
        error = errno;
        if (fd >= 0)
            close(fd);
        return QByteArray();
    }
    close(fd);
    error = 0;
    return content;
}

// A zombie has ended already: it holds no lock and no file any more.
bool IsZombieOrGone(pid_t pid)
{
    int error = 0;
    const QByteArray stat = ReadProcFile(pid, "stat", error);
    if (error != 0)
        return error == ENOENT || error == ESRCH;
    // "pid (comm) S ...": the command name may itself hold ')'.
    const int paren = stat.lastIndexOf(')');
    if (paren < 0 || paren + 2 >= stat.size())
        return false;
    const char state = stat.at(paren + 2);
    return state == 'Z' || state == 'X';
}

bool RunsInBackgroundMode(const QByteArray &cmdline)
{
    const QList<QByteArray> arguments = cmdline.split('\0');
    for (int i = 1; i < arguments.size(); ++i)
        for (const char *option : kBackgroundOptions)
            if (arguments.at(i) == option)
                return true;
    return false;
}

enum class Identity { BackgroundCopy, Unrelated, Gone, Unknown };

// Whether pid is a background download of the program this process runs.
// Unknown (with error) when /proc does not let us look, e.g. another user's
// process.
Identity IdentifyProcess(pid_t pid, int &error)
{
    error = 0;
    if (IsZombieOrGone(pid))
        return Identity::Gone;
    const QByteArray cmdline = ReadProcFile(pid, "cmdline", error);
    if (error != 0)
        return error == ENOENT || error == ESRCH ? Identity::Gone : Identity::Unknown;
    if (!RunsInBackgroundMode(cmdline))
        return Identity::Unrelated;

    struct stat self, other;
    if (stat("/proc/self/exe", &self) != 0) {
        error = errno;
        return Identity::Unknown;
    }
    const QByteArray exe = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
    if (stat(exe.constData(), &other) != 0) {
        error = errno;
        return error == ENOENT || error == ESRCH ? Identity::Gone : Identity::Unknown;
    }
    return self.st_dev == other.st_dev && self.st_ino == other.st_ino ? Identity::BackgroundCopy
                                                                      : Identity::Unrelated;
}

// One process, pinned by a pidfd where the kernel offers one: then the
// number cannot be handed to another process between our look through /proc
// and the signal. Without pidfds (old kernels, seccomp) plain kill() is used.
class CTargetProcess {
public:
    explicit CTargetProcess(pid_t pid) : m_nPid(pid)
    {
        m_nPidFd = PidFdOpen(pid);
        m_bGoneAtOpen = m_nPidFd < 0 && errno == ESRCH;
    }
    ~CTargetProcess()
    {
        if (m_nPidFd >= 0)
            close(m_nPidFd);
    }
    CTargetProcess(const CTargetProcess &) = delete;
    CTargetProcess &operator=(const CTargetProcess &) = delete;

    bool GoneAtOpen() const { return m_bGoneAtOpen; }
    // With a pidfd: whether the pinned process has ended, so that what /proc
    // showed under its number may have been another process.
    bool EndedSinceOpen() { return m_nPidFd >= 0 && WaitGone(0); }

    bool Signal(int signal)
    {
        if (m_nPidFd >= 0)
            return PidFdSendSignal(m_nPidFd, signal) == 0;
        return kill(m_nPid, signal) == 0;
    }

    bool WaitGone(int timeoutMs)
    {
        if (m_nPidFd >= 0) {
            struct pollfd ready = {m_nPidFd, POLLIN, 0};
            int result;
            do
                result = poll(&ready, 1, timeoutMs);
            while (result < 0 && errno == EINTR);
            return result > 0;
        }
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            if ((kill(m_nPid, 0) != 0 && errno == ESRCH) || IsZombieOrGone(m_nPid))
                return true;
            if (timer.elapsed() >= timeoutMs)
                return false;
            SleepMs(kPollIntervalMs);
        }
    }

private:
    pid_t m_nPid;
    int m_nPidFd = -1;
    bool m_bGoneAtOpen = false;
};

// SIGTERM, then SIGKILL after the grace period; true once the process is gone.
bool Terminate(CTargetProcess &process, pid_t pid)
{
    if (!process.Signal(SIGTERM)) {
        if (errno == ESRCH)
            return true;
        ReportError("Can not terminate process %d. Error = %u", pid, static_cast<unsigned>(errno));
        return false;
    }
    if (process.WaitGone(kTerminateGraceMs))
        return true;
    if (!process.Signal(SIGKILL) && errno != ESRCH) {
        ReportError("Can not terminate process %d. Error = %u", pid, static_cast<unsigned>(errno));
        return false;
    }
    if (process.WaitGone(kKillWaitMs))
        return true;
    ReportError("Can not terminate process %d. Error = %u", pid, static_cast<unsigned>(ETIMEDOUT));
    return false;
}

// Why the directory at path cannot be a private run directory, or empty
// when it can. lstat: a link there is refused, never followed.
QString RunDirProblem(const QString &path, bool exactMode)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (st.st_uid != geteuid())
        return QStringLiteral("it belongs to another user");
    const mode_t mode = st.st_mode & 07777;
    const QString octal = QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
    if (exactMode && mode != kPrivateDirMode)
        return QStringLiteral("its mode is %1, not 0700").arg(octal);
    // With an ACL the group bits are its mask, which caps every named entry.
    if (mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write to it (mode %1)").arg(octal);
    return QString();
}

// A read-only descriptor is enough to hold an flock, so the lock file must
// not even be readable by anyone else.
bool IsPrivateLockFile(int fd)
{
    struct stat st;
    return SafeFiles::IsPrivateFile(fd) && fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
}

// Opens the guard's lock file, creating it (0600) when missing. Anything else
// at the name (a link, a FIFO, a file of another user or one that others may
// open) is removed and replaced: no run of ours holds such a file, since ours
// are created private. -1 with errno otherwise (EISDIR: a directory there).
int OpenLockFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = SafeFiles::OpenRegular(path, O_RDONLY);
        if (fd >= 0 && IsPrivateLockFile(fd))
            return fd;
        if (fd >= 0) {
            close(fd);
        } else if (errno == ENOENT) {
            fd = open(name.constData(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kPrivateFileMode);
            if (fd >= 0) {
                fchmod(fd, kPrivateFileMode); // whatever the umask
                return fd;
            }
            if (errno != EEXIST)
                return -1;
            continue; // created by a run of ours meanwhile: open that one
        } else if (errno != ELOOP && errno != EINVAL && errno != EACCES) {
            return -1;
        }
        if (!SafeFiles::RemoveEntry(path))
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// The only kind of pid file a run of ours writes: a small regular file of
// the effective user, one link, writable by no one else.
bool IsOurPidFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxPidFileSize;
}

enum class PidFile { Read, Stale, Unreadable };

// Reads the pid file when it is one of ours; anything else there is Stale.
// lstat first, so a FIFO or device is never opened and another user's file
// never read. A directory stays Unreadable (errno EISDIR): only the user
// or root can have put it in the private run directory, and removing it is
// theirs to decide.
PidFile ReadPidFile(const QString &path, QByteArray &content)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return PidFile::Unreadable;
    if (S_ISDIR(st.st_mode))
        return PidFile::Unreadable;
    if (!IsOurPidFile(st))
        return PidFile::Stale;
    const int fd = SafeFiles::OpenRegular(path, O_RDONLY);
    if (fd < 0)
        return errno == ELOOP || errno == EINVAL ? PidFile::Stale : PidFile::Unreadable;
    // Checked again on the descriptor: the name may have changed hands.
    const bool ours = fstat(fd, &st) == 0 && IsOurPidFile(st);
    const bool read = ours && ReadUpTo(fd, kMaxPidFileSize, content);
    close(fd);
    if (!ours)
        return PidFile::Stale;
    return read ? PidFile::Read : PidFile::Unreadable;
}

// What OpenRunDir() found for this process; set once, before other threads.
QString &ProcessRunDir()
{
    static QString dir;
    return dir;
}

enum class LockResult { Taken, Busy, Failed };

LockResult TryLock(int fd)
{
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return LockResult::Taken;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

// TryLock, retried for up to waitMs while the lock is busy.
LockResult LockWaiting(int fd, int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    LockResult result = TryLock(fd);
    while (result == LockResult::Busy && timer.elapsed() < waitMs) {
        SleepMs(kPollIntervalMs);
        result = TryLock(fd);
    }
    return result;
}

bool NamesOpenFile(const QString &path, int fd)
{
    struct stat byName, byFd;
    return lstat(QFile::encodeName(path).constData(), &byName) == 0 && fstat(fd, &byFd) == 0
        && byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

} // namespace

QList<RunDirPlace> RunDirPlaces(unsigned euid, const QString &runDirVariable,
                                const QString &xdgRuntimeDir, const QString &tempDir)
{
    if (!runDirVariable.isEmpty())
        return {{runDirVariable, true, false}};
    if (euid == 0)
        return {{QLatin1String(kRootRunDir), true, true}};
    QList<RunDirPlace> places;
    // The session's directory is made by the login manager, never by us; the
    // XDG rules call a relative path there invalid.
    if (xdgRuntimeDir.startsWith(QLatin1Char('/')))
        places.append({xdgRuntimeDir, false, false});
    places.append({tempDir + QLatin1String(kTempRunDirPrefix) + QString::number(euid), true, true});
    return places;
}

QString PrepareRunDir(const RunDirPlace &place)
{
    const QByteArray name = QFile::encodeName(place.path);
    if (place.create && mkdir(name.constData(), kPrivateDirMode) == 0) {
        // The umask may have taken bits away. Through a descriptor, so a
        // link put in place of the new directory is not followed.
        const int fd = open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fchmod(fd, kPrivateDirMode);
            close(fd);
        }
    }
    return RunDirProblem(place.path, place.exactMode);
}

QString OpenRunDir(const QList<RunDirPlace> &places)
{
    QString problem;
    for (const RunDirPlace &place : places) {
        problem = PrepareRunDir(place);
        if (problem.isEmpty())
            return place.path;
    }
    if (!places.isEmpty())
        ReportError("Can not use run directory %s: %s; this run has no instance guard and no "
                    "background pid file.",
                    qUtf8Printable(places.last().path), qUtf8Printable(problem));
    return QString();
}

QString OpenRunDir()
{
    ProcessRunDir() = OpenRunDir(RunDirPlaces(geteuid(), qEnvironmentVariable(kRunDirVariable),
                                              qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                              QDir::tempPath()));
    return ProcessRunDir();
}

CProcessLock::CProcessLock() : m_qsName(QLatin1String(kLockName)) {}

CProcessLock::~CProcessLock()
{
    if (m_nFd < 0)
        return;
    if (!m_bAlreadyRunning && flock(m_nFd, LOCK_UN) != 0)
        ReportError("ReleaseSemaphore() failed. Err = %d", errno);
    close(m_nFd);
}

void CProcessLock::Open(const QString &runDir, bool attach)
{
    m_bAttach = attach;
    if (m_nFd >= 0)
        return;
    m_qsName.truncate(kMaxLockNameLength);

    const QString path = runDir + QLatin1String(kLockFileName);
    const int attempts = 4;
    int fd = -1;
    LockResult result = LockResult::Failed;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        fd = OpenLockFile(path);
        if (fd < 0) {
            ReportError("OpenSemaphore() failed. Err = %d", errno);
            return;
        }
        // With attach the holder was told to end: the kernel frees its lock
        // when it has.
        result = LockWaiting(fd, attach ? kAttachWaitMs : 0);
        // A run of ours that replaced a foreign file at the name may have
        // removed the file just locked: such a lock keeps no one out.
        if (result != LockResult::Taken || attempt == attempts || NamesOpenFile(path, fd))
            break;
        close(fd);
    }

    switch (result) {
    case LockResult::Taken:
        m_nFd = fd;
        return;
    case LockResult::Busy:
        ReportError("A process %s is launched.", qUtf8Printable(m_qsName));
        m_bAlreadyRunning = true;
        break;
    case LockResult::Failed:
        ReportError("CreateSemaphore() failed. Err = %d", errno);
        break;
    }
    close(fd);
}

QString GetBackgroundPidFilePath(const QString &runDir)
{
    return runDir + QLatin1String(kPidFileName);
}

QString GetBackgroundPidFilePath()
{
    const QString &runDir = ProcessRunDir();
    return runDir.isEmpty() ? QString() : GetBackgroundPidFilePath(runDir);
}

bool WriteBackgroundPidFile(const QString &path)
{
    const int fd = SafeFiles::CreateFresh(path, kPrivateFileMode);
    if (fd < 0) {
        ReportError("Can not open %s", qUtf8Printable(path));
        return false;
    }
    const QByteArray pid = QByteArray::number(static_cast<qint64>(getpid()));
    qint64 done = 0;
    const bool written = SafeFiles::WriteAllAt(fd, pid.constData(), pid.size(), 0, &done);
    if (close(fd) != 0 || !written) {
        ReportError("Can not write into %s", qUtf8Printable(path));
        return false;
    }
    return true;
}

void DeleteBackgroundPidFile(const QString &path, const char *messagePrefix)
{
    if (path.isEmpty())
        return; // no run directory, so no pid file either
    if (unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        ReportError("%sCan not delete %s", messagePrefix, qUtf8Printable(path));
}

bool StopBackgroundDownload(const QString &path)
{
    QByteArray content;
    switch (ReadPidFile(path, content)) {
    case PidFile::Unreadable:
        ReportError("Can not open file %s", qUtf8Printable(path));
        return false;
    case PidFile::Stale:
        ReportError("%s is not a pid file of this user; it is stale.", qUtf8Printable(path));
        DeleteBackgroundPidFile(path);
        return true;
    case PidFile::Read:
        break;
    }
    if (content.isEmpty()) {
        ReportError("%s file is empty!", qUtf8Printable(path));
        return false;
    }

    bool isNumber = false;
    int pid = content.size() <= kMaxPidFileSize ? content.toInt(&isNumber) : 0;
    if (!isNumber)
        pid = 0;
    ReportError("Kill( %d )", pid);
    // 0 and negative numbers address process groups, never one process.
    if (pid <= 0) {
        ReportError("Can not open process %d. Error = %u", pid, static_cast<unsigned>(EINVAL));
        return false;
    }

    CTargetProcess process(pid);
    int error = 0;
    Identity identity = process.GoneAtOpen() ? Identity::Gone : IdentifyProcess(pid, error);
    if (identity != Identity::Gone && process.EndedSinceOpen())
        identity = Identity::Gone;
    switch (identity) {
    case Identity::Gone:
        // The background run died without cleaning up: its pid file is stale.
        ReportError("Can not open process %d. Error = %u", pid, static_cast<unsigned>(ESRCH));
        DeleteBackgroundPidFile(path);
        return true;
    case Identity::Unrelated:
        // The number has been reused by another process: leave that alone.
        ReportError("Process %d is not a background download of this program; %s is stale.",
                    pid, qUtf8Printable(path));
        DeleteBackgroundPidFile(path);
        return true;
    case Identity::Unknown:
        ReportError("Can not open process %d. Error = %u", pid, static_cast<unsigned>(error));
        return false;
    case Identity::BackgroundCopy:
        break;
    }

    const bool terminated = Terminate(process, pid);
    DeleteBackgroundPidFile(path);
    return terminated;
}

// Root stands for the Administrators group.
bool IsUserAdmin()
{
    return geteuid() == 0;
}

int RunElevated(const QString &program, const QStringList &arguments)
{
    int error = ENOENT;
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (!pkexec.isEmpty()) {
        // An argument vector all the way: nothing here passes through a shell.
        QProcess process;
        process.setProgram(pkexec);
        process.setArguments(QStringList(program) + arguments);
        errno = 0;
        if (process.startDetached())
            return RC_OK;
        error = errno != 0 ? errno : ENOEXEC;
    }
    ReportError("ShellExecuteW(runas %s %s) failed. ErrorCode = %d.", qUtf8Printable(program),
                qUtf8Printable(arguments.join(QLatin1Char(' '))), error);
    return RC_ELEVATION_FAILED;
}

QString ReadConsolePassword()
{
    fputs("Password:", stdout);
    fflush(stdout);

    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return QString(QChar(0xFFFF));
    struct termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW: what the user typed ahead stays in the input.
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);

    // Byte by byte, so nothing after the line end is taken from stdin.
    QByteArray line;
    for (;;) {
        char c;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        line.append(c);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    fputs("\n", stdout);
    fflush(stdout);

    if (line.endsWith('\r'))
        line.chop(1);
    // Latin-1 keeps every byte as typed; the Basic scheme sends it back as such.
    const QString password = QString::fromLatin1(line);
    line.fill('\0');
    return password;
}
