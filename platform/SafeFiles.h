#pragma once
// Files in folders that other users may be able to write (the shared temp
// folder, a download folder). The program runs as root, so nothing here
// follows a symbolic link at the last component of a path, blocks on a FIFO
// planted under a name, or accepts anything but a regular file. Every
// descriptor returned is a plain blocking descriptor of a regular file,
// close-on-exec unless asked otherwise; failures return -1 with errno set
// (ELOOP: a link stands there, EINVAL: not a regular file).
#include <QFile>
#include <QString>

namespace SafeFiles {

enum OpenFlags {
    NoFlags = 0,
    FollowLink = 1,   // the path may end in a link (a file named by the user)
    KeepOnExec = 2,   // the descriptor survives exec (an installer run by its descriptor)
};

// Opens an existing regular file. access is O_RDONLY, O_WRONLY or O_RDWR,
// optionally with O_APPEND.
int OpenRegular(const QString &path, int access, int flags = NoFlags);

// Creates a new regular file with mode (the umask does not apply). Whatever
// stands at the name first (an old copy, a planted link, a FIFO) is removed,
// a link itself and never its target; a directory there is an error. The
// new file is created exclusively, so the write can only land in a file of
// our own.
int CreateFresh(const QString &path, unsigned mode);

// The open file is a regular file of the running user alone: owned by the
// effective user, one link (no hard link to a file elsewhere), writable by
// no one else (no group or other write bit; with an ACL the group bits are
// its mask, which caps every named entry).
bool IsPrivateFile(int fd);

// Removes the directory entry at path unless it is a directory: a link goes
// itself, never its target. True when nothing stands there any more.
bool RemoveEntry(const QString &path);

// A QFile that keeps its name when it is opened through a descriptor (a
// plain QFile then forgets it), so QFileInfo and messages still see the
// path. remove() closes it and removes the entry at its name, a link itself.
class NamedFile : public QFile {
public:
    explicit NamedFile(const QString &path) : QFile(path), m_path(path) {}
    QString fileName() const override { return m_path; }
    bool remove();

private:
    QString m_path;
};

// The same for the layers above, on a QFile (best a NamedFile) that names
// the path: the file is opened in place through the safe descriptor. False
// with errno set.
// Writing files are opened unbuffered: callers write in large blocks.
enum class Access { Read, Append, ReadAppend };
bool OpenRegular(QFile &file, Access access, int flags = NoFlags);
bool CreateFresh(QFile &file, unsigned mode);
// Creates the file only when nothing stands at its name (EEXIST otherwise):
// a file a rival has just created is never removed.
bool CreateNew(QFile &file, unsigned mode);
bool IsPrivateFile(const QFileDevice &file);
// The path through which a started program reads the open file: with
// KeepOnExec the descriptor survives exec, so the program that runs is the
// file that was checked, whatever is renamed onto its name meanwhile.
QString DescriptorPath(const QFileDevice &file);
// Gives the file's owner the execute permission through the descriptor.
bool AddOwnerExecute(QFileDevice &file);
// Sets the open file's mode through its descriptor.
bool SetMode(QFileDevice &file, unsigned mode);

// One writer at a time: an exclusive advisory lock on the open file, held
// until it is closed. Busy when another process holds it.
enum class LockResult { Taken, Busy, Failed };
LockResult LockExclusive(const QFileDevice &file);
// Starts writing the given stretch of the open file back to the disk without
// waiting for it, so that a later fsync finds little left to do.
void StartWriteBack(const QFileDevice &file, qint64 offset, qint64 length);
// Writes to the open file bypass the page cache (on) or go through it (off).
// False where the file system does not allow direct writes. Direct writes
// need addresses, lengths and file offsets aligned to kDirectWriteAlignment.
bool SetDirectWrites(const QFileDevice &file, bool on);
const qint64 kDirectWriteAlignment = 4096;
// Writes size bytes into the open file at offset, going on after short
// writes and interruptions; safe from any thread, as it neither uses nor
// moves the file's position. False with errno set when it stops early;
// *written receives what did reach the file.
bool WriteAllAt(int fd, const char *data, qint64 size, qint64 offset, qint64 *written);
bool WriteAllAt(const QFileDevice &file, const char *data, qint64 size, qint64 offset, qint64 *written);
// Waits until the open file's data is on the disk (fdatasync). False with
// errno set.
bool SyncData(const QFileDevice &file);
// The open file is still the one at path (same device and inode, and path is
// no link): nobody has renamed another file onto its name.
bool IsAt(const QFileDevice &file, const QString &path);

enum class Kind { Missing, Regular, Link, Directory, Other };
// What stands at path, without following a link.
Kind KindAt(const QString &path);

// A folder opened so that no other user can redirect it: a folder that the
// program writes into (or runs a file from) must be reached only through
// entries that nobody but root or the running user can change. Otherwise a
// user who owns a folder on the way (say, the parent of -p) could swap the
// folder for a link to any folder, and root would write, replace and delete
// files there. The folder itself may be writable by others (a shared
// download folder, one of another user): what stands in it is checked name
// by name, every name is opened relative to this folder without following a
// link, and a file is trusted only through its open descriptor (a committed
// file is looked at again after its rename), so the folder cannot be
// swapped after it was checked, nor a file under us.
class Folder {
public:
    enum class Problem {
        None,
        Missing,      // a part of the path does not exist
        NotAFolder,   // a part of the path is no folder
        Changeable,   // an entry on the way can be changed by another user
        TooManyLinks, // symbolic links that do not end
        Unreadable    // the folder cannot be opened (errno)
    };

    Folder() = default;
    ~Folder();
    Folder(Folder &&other) noexcept;
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // Walks path from the root (a relative path from the current folder),
    // entry by entry, following symbolic links only where they lie in
    // folders that nobody but root or the running user can change. An entry
    // is safe when its folder belongs to root or the running user and is
    // writable by nobody else, or, in a sticky folder (the temp folder),
    // when the entry itself belongs to root or the running user. On failure
    // the folder is not open; problem tells why and where the path of the
    // entry at fault.
    static Folder Open(const QString &path, Problem *problem = nullptr, QString *where = nullptr);

    bool IsOpen() const { return m_nFd >= 0; }
    const QString &Path() const { return m_qsPath; }
    // name in this folder, for messages and names of files.
    QString PathOf(const QString &name) const;

    Kind KindOf(const QString &name) const;
    bool OpenRegular(QFile &file, const QString &name, Access access, int flags = NoFlags) const;
    bool CreateFresh(QFile &file, const QString &name, unsigned mode) const;
    bool CreateNew(QFile &file, const QString &name, unsigned mode) const;
    bool Remove(const QString &name) const;
    // The open file is still the entry name of this folder.
    bool IsAt(const QFileDevice &file, const QString &name) const;
    // Renames within the folder over an existing entry, then makes the
    // rename durable (fsync of the folder).
    bool Rename(const QString &from, const QString &to) const;

private:
    int m_nFd = -1;
    QString m_qsPath;
};

} // namespace SafeFiles
