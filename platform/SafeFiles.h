#pragma once
// Files in folders that other users may be able to write (the shared temp
// folder, a download folder). The program runs as root, so nothing here
// follows a symbolic link at the last component of a path, blocks on a FIFO
// planted under a name, or accepts anything but a regular file. Every
// descriptor returned is a plain blocking descriptor of a regular file,
// close-on-exec unless asked otherwise; failures return -1 with errno set
// (ELOOP: a link stands there, EINVAL: not a regular file).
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

enum class Kind { Missing, Regular, Link, Directory, Other };
// What stands at path, without following a link.
Kind KindAt(const QString &path);

} // namespace SafeFiles
