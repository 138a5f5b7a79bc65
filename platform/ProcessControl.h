#pragma once
// Other processes and the user's rights: single-instance guard, background
// pid file, administrator test, elevated start, console password prompt.
#include <QString>

class CProcessLock {
public:
    CProcessLock();
    ~CProcessLock();
    // Takes the guard; with attach, a guard held by a predecessor that is going
    // away is waited for (bounded) instead of being reported as running.
    void Open(bool attach);
    bool IsAlreadyRunning() const { return m_bAlreadyRunning; }
    const QString &Name() const { return m_qsName; }

private:
    QString m_qsName;
    bool m_bAlreadyRunning = false;
    bool m_bAttach = false;
    int m_nFd = -1;
};

QString GetBackgroundPidFilePath();
bool WriteBackgroundPidFile(const QString &path);
bool StopBackgroundDownload(const QString &path);
bool IsUserAdmin();
// 0 when handed to pkexec, RC_ELEVATION_FAILED otherwise. Not waited for.
int RunElevated(const QString &program, const QStringList &arguments);
// "Password:" then one line with echo off; U+FFFF at once without a terminal.
QString ReadConsolePassword();
