#pragma once
// Helpers shared by the unit tests: whole files read and written, standard
// error caught in a file, private folders for the product, and the controller's
// event loop with the messages a run told the user.
#include "LogCapture.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

// The whole file; empty when it cannot be read.
inline QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Sends the product's log and configuration into "log" and "config" below dir.
inline void UseLogAndConfigDirsIn(const QTemporaryDir &dir)
{
    qputenv("VORLUND_LOG_DIR", QFile::encodeName(dir.filePath(QStringLiteral("log"))));
    qputenv("VORLUND_CONFIG_DIR", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
}

// Keeps a run of the controller out of the real system: HOME, the product's
// log and configuration, XDG_CONFIG_HOME and TMPDIR in folders below dir, and
// no proxy taken from the environment. False when a folder cannot be made.
inline bool UseSandboxDirsIn(const QTemporaryDir &dir)
{
    for (const char *name : {"home", "config", "xdg", "log", "tmp"})
        if (!QDir(dir.path()).mkpath(QLatin1String(name)))
            return false;
    UseLogAndConfigDirsIn(dir);
    qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("xdg"))));
    qputenv("TMPDIR", QFile::encodeName(dir.filePath(QStringLiteral("tmp"))));
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "auto_proxy"})
        qunsetenv(name);
    return true;
}

// Standard error of this process, redirected into a file while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        if (m_file.open()) {
            m_saved = dup(STDERR_FILENO);
            dup2(m_file.handle(), STDERR_FILENO);
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    QByteArray take()
    {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// Runs the application's event loop until the controller ends it (or a
// generous guard fires, which the caller sees as -99).
inline int RunEventLoop()
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    guard.start(20000);
    return QCoreApplication::exec();
}

// The messages the run told the user (level-0 lines of the updater), in order.
inline QStringList UserMessages(const LogCapture &capture)
{
    static const QRegularExpression line(QStringLiteral("^\\S+ \\S+ F /vld_up2date_ctl:\\d+:[0-9a-f]+/ (.*)$"));
    QStringList texts;
    for (const QByteArray &bytes : capture.lines()) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(bytes));
        if (match.hasMatch())
            texts.append(match.captured(1));
    }
    return texts;
}
