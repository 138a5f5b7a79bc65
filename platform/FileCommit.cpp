/*
 * Two thin wrappers over the file's POSIX descriptor. Each turns a failed call into an errno,
 * written through an optional out-pointer, and a boolean result.
 */
#include "platform/FileCommit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool AllocateFileSize(QFileDevice &file, qint64 size, int *errorNumber)
{
    int error = 0;
    const int fd = file.handle();
    if (fd < 0 || size < 0) {
        error = EBADF;
    } else {
        // Reserve first, cut afterwards: a failed reservation leaves the old
        // content and length as they were.
        if (size > 0)
            error = posix_fallocate(fd, 0, static_cast<off_t>(size));
        // posix_fallocate returns its error instead of setting errno, while ftruncate sets errno.
        // With size 0 only the truncation runs, which empties the file.
        if (error == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0)
            error = errno;
    }
    if (errorNumber)
        *errorNumber = error;
    return error == 0;
}

bool CommitFileToDisk(QFileDevice &file, int *errorNumber, int *handle)
{
    const int fd = file.handle();
    if (handle)
        *handle = fd;
    int error = 0;
    if (fd < 0)
        error = EBADF;
    else if (fsync(fd) != 0)
        error = errno;
    if (errorNumber)
        *errorNumber = error;
    return error == 0;
}
