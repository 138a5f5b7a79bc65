#pragma once
// File system, volume, access-rights, clock and identifier utilities.
#include <QString>
#include <cstdint>

#include "platform/ResultCodes.h"

namespace CAuthHelper {
// Name of a well-known group on the local machine (systemName empty or this
// host's name). Linux knows one: the administrators (authority NT
// {0,0,0,0,0,5}, rids 32 and 544) are the group with gid 0, and name is that
// group's plain name (for example "root"; there is no domain part).
bool LookupAliasFromRid(const QString &systemName, const uint8_t authority[6],
                        uint32_t rid1, uint32_t rid2, QString &name);
}

namespace CAuth {
constexpr uint32_t GENERIC_ALL_ACCESS = 0x10000000u;
// Gives the group accountName (a "DOMAIN\" prefix is ignored) the rights of
// accessMask (GENERIC_ALL: rwx) through a POSIX ACL: drops every entry of that
// group, adds one named-group entry, recomputes the mask; on a directory the
// default ACL gets the same entry, so that new children inherit it. True at
// once on FAT volumes. errorCode (optional) receives RC_FILE_NOT_FOUND when the
// path does not exist and is left alone otherwise.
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

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" from 16 random bytes, lower-case.
QString CreateUuidText();
// Pure helper of CreateUuidText: the bytes in memory order, byte 0 first (the
// first group is bytes 0..3 with byte 0 most significant, then 4..5, 6..7,
// then 8..15 one by one). Tested on its own.
QString FormatUuidText(const uint8_t bytes[16]);
