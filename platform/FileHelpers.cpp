/*
 * Linux forms of file-system helpers: naming the local administrators group, granting a group
 * POSIX ACL rights on a path, detecting FAT and exFAT volumes, querying free space, a durable
 * rename, monotonic milliseconds and UUID text. Group lookups all go through FindGroup.
 * AddAccessRights turns an access mask into permissions with PermissionsOf and applies them with
 * GrantGroup to the access ACL and, for a directory, the default ACL; Acl frees every acl_t it
 * holds. A path that IsFatVolume accepts is left untouched and reported as success. Failures come
 * out as errno values, logged or mapped to VldResult codes.
 */
#include "platform/FileHelpers.h"

#include "platform/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

#include <acl/libacl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// These are the statfs f_type values IsFatVolume compares against; exFAT needs its own constant.
constexpr long kMsdosSuperMagic = 0x4d44;  // vfat and msdos
constexpr long kExfatSuperMagic = 0x2011bab0;

QByteArray NativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// getgrgid_r / getgrnam_r with a buffer that grows until the entry fits.
// Returns 0 and the entry, ENOENT when there is no such group, or the error.
template <typename Lookup>
int FindGroup(Lookup lookup, QByteArray *name, gid_t *gid)
{
    // The buffer starts at 1024 bytes and doubles on each ERANGE. Once it reaches 1 MiB, an ERANGE
    // is returned as the error instead of growing further.
    std::vector<char> buffer(1024);
    for (;;) {
        struct group entry, *found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error)
            return error;
        // The _r calls report a missing group as success with no entry, so this case becomes
        // ENOENT here.
        if (!found)
            return ENOENT;
        if (name)
            *name = QByteArray(found->gr_name);
        if (gid)
            *gid = found->gr_gid;
        return 0;
    }
}

bool IsLocalMachine(const QString &systemName)
{
    // An empty system name means this machine; otherwise the name must equal the host name,
    // ignoring case.
    return systemName.isEmpty() ||
           systemName.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0;
}

// Owns an acl_t; libacl calls that may reallocate take its address.
class Acl {
public:
    explicit Acl(acl_t acl = nullptr) : m_acl(acl) {}
    ~Acl() { reset(); }
    Acl(const Acl &) = delete;
    Acl &operator=(const Acl &) = delete;

    void reset(acl_t acl = nullptr)
    {
        if (m_acl)
            acl_free(m_acl);
        m_acl = acl;
    }
    acl_t get() const { return m_acl; }
    // GrantGroup passes this to acl_create_entry and acl_calc_mask, so that any replacement object
    // lands in m_acl and is later freed by reset or the destructor.
    acl_t *address() { return &m_acl; }
    explicit operator bool() const { return m_acl != nullptr; }

private:
    acl_t m_acl;
};

acl_entry_t FindNamedGroupEntry(acl_t acl, gid_t gid)
{
    acl_entry_t entry;
    // acl_get_entry returns 1 per entry, 0 at the end and -1 on error, so the walk stops on
    // either. The result is the first named-group entry whose qualifier equals gid, or nullptr.
    for (int more = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); more == 1;
         more = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP)
            continue;
        void *qualifier = acl_get_qualifier(entry);
        const bool match = qualifier && *static_cast<gid_t *>(qualifier) == gid;
        // acl_get_qualifier hands back an allocated copy, which is released whether or not it
        // matched.
        acl_free(qualifier);
        if (match)
            return entry;
    }
    return nullptr;
}

// Windows generic rights as POSIX permissions; other bits have no meaning here.
std::vector<acl_perm_t> PermissionsOf(uint32_t accessMask)
{
    // Each row maps one generic bit to up to three permissions, with zeros padding the row. The
    // rows add up, so the same permission can be pushed twice, and a mask with none of these bits
    // yields an empty list.
    static const struct {
        uint32_t generic;
        acl_perm_t permissions[3];
    } table[] = {
        {CAuth::GENERIC_ALL_ACCESS, {ACL_READ, ACL_WRITE, ACL_EXECUTE}},
        {0x80000000u /* GENERIC_READ */, {ACL_READ, 0, 0}},
        {0x40000000u /* GENERIC_WRITE */, {ACL_WRITE, 0, 0}},
        {0x20000000u /* GENERIC_EXECUTE */, {ACL_EXECUTE, 0, 0}},
    };
    std::vector<acl_perm_t> result;
    for (const auto &row : table)
        if (accessMask & row.generic)
            for (acl_perm_t permission : row.permissions)
                if (permission)
                    result.push_back(permission);
    return result;
}

// Drops every named entry of gid, adds one with the permissions, recomputes
// the mask. errno tells the failure.
bool GrantGroup(Acl &acl, gid_t gid, const std::vector<acl_perm_t> &permissions)
{
    // Deleting in a loop also removes repeated named entries for gid, so the ACL ends with exactly
    // one for it.
    while (acl_entry_t old = FindNamedGroupEntry(acl.get(), gid))
        if (acl_delete_entry(acl.get(), old) != 0)
            return false;

    acl_entry_t entry;
    acl_permset_t permset;
    // A new entry's permissions are not chosen yet, hence acl_clear_perms before the wanted ones
    // are added.
    if (acl_create_entry(acl.address(), &entry) != 0 || acl_set_tag_type(entry, ACL_GROUP) != 0 ||
        acl_set_qualifier(entry, &gid) != 0 || acl_get_permset(entry, &permset) != 0 ||
        acl_clear_perms(permset) != 0)
        return false;
    for (acl_perm_t permission : permissions)
        if (acl_add_perm(permset, permission) != 0)
            return false;
    // A named group entry is limited by the mask entry, so the mask is recomputed; otherwise the
    // new rights could be masked off, and acl_valid rejects the result.
    return acl_set_permset(entry, permset) == 0 && acl_calc_mask(acl.address()) == 0 &&
           acl_valid(acl.get()) == 0;
}

void NoteMissingFile(VldResult *errorCode, int error)
{
    // Only a missing path or a non-directory component sets RC_FILE_NOT_FOUND. Any other errno
    // leaves *errorCode as the caller set it.
    if (errorCode && (error == ENOENT || error == ENOTDIR))
        *errorCode = RC_FILE_NOT_FOUND;
}

// statvfs of a directory. 0 or the errno; a path that is not a directory
// gives ENOTDIR, since callers ask about the folder that will hold files.
int QueryDirectoryVolume(const QString &path, struct statvfs *info)
{
    const QByteArray nativePath = NativePath(path);
    if (statvfs(nativePath.constData(), info) != 0)
        return errno;
    struct stat node;
    // statvfs also succeeds on a regular file, so the separate stat is what rejects a
    // non-directory.
    if (stat(nativePath.constData(), &node) != 0)
        return errno;
    return S_ISDIR(node.st_mode) ? 0 : ENOTDIR;
}

void SyncPath(const QByteArray &path, int flags)
{
    // O_NONBLOCK keeps open from waiting on a FIFO. Errors from open and fsync are ignored: the
    // sync never changes the caller's outcome.
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

uint16_t BigEndian16(const uint8_t *bytes)
{
    // The most significant byte comes first, whatever the host's byte order: {0x12, 0x34} gives
    // 0x1234.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t BigEndian32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(BigEndian16(bytes)) << 16 | BigEndian16(bytes + 2);
}

} // namespace

bool CAuthHelper::LookupAliasFromRid(const QString &systemName, const uint8_t authority[6],
                                     uint32_t rid1, uint32_t rid2, QString &name)
{
    static const uint8_t ntAuthority[6] = {0, 0, 0, 0, 0, 5};
    // Only this authority with rid1 32 and rid2 544, which the code treats as administrators, is
    // resolved, and only for the local machine. The name returned is that of the group with gid 0.
    const bool administrators = memcmp(authority, ntAuthority, sizeof ntAuthority) == 0 &&
                                rid1 == 32 && rid2 == 544;
    if (!administrators || !IsLocalMachine(systemName))
        return false;

    QByteArray groupName;
    const gid_t administratorsGid = 0;
    const int error = FindGroup(
        [&](struct group *entry, char *buffer, size_t size, struct group **found) {
            return getgrgid_r(administratorsGid, entry, buffer, size, found);
        },
        &groupName, nullptr);
    if (error)
        return false;
    name = QString::fromLocal8Bit(groupName);
    return true;
}

bool CAuth::AddAccessRights(const QString &path, const QString &accountName, uint32_t accessMask,
                            VldResult *errorCode)
{
    if (IsFatVolume(path))
        return true;

    // Only the text after the last backslash names the group, so "HOST\\wheel" looks up "wheel". A
    // name without a backslash is taken whole.
    const QByteArray groupName = accountName.section(QLatin1Char('\\'), -1).toLocal8Bit();
    gid_t gid = 0;
    const int error = FindGroup(
        [&](struct group *entry, char *buffer, size_t size, struct group **found) {
            return getgrnam_r(groupName.constData(), entry, buffer, size, found);
        },
        nullptr, &gid);
    if (error) {
        LogMessage("", LOG_COMPONENT_AUTH, LOG_LEVEL_FATAL, "error: get account \"%s\" (%d)",
                   qUtf8Printable(accountName), error);
        return false;
    }

    const QByteArray nativePath = NativePath(path);
    const QByteArray account = accountName.toUtf8();
    const QByteArray pathText = path.toUtf8();
    // Each failure is logged with errno, which also decides the error code.
    const auto failed = [&](int error) {
        NoteMissingFile(errorCode, error);
        return false;
    };
    const auto cannotGet = [&] {
        const int error = errno;
        LogMessage("", LOG_COMPONENT_AUTH, LOG_LEVEL_FATAL, "error: get Dacl for \"%s\"  (%d)",
                   pathText.constData(), error);
        return failed(error);
    };
    const auto cannotAdd = [&] {
        const int error = errno;
        LogMessage("", LOG_COMPONENT_AUTH, LOG_LEVEL_FATAL, "error: add allowed ace for \"%s\" (account=\"%s\") (%d)",
                   pathText.constData(), account.constData(), error);
        return failed(error);
    };
    const auto cannotSet = [&] {
        const int error = errno;
        LogMessage("", LOG_COMPONENT_AUTH, LOG_LEVEL_FATAL, "error: set Dacl for \"%s\" (%d)", pathText.constData(),
                   error);
        return failed(error);
    };

    // When acl_get_file fails (a missing path, say), errno carries the reason into cannotGet and
    // so into NoteMissingFile.
    Acl access(acl_get_file(nativePath.constData(), ACL_TYPE_ACCESS));
    if (!access)
        return cannotGet();
    const std::vector<acl_perm_t> permissions = PermissionsOf(accessMask);
    if (!GrantGroup(access, gid, permissions))
        return cannotAdd();

    // A directory passes the entry on to what is created in it, like the
    // inheritable entry of the original; without a default ACL yet, the
    // directory's own entries are the starting point.
    struct stat node;
    // A failing stat counts as not a directory, so then only the access ACL is written.
    const bool isDirectory = stat(nativePath.constData(), &node) == 0 && S_ISDIR(node.st_mode);
    if (isDirectory) {
        Acl defaults(acl_get_file(nativePath.constData(), ACL_TYPE_DEFAULT));
        if (!defaults)
            return cannotGet();
        // acl_entries gives 0 for an empty default ACL and -1 on error. Either way, a copy of the
        // access ACL, which already holds the new entry, takes its place.
        if (acl_entries(defaults.get()) <= 0)
            defaults.reset(acl_dup(access.get()));
        // defaults is null again here when acl_dup failed.
        if (!defaults || !GrantGroup(defaults, gid, permissions))
            return cannotAdd();
        if (acl_set_file(nativePath.constData(), ACL_TYPE_DEFAULT, defaults.get()) != 0)
            return cannotSet();
    }
    // The default ACL is written first, so a failure there returns before the access rights
    // change.
    if (acl_set_file(nativePath.constData(), ACL_TYPE_ACCESS, access.get()) != 0)
        return cannotSet();
    return true;
}

bool IsFatVolume(const QString &path)
{
    if (path.isEmpty())
        return false;
    // The volume of a path that does not exist yet is that of its nearest
    // existing parent.
    QString probe = QFileInfo(path).absoluteFilePath();
    // The loop climbs from the absolute path toward the root while statfs reports ENOENT. For
    // example, "/mnt/usb/new/a.txt" with only /mnt/usb existing is judged by /mnt/usb. Any other
    // error, or reaching the root, gives false.
    for (;;) {
        struct statfs info;
        if (statfs(NativePath(probe).constData(), &info) == 0)
            return info.f_type == kMsdosSuperMagic || info.f_type == kExfatSuperMagic;
        if (errno != ENOENT)
            return false;
        const QString parent = QFileInfo(probe).absolutePath();
        if (parent == probe)
            return false;
        probe = parent;
    }
}

VldResult CFileHelper::GetDiskAvailableSpace(const QString &path, uint64_t *available, uint64_t *total,
                                             uint64_t *freeBytes)
{
    // The outputs are zeroed first, so every failure leaves them at 0.
    for (uint64_t *out : {available, total, freeBytes})
        if (out)
            *out = 0;

    struct statvfs info;
    const int error = QueryDirectoryVolume(path, &info);
    switch (error) {
    case 0:
        // Block counts are multiplied by the fragment size: 1000 blocks of 4096 give 4096000
        // bytes. f_bavail leaves out blocks reserved for the superuser, while f_bfree counts them.
        if (available)
            *available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
        if (total)
            *total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
        if (freeBytes)
            *freeBytes = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
        return RC_OK;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return RC_INVALID_DIRECTORY;
    case EACCES:
        return RC_ACCESS_DENIED;
    default:
        LogMessage("", LOG_COMPONENT_HOST, LOG_LEVEL_FATAL,
                   "CFileHelper::GetDiskAvailableSpace() : GetDiskFreeSpaceEx() for '%s' failed. Error code: %d",
                   qUtf8Printable(path), error);
        return RC_FREE_SPACE_UNKNOWN;
    }
}

int64_t GetFreeDiskSpace(const QString &path)
{
    // Paths that begin with two slashes or two backslashes are not queried and give -1.
    if (path.startsWith(QLatin1String("//")) || path.startsWith(QLatin1String("\\\\")))
        return -1;
    struct statvfs info;
    // The query is made on the path's parent directory, so the file itself need not exist. Unlike
    // GetDiskAvailableSpace, every failure here gives -1.
    if (statvfs(NativePath(QFileInfo(path).absolutePath()).constData(), &info) != 0) {
        LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL, "Failed to GetDiskFreeSpaceEx %s %x",
                   qUtf8Printable(path), static_cast<unsigned>(errno));
        return -1;
    }
    return static_cast<int64_t>(static_cast<uint64_t>(info.f_bavail) * info.f_frsize);
}

bool MoveFileReplacing(const QString &from, const QString &to)
{
    const QByteArray source = NativePath(from);
    // The new content must be on disk before its name replaces the old file,
    // or a crash can leave an empty file under the old name.
    SyncPath(source, O_NOFOLLOW);
    // rename replaces the target in one step on the same file system, and fails with EXDEV across
    // file systems.
    if (rename(source.constData(), NativePath(to).constData()) != 0) {
        LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL,
                   "Unable to move file by error %#x. sFrom==>sTo:'%s' ==>'%s'",
                   static_cast<unsigned>(errno), qUtf8Printable(from), qUtf8Printable(to));
        return false;
    }
    // Write-through: the rename itself is durable once the directory is.
    SyncPath(NativePath(QFileInfo(to).absolutePath()), O_DIRECTORY);
    return true;
}

uint64_t GetTickCountMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock ignores changes to the wall clock: 5 s and 250000000 ns give 5250 ms.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t ExtendTickCount32(uint64_t stored, uint32_t tick)
{
    // The upper 32 bits of stored count wraps, and a tick below stored's low half means one more
    // wrap: stored 0x1FFFFFFF0 with tick 0x10 gives 0x200000010. This assumes at most one wrap
    // between calls.
    uint64_t wraps = stored >> 32;
    if (tick < static_cast<uint32_t>(stored))
        ++wraps;
    return wraps << 32 | tick;
}

QString FormatUuidText(const uint8_t bytes[16])
{
    char text[40];
    // Bytes 0 to 3, 4 to 5 and 6 to 7 are read big-endian, and bytes 8 to 15 are printed one by
    // one. The 38 characters with braces, plus NUL, fit in the 40-byte buffer.
    snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", BigEndian32(bytes),
             BigEndian16(bytes + 4), BigEndian16(bytes + 6), bytes[8], bytes[9], bytes[10], bytes[11],
             bytes[12], bytes[13], bytes[14], bytes[15]);
    return QString::fromLatin1(text);
}

QString CreateUuidText()
{
    // 16 bytes from the kernel's random source.
    const QByteArray bytes = QUuid::createUuid().toRfc4122();
    // toRfc4122 yields the 16 bytes in the big-endian order that FormatUuidText reads.
    return FormatUuidText(reinterpret_cast<const uint8_t *>(bytes.constData()));
}
