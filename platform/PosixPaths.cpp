#include "platform/PosixPaths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

bool MakeDirectoryPath(const char *path, unsigned mode)
{
    char buffer[PATH_MAX];
    const size_t length = path ? strlen(path) : 0;
    if (length == 0 || length >= sizeof buffer)
        return false;
    memcpy(buffer, path, length + 1);

    // Create each parent in turn; an existing one is fine, anything else is
    // judged by the final check below.
    for (size_t i = 1; i < length; ++i) {
        if (buffer[i] != '/')
            continue;
        buffer[i] = '\0';
        mkdir(buffer, mode);
        buffer[i] = '/';
    }
    mkdir(buffer, mode);

    struct stat info;
    return stat(buffer, &info) == 0 && S_ISDIR(info.st_mode);
}
