#pragma once
// Durable writing of an open file: reserving its blocks before overwriting it,
// and committing it to disk. Used by the XML model's save.
#include <QFileDevice>

// Brings the open file to exactly size bytes with every block allocated, so
// that writing the new content cannot run out of space half-way (a plain
// resize only makes a sparse file on Linux). On failure returns false with
// the errno in *errorNumber; the file's content is then unchanged.
bool AllocateFileSize(QFileDevice &file, qint64 size, int *errorNumber = nullptr);

// Commits the file's written data to the disk (fsync of its handle). False
// with the errno in *errorNumber when the file has no handle or the commit
// fails; *handle receives the handle used (-1 when none).
bool CommitFileToDisk(QFileDevice &file, int *errorNumber, int *handle);
