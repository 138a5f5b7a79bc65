#include "platform/SafeFiles.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SafeFiles {
namespace {

QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

// O_NONBLOCK only for the open itself: a FIFO then answers at once (or with
// ENXIO) instead of waiting for a peer. The regular file we keep works
// blocking, as every other file does.
int Checked(int fd)
{
    if (fd < 0)
        return -1;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error == 0)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

int BaseFlags(int flags)
{
    int base = O_NONBLOCK | O_NOCTTY;
    if (!(flags & FollowLink))
        base |= O_NOFOLLOW;
    if (!(flags & KeepOnExec))
        base |= O_CLOEXEC;
    return base;
}

} // namespace

int OpenRegular(const QString &path, int access, int flags)
{
    const int fd = open(Native(path).constData(), access | BaseFlags(flags));
    // Opening a FIFO for writing without a reader fails with ENXIO: it is
    // refused like any other file that is not a regular one.
    if (fd < 0 && errno == ENXIO)
        errno = EINVAL;
    return Checked(fd);
}

int CreateFresh(const QString &path, unsigned mode)
{
    const QByteArray name = Native(path);
    // A rival that puts something back between our unlink and our create
    // only makes the exclusive create fail; a few rounds settle a race with
    // an honest second writer, not with an attacker, who just gets an error.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!RemoveEntry(path))
            return -1;
        const int fd = open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | BaseFlags(NoFlags),
                            static_cast<mode_t>(mode));
        if (fd >= 0) {
            fchmod(fd, static_cast<mode_t>(mode));
            return Checked(fd);
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

bool IsPrivateFile(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool Adopt(QFile &file, int fd, QIODevice::OpenMode mode)
{
    if (fd < 0)
        return false;
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    close(fd);
    errno = EBADF;
    return false;
}

} // namespace

const QIODevice::OpenMode kWriteMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;

bool OpenRegular(QFile &file, Access access, int flags)
{
    switch (access) {
    case Access::Read:
        return Adopt(file, OpenRegular(file.fileName(), O_RDONLY, flags), QIODevice::ReadOnly);
    case Access::Append:
        return Adopt(file, OpenRegular(file.fileName(), O_WRONLY | O_APPEND, flags), kWriteMode);
    case Access::ReadAppend:
        return Adopt(file, OpenRegular(file.fileName(), O_RDWR | O_APPEND, flags), kWriteMode | QIODevice::ReadOnly);
    }
    return false;
}

bool CreateFresh(QFile &file, unsigned mode)
{
    return Adopt(file, CreateFresh(file.fileName(), mode), kWriteMode);
}

bool CreateNew(QFile &file, unsigned mode)
{
    const int fd = open(Native(file.fileName()).constData(), O_RDWR | O_CREAT | O_EXCL | BaseFlags(NoFlags),
                        static_cast<mode_t>(mode));
    if (fd >= 0)
        fchmod(fd, static_cast<mode_t>(mode));
    return Adopt(file, Checked(fd), kWriteMode | QIODevice::ReadOnly);
}

bool IsPrivateFile(const QFileDevice &file)
{
    return file.handle() >= 0 && IsPrivateFile(file.handle());
}

QString DescriptorPath(const QFileDevice &file)
{
    return QStringLiteral("/proc/self/fd/%1").arg(file.handle());
}

bool AddOwnerExecute(QFileDevice &file)
{
    struct stat st;
    const int fd = file.handle();
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    return (st.st_mode & S_IXUSR) || fchmod(fd, (st.st_mode & 07777) | S_IXUSR) == 0;
}

LockResult LockExclusive(const QFileDevice &file)
{
    int result;
    do
        result = flock(file.handle(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return LockResult::Taken;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

void StartWriteBack(const QFileDevice &file, qint64 offset, qint64 length)
{
    if (file.handle() >= 0 && length > 0)
        sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE);
}

bool IsAt(const QFileDevice &file, const QString &path)
{
    struct stat open, named;
    return file.handle() >= 0 && fstat(file.handle(), &open) == 0 && lstat(Native(path).constData(), &named) == 0
        && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool NamedFile::remove()
{
    close();
    return RemoveEntry(m_path);
}

bool RemoveEntry(const QString &path)
{
    const QByteArray name = Native(path);
    if (unlink(name.constData()) == 0 || errno == ENOENT)
        return true;
    const int error = errno;
    struct stat st;
    if (lstat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        errno = EISDIR;
    else
        errno = error;
    return false;
}

Kind KindAt(const QString &path)
{
    struct stat st;
    if (lstat(Native(path).constData(), &st) != 0)
        return Kind::Missing;
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    if (S_ISREG(st.st_mode))
        return Kind::Regular;
    if (S_ISDIR(st.st_mode))
        return Kind::Directory;
    return Kind::Other;
}

} // namespace SafeFiles
