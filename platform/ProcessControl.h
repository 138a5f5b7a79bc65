#pragma once
// Other processes and the user's rights: single-instance guard, background
// pid file, administrator test, elevated start, console password prompt.
#include <QString>
#include <QStringList>

class CProcessLock {
public:
    CProcessLock();
    ~CProcessLock();
    CProcessLock(const CProcessLock &) = delete;
    CProcessLock &operator=(const CProcessLock &) = delete;
    // Takes the guard (an flock on <temp dir>/.vld_updater.lock, dropped by
    // the kernel when this process ends); with attach, a guard held by a
    // predecessor that is going away is waited for (a few seconds) instead of
    // being reported as running. A guard that is still held then, or held
    // without attach, sets IsAlreadyRunning(). Other failures leave the
    // process without a guard.
    void Open(bool attach);
    bool IsAlreadyRunning() const { return m_bAlreadyRunning; }
    const QString &Name() const { return m_qsName; }

private:
    QString m_qsName;
    bool m_bAlreadyRunning = false;
    bool m_bAttach = false;
    int m_nFd = -1;
};

// <temp dir>/.vld_updater_background_download.pid
QString GetBackgroundPidFilePath();
// Records this process's id (decimal, no line end; mode 0644). Never follows
// a symbolic link at path.
bool WriteBackgroundPidFile(const QString &path);
// Deletes the pid file (a link there is removed itself, never its target);
// a file that is already gone is fine. A failure is reported as
// "<messagePrefix>Can not delete <path>".
void DeleteBackgroundPidFile(const QString &path, const char *messagePrefix = "");
// Ends the background download the pid file names (SIGTERM, SIGKILL after a
// grace period) and deletes the file. Only a background copy of this program
// is signalled: a number whose process has ended, or that now belongs to
// another process, makes the file stale; it is deleted and true returned.
// False for an unreadable, empty or non-numeric file, or a process that
// could not be confirmed or terminated.
bool StopBackgroundDownload(const QString &path);
// The effective user is root.
bool IsUserAdmin();
// 0 when handed to pkexec, RC_ELEVATION_FAILED otherwise. Not waited for.
int RunElevated(const QString &program, const QStringList &arguments);
// "Password:" then one line with echo off; U+FFFF at once without a terminal.
QString ReadConsolePassword();
