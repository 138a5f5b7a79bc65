/*
 * Opens, creates and removes files and folders through descriptors, so that what the program
 * checks is what it then uses. Opens of regular files refuse links at the final name (unless
 * FollowLink), FIFOs, devices and folders, and fresh files are made exclusively after removing
 * whatever stood at the name. The *At primitives take a folder descriptor or AT_FDCWD, so the path
 * functions and Folder's methods run the same code. Adopt hands each checked descriptor to a
 * QFile, which then owns it. Folder::Open walks a path entry by entry and refuses entries another
 * user could change.
 */
#include "platform/SafeFiles.h"

#include <QFile>

#include <QStringList>

#include <cerrno>
#include <climits>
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
    // A failed open passes through unchanged, keeping its errno.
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
    // close() may overwrite errno, so the saved reason is put back afterwards: EISDIR for a
    // folder, EINVAL for a FIFO, device or socket.
    close(fd);
    errno = error;
    return -1;
}

int BaseFlags(int flags)
{
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal; O_NOFOLLOW makes a
    // link at the final name fail instead of being followed.
    int base = O_NONBLOCK | O_NOCTTY;
    if (!(flags & FollowLink))
        base |= O_NOFOLLOW;
    if (!(flags & KeepOnExec))
        base |= O_CLOEXEC;
    return base;
}


// The primitives, on a name in a folder (AT_FDCWD: a path).

int OpenRegularAt(int dir, const QByteArray &name, int access, int flags)
{
    const int fd = openat(dir, name.constData(), access | BaseFlags(flags));
    // Opening a FIFO for writing without a reader fails with ENXIO: it is
    // refused like any other file that is not a regular one.
    if (fd < 0 && errno == ENXIO)
        errno = EINVAL;
    return Checked(fd);
}

// A folder at the name is an error (EISDIR): it is no file of ours to take.
bool RemoveEntryAt(int dir, const QByteArray &name)
{
    // unlinkat with flag 0 removes a link itself, never its target; a name already gone counts as
    // removed.
    if (unlinkat(dir, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    const int error = errno;
    struct stat st;
    // fstatat may change errno, so the unlink error is restored unless the name is a folder.
    errno = fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) ? EISDIR : error;
    return false;
}

int CreateNewAt(int dir, const QByteArray &name, int access, unsigned mode)
{
    // O_EXCL fails with EEXIST when anything, even a dangling link, is at the name.
    const int fd = openat(dir, name.constData(), access | O_CREAT | O_EXCL | BaseFlags(NoFlags),
                          static_cast<mode_t>(mode));
    if (fd >= 0)
        fchmod(fd, static_cast<mode_t>(mode));
    return Checked(fd);
}

int CreateFreshAt(int dir, const QByteArray &name, unsigned mode)
{
    // A rival that puts something back between our unlink and our create
    // only makes the exclusive create fail; a few rounds settle a race with
    // an honest second writer, not with an attacker, who just gets an error.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Each round removes the entry and tries an exclusive create; only EEXIST earns another
        // round, any other error returns at once.
        if (!RemoveEntryAt(dir, name))
            return -1;
        const int fd = CreateNewAt(dir, name, O_WRONLY, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

Kind KindOf(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    if (S_ISREG(st.st_mode))
        return Kind::Regular;
    if (S_ISDIR(st.st_mode))
        return Kind::Directory;
    // Sockets, FIFOs and devices all count as Other.
    return Kind::Other;
}

Kind KindAtIn(int dir, const QByteArray &name)
{
    struct stat st;
    // Any fstatat failure, not only ENOENT, reads as Missing.
    if (fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Missing;
    return KindOf(st);
}

bool SameInode(int fd, int dir, const QByteArray &name)
{
    struct stat open, named;
    // True only when the open file and the name (not followed) share device and inode, so a file
    // renamed or replaced since it was opened no longer matches; fd < 0 gives false.
    return fd >= 0 && fstat(fd, &open) == 0 && fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

} // namespace

int OpenRegular(const QString &path, int access, int flags)
{
    return OpenRegularAt(AT_FDCWD, Native(path), access, flags);
}

int CreateFresh(const QString &path, unsigned mode)
{
    return CreateFreshAt(AT_FDCWD, Native(path), mode);
}

bool IsPrivateFile(int fd)
{
    struct stat st;
    // One link only, so the file has no second name elsewhere; mode 0644 passes, 0664 fails.
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

bool Adopt(QFile &file, int fd, QIODevice::OpenMode mode)
{
    if (fd < 0)
        return false;
    // On success the QFile owns the descriptor and closes it; otherwise it is closed here so it
    // does not leak.
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    close(fd);
    errno = EBADF;
    return false;
}


// Unbuffered: QFile keeps no write buffer, each write goes to the descriptor directly.
const QIODevice::OpenMode kWriteMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;


bool OpenRegularIn(QFile &file, int dir, const QByteArray &name, Access access, int flags)
{
    switch (access) {
    case Access::Read:
        return Adopt(file, OpenRegularAt(dir, name, O_RDONLY, flags), QIODevice::ReadOnly);
    case Access::Append:
        return Adopt(file, OpenRegularAt(dir, name, O_WRONLY | O_APPEND, flags), kWriteMode);
    case Access::ReadAppend:
        return Adopt(file, OpenRegularAt(dir, name, O_RDWR | O_APPEND, flags), kWriteMode | QIODevice::ReadOnly);
    }
    return false;
}

} // namespace

bool OpenRegular(QFile &file, Access access, int flags)
{
    return OpenRegularIn(file, AT_FDCWD, Native(file.fileName()), access, flags);
}

bool CreateFresh(QFile &file, unsigned mode)
{
    return Adopt(file, CreateFresh(file.fileName(), mode), kWriteMode);
}

bool CreateNew(QFile &file, unsigned mode)
{
    // O_RDWR so the new file can also be read back through the QFile.
    return Adopt(file, CreateNewAt(AT_FDCWD, Native(file.fileName()), O_RDWR, mode), kWriteMode | QIODevice::ReadOnly);
}

bool IsPrivateFile(const QFileDevice &file)
{
    return file.handle() >= 0 && IsPrivateFile(file.handle());
}

QString DescriptorPath(const QFileDevice &file)
{
    // The /proc entry reaches the open file itself even after its name has changed; it needs
    // procfs mounted.
    return QStringLiteral("/proc/self/fd/%1").arg(file.handle());
}

bool AddOwnerExecute(QFileDevice &file)
{
    struct stat st;
    const int fd = file.handle();
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    // Permission and special bits are kept and only owner execute is added: 0600 becomes 0700; no
    // fchmod when the bit is already set.
    return (st.st_mode & S_IXUSR) || fchmod(fd, (st.st_mode & 07777) | S_IXUSR) == 0;
}

bool SetMode(QFileDevice &file, unsigned mode)
{
    return file.handle() >= 0 && fchmod(file.handle(), static_cast<mode_t>(mode)) == 0;
}

LockResult LockExclusive(const QFileDevice &file)
{
    int result;
    do
        result = flock(file.handle(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return LockResult::Taken;
    // EWOULDBLOCK means another open file description holds the lock.
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

void StartWriteBack(const QFileDevice &file, qint64 offset, qint64 length)
{
    if (file.handle() >= 0 && length > 0)
        sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE);
}

bool SetDirectWrites(const QFileDevice &file, bool on)
{
    const int fd = file.handle();
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0)
        return false;
    // Only O_DIRECT is toggled; every other status flag is kept.
    return fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// pwrite leaves the file offset alone. *written reports progress on failure too: 10000 bytes,
// first call takes 4096, second fails gives false with *written 4096.
bool WriteAllAt(int fd, const char *data, qint64 size, qint64 offset, qint64 *written)
{
    *written = 0;
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    while (*written < size) {
        const ssize_t n = pwrite(fd, data + *written, static_cast<size_t>(size - *written), offset + *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC; // a write that takes nothing: no room left
            return false;
        }
        *written += n;
    }
    return true;
}

bool WriteAllAt(const QFileDevice &file, const char *data, qint64 size, qint64 offset, qint64 *written)
{
    return WriteAllAt(file.handle(), data, size, offset, written);
}

bool SyncData(const QFileDevice &file)
{
    // fdatasync flushes the data and the metadata needed to read it back.
    return file.handle() >= 0 && fdatasync(file.handle()) == 0;
}

bool IsAt(const QFileDevice &file, const QString &path)
{
    return SameInode(file.handle(), AT_FDCWD, Native(path));
}

bool NamedFile::remove()
{
    // Closed first, then removed by its stored name.
    close();
    return RemoveEntry(m_path);
}

bool RemoveEntry(const QString &path)
{
    return RemoveEntryAt(AT_FDCWD, Native(path));
}

Kind KindAt(const QString &path)
{
    return KindAtIn(AT_FDCWD, Native(path));
}

// ---------------------------------------------------------------------------
// Folders

namespace {

// Symbolic links followed on one walk, as the kernel allows.
const int kMaxLinks = 40;

bool Trusted(uid_t owner)
{
    // Root or the effective user.
    return owner == 0 || owner == geteuid();
}

// Whether the entry (with its own status) of the open folder dir can be
// changed by another user than root and the running user.
bool Changeable(int dir, const struct stat &entry)
{
    struct stat folder;
    // A folder that cannot be examined, or is owned by another user, counts as changeable: its
    // owner could rename entries.
    if (fstat(dir, &folder) != 0 || !Trusted(folder.st_uid))
        return true;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return false;
    // Writable by others: only the sticky bit keeps them from renaming or
    // removing entries they do not own.
    return !(folder.st_mode & S_ISVTX) || !Trusted(entry.st_uid);
}

QStringList Components(const QString &path)
{
    // "a//b/" gives a, b; "." is dropped, ".." is kept for the walker.
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
}

} // namespace

Folder::~Folder()
{
    if (m_nFd >= 0)
        close(m_nFd);
}

Folder::Folder(Folder &&other) noexcept : m_nFd(other.m_nFd), m_qsPath(other.m_qsPath)
{
    // The source keeps -1 so only one object closes the descriptor.
    other.m_nFd = -1;
}

Folder &Folder::operator=(Folder &&other) noexcept
{
    if (this != &other) {
        if (m_nFd >= 0)
            close(m_nFd);
        m_nFd = other.m_nFd;
        m_qsPath = other.m_qsPath;
        other.m_nFd = -1;
    }
    return *this;
}

// Walks from "/" or "." with O_PATH descriptors, one entry at a time: each is examined without
// following, checked with Changeable, then opened with O_NOFOLLOW. Links are resolved by hand,
// their target's components put before the rest; on failure *where holds the path walked so far.
Folder Folder::Open(const QString &path, Problem *problem, QString *where)
{
    Problem dummyProblem;
    QString dummyWhere;
    // Missing out-parameters point at locals so the body can write them unconditionally.
    problem = problem ? problem : &dummyProblem;
    where = where ? where : &dummyWhere;
    *problem = Problem::None;
    where->clear();

    Folder result;
    if (path.isEmpty()) {
        *problem = Problem::Missing;
        return result;
    }
    int fd = open(path.startsWith(QLatin1Char('/')) ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    QString walked = path.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
    QStringList pending = Components(path);
    int links = 0;
    // Records the reason and walked path, closes the current descriptor and returns an empty
    // Folder.
    auto fail = [&](Problem why) {
        *problem = why;
        *where = walked;
        if (fd >= 0)
            close(fd);
        return Folder();
    };
    if (fd < 0)
        return fail(Problem::Unreadable);

    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        const QByteArray name = Native(part);
        const QString folderWalked = walked;
        // "/" + "usr" gives "/usr", "/usr" + "lib" gives "/usr/lib", "" + "a" gives "a".
        walked = walked.isEmpty() || walked.endsWith(QLatin1Char('/')) ? walked + part : walked + QLatin1Char('/') + part;
        if (part == QLatin1String("..")) {
            // A folder's ".." cannot be renamed; where it leads was reached
            // through checked entries.
            const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = up;
            if (fd < 0)
                return fail(Problem::Unreadable);
            continue;
        }
        struct stat entry;
        if (fstatat(fd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno == ENOENT ? Problem::Missing : Problem::Unreadable);
        if (Changeable(fd, entry))
            return fail(Problem::Changeable);
        if (S_ISLNK(entry.st_mode)) {
            if (++links > kMaxLinks)
                return fail(Problem::TooManyLinks);
            char target[PATH_MAX];
            const ssize_t length = readlinkat(fd, name.constData(), target, sizeof target - 1);
            if (length < 0)
                return fail(Problem::Unreadable);
            const QString text = QFile::decodeName(QByteArray(target, int(length)));
            // Messages name the entry at fault by where it really lies.
            walked = text.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : folderWalked;
            if (text.startsWith(QLatin1Char('/'))) {
                // An absolute target restarts the walk at the root.
                const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                close(fd);
                fd = root;
                if (fd < 0)
                    return fail(Problem::Unreadable);
            }
            pending = Components(text) + pending;
            continue;
        }
        if (!S_ISDIR(entry.st_mode))
            return fail(Problem::NotAFolder);
        // Should the entry be a link by now, O_NOFOLLOW with O_DIRECTORY makes the open fail
        // rather than follow it.
        const int next = openat(fd, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        if (fd < 0)
            return fail(Problem::Unreadable);
    }
    // A descriptor that can also be synced, opened from the pinned one.
    const int folder = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = -1;
    if (folder < 0)
        return fail(Problem::Unreadable);
    result.m_nFd = folder;
    // The caller's spelling is kept, so PathOf builds names from it.
    result.m_qsPath = path;
    return result;
}

QString Folder::PathOf(const QString &name) const
{
    // "/var/" and "/var" both give "/var/x" for "x".
    return m_qsPath.endsWith(QLatin1Char('/')) ? m_qsPath + name : m_qsPath + QLatin1Char('/') + name;
}

Kind Folder::KindOf(const QString &name) const
{
    return KindAtIn(m_nFd, Native(name));
}

bool Folder::OpenRegular(QFile &file, const QString &name, Access access, int flags) const
{
    return OpenRegularIn(file, m_nFd, Native(name), access, flags);
}

bool Folder::CreateFresh(QFile &file, const QString &name, unsigned mode) const
{
    return Adopt(file, CreateFreshAt(m_nFd, Native(name), mode), kWriteMode);
}

bool Folder::CreateNew(QFile &file, const QString &name, unsigned mode) const
{
    return Adopt(file, CreateNewAt(m_nFd, Native(name), O_RDWR, mode), kWriteMode | QIODevice::ReadOnly);
}

bool Folder::Remove(const QString &name) const
{
    return RemoveEntryAt(m_nFd, Native(name));
}

bool Folder::IsAt(const QFileDevice &file, const QString &name) const
{
    return SameInode(file.handle(), m_nFd, Native(name));
}

bool Folder::Rename(const QString &from, const QString &to) const
{
    if (renameat(m_nFd, Native(from).constData(), m_nFd, Native(to).constData()) != 0)
        return false;
    // Syncing the folder makes the rename durable; its result is ignored.
    fsync(m_nFd);
    return true;
}

} // namespace SafeFiles
