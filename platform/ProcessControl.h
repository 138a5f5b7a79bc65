#pragma once
// Other processes and the user's rights: single-instance guard, background
// pid file, administrator test, elevated start, console password prompt.
#include <QList>
#include <QString>
#include <QStringList>

// The private run directory holds the guard's lock file and the background
// pid file. Private means owned by the effective user and writable by no one
// else, so no other user can plant, open or hold what is in it.
struct RunDirPlace {
    QString path;
    bool create = false;    // made (mode 0700, one level) when missing
    bool exactMode = false; // a place of our own: mode exactly 0700
};
// Where the run directory may be, in order of preference: VORLUND_RUN_DIR
// when set; else for root /run/vld_updater (the same for every root run, so
// a foreground run finds the timer's background download); else
// $XDG_RUNTIME_DIR when it is an absolute path, then <tempDir>/vld_updater-<uid>.
QList<RunDirPlace> RunDirPlaces(unsigned euid, const QString &runDirVariable,
                                const QString &xdgRuntimeDir, const QString &tempDir);
// Makes the place when it is to be made, then verifies it (lstat: a link is
// refused). Empty when the place can serve, else why not, for a message.
QString PrepareRunDir(const RunDirPlace &place);
// The first place that can serve. When none can, says so in one line
// (standard error and log) and returns an empty string: the run then goes on
// without the guard and the pid file, since another user must not be able to
// stop it by taking the place first.
QString OpenRunDir(const QList<RunDirPlace> &places);
// OpenRunDir() of this process's environment and effective user; the result
// is kept for GetBackgroundPidFilePath().
QString OpenRunDir();

class CProcessLock {
public:
    CProcessLock();
    ~CProcessLock();
    CProcessLock(const CProcessLock &) = delete;
    CProcessLock &operator=(const CProcessLock &) = delete;
    // Takes the guard (an flock on <runDir>/.vld_updater.lock, dropped by
    // the kernel when this process ends); with attach, a guard held by a
    // predecessor that is going away is waited for (a few seconds) instead of
    // being reported as running. A guard that is still held then, or held
    // without attach, sets IsAlreadyRunning(). The lock file is a private
    // file (0600) of the user; anything else at its name is replaced. Other
    // failures leave the process without a guard.
    void Open(const QString &runDir, bool attach);
    bool IsAlreadyRunning() const { return m_bAlreadyRunning; }
    const QString &Name() const { return m_qsName; }

private:
    QString m_qsName;
    bool m_bAlreadyRunning = false;
    bool m_bAttach = false;
    int m_nFd = -1;
};

// <runDir>/.vld_updater_background_download.pid
QString GetBackgroundPidFilePath(const QString &runDir);
// The same in the run directory OpenRunDir() found for this process; empty
// before that or when it found none.
QString GetBackgroundPidFilePath();
// Records this process's id (decimal, no line end) in a fresh file of mode
// 0600; whatever stood at path before (a link itself, never its target) is
// removed first.
bool WriteBackgroundPidFile(const QString &path);
// Deletes the pid file (a link there is removed itself, never its target);
// a file that is already gone, or an empty path, is fine. A failure is
// reported as "<messagePrefix>Can not delete <path>".
void DeleteBackgroundPidFile(const QString &path, const char *messagePrefix = "");
// Ends the background download the pid file names (SIGTERM, SIGKILL after a
// grace period) and deletes the file. Only a background copy of this program
// is signalled. The file is stale, deleted and true returned, when it is not
// a small private regular file of the effective user (a link, a FIFO, another
// user's or an oversized file: no run of ours wrote it), or when the number
// it holds belongs to no process any more or to another one.
// False for an unreadable, empty or non-numeric file, or a process that
// could not be confirmed or terminated.
bool StopBackgroundDownload(const QString &path);
// The effective user is root.
bool IsUserAdmin();
// 0 when handed to pkexec, RC_ELEVATION_FAILED otherwise. Not waited for.
int RunElevated(const QString &program, const QStringList &arguments);
// "Password:" then one line with echo off; U+FFFF at once without a terminal.
QString ReadConsolePassword();
