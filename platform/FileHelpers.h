#pragma once
// File system, volume, access-rights, clock and identifier utilities.
#include <QString>
#include <cstdint>

#include "platform/ResultCodes.h"

namespace CAuthHelper {
// Name of a well-known group. On Linux (authority NT {0,0,0,0,0,5}, rids 32
// and 544) it is the group with gid 0; out name is that group's name.
bool LookupAliasFromRid(const QString &systemName, const uint8_t authority[6],
                        uint32_t rid1, uint32_t rid2, QString &name);
}

namespace CAuth {
constexpr uint32_t GENERIC_ALL_ACCESS = 0x10000000u;
// Gives the group full control of path through a POSIX ACL: drops every entry
// of that group, adds one named-group entry rwx, recomputes the mask. True at
// once on FAT volumes. errorCode (optional) receives RC_FILE_NOT_FOUND when the
// path does not exist.
bool AddAccessRights(const QString &path, const QString &accountName, uint32_t accessMask,
                     VldResult *errorCode = nullptr);
}

// vfat/msdos or exfat.
bool IsFatVolume(const QString &path);

namespace CFileHelper {
// 0, RC_INVALID_DIRECTORY, RC_ACCESS_DENIED or RC_FREE_SPACE_UNKNOWN (logged).
VldResult GetDiskAvailableSpace(const QString &path, uint64_t *available, uint64_t *total = nullptr,
                                uint64_t *freeBytes = nullptr);
}

// Bytes free for the caller on the volume of path (its absolute directory);
// -1 for network paths ("//", "\\\\") and on failure.
int64_t GetFreeDiskSpace(const QString &path);

// rename(2) over an existing target, then fsync of the target's directory.
bool MoveFileReplacing(const QString &from, const QString &to);

// Monotonic milliseconds; never wraps.
uint64_t GetTickCountMs();
// Pure helper: extends a 32-bit tick count with a stored (wraps << 32 | last)
// pair; returns the new pair. Tested on its own.
uint64_t ExtendTickCount32(uint64_t stored, uint32_t tick);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" from 16 random bytes, groups taken
// in memory byte order (first three groups little-endian as in memory).
QString CreateUuidText();
