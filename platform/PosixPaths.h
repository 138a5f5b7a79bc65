#pragma once
// Small POSIX path helpers shared by the files of this layer. Internal to
// platform/: the rest of the program never includes this header.

// Creates path and every missing parent with mode (the umask applies, as for
// mkdir). True when path is a directory afterwards. Does not allocate, so the
// log layer may call it while re-opening its file.
bool MakeDirectoryPath(const char *path, unsigned mode);
