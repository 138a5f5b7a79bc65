// minisign signatures checked with libsodium, and the folder of trusted keys.
#include "platform/Minisign.h"

#include "platform/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Minisign {
namespace {

constexpr int kAlgorithmSize = 2;
constexpr int kKeyIdSize = 8;
constexpr int kKeySize = crypto_sign_PUBLICKEYBYTES;
constexpr int kSignatureSize = crypto_sign_BYTES;
constexpr int kHashSize = crypto_generichash_BYTES_MAX; // 64: BLAKE2b-512
constexpr int kKeyBlobSize = kAlgorithmSize + kKeyIdSize + kKeySize;
constexpr int kSignatureBlobSize = kAlgorithmSize + kKeyIdSize + kSignatureSize;

const char kUntrustedPrefix[] = "untrusted comment:";
const char kTrustedPrefix[] = "trusted comment: ";
const char kTimestampField[] = "timestamp:";
const char kPlainAlgorithm[] = "Ed";  // Ed25519 over the file
const char kHashedAlgorithm[] = "ED"; // Ed25519 over BLAKE2b-512 of the file

static_assert(kHashSize == 64, "minisign hashes with BLAKE2b-512");

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Exactly count lines ending in "\n" or "\r\n", the last one possibly
// without; nothing after them. See the header for why so strict.
bool SplitLines(const QByteArray &text, int count, QByteArray *lines)
{
    if (text.size() > kMaxFileSize || text.contains('\0'))
        return false;
    int start = 0;
    for (int i = 0; i < count; ++i) {
        if (start >= text.size())
            return false;
        int end = text.indexOf('\n', start);
        const int next = end < 0 ? text.size() : end + 1;
        if (end < 0)
            end = text.size();
        else if (end > start && text.at(end - 1) == '\r')
            --end;
        lines[i] = text.mid(start, end - start);
        start = next;
    }
    return start == text.size();
}

// Base64 of exactly size bytes, canonical (libsodium refuses leftover bits).
bool DecodeBase64(const QByteArray &line, int size, QByteArray *bytes)
{
    const size_t expected = sodium_base64_ENCODED_LEN(static_cast<size_t>(size), sodium_base64_VARIANT_ORIGINAL) - 1;
    if (static_cast<size_t>(line.size()) != expected)
        return false;
    QByteArray decoded(size, '\0');
    size_t length = 0;
    const char *end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(decoded.data()), static_cast<size_t>(decoded.size()),
                          line.constData(), static_cast<size_t>(line.size()), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL)
            != 0
        || length != static_cast<size_t>(size) || end != line.constData() + line.size())
        return false;
    *bytes = decoded;
    return true;
}

const unsigned char *Bytes(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

bool VerifyDetached(const QByteArray &signature, const QByteArray &message, const QByteArray &key)
{
    return crypto_sign_verify_detached(Bytes(signature), Bytes(message),
                                       static_cast<unsigned long long>(message.size()), Bytes(key))
        == 0;
}

} // namespace

bool ParsePublicKey(const QByteArray &text, PublicKey *key)
{
    QByteArray lines[2];
    QByteArray blob;
    if (!SplitLines(text, 2, lines) || !lines[0].startsWith(kUntrustedPrefix)
        || !DecodeBase64(lines[1], kKeyBlobSize, &blob) || !blob.startsWith(kPlainAlgorithm))
        return false;
    key->keyId = blob.mid(kAlgorithmSize, kKeyIdSize);
    key->key = blob.mid(kAlgorithmSize + kKeyIdSize);
    return true;
}

QString KeyIdText(const QByteArray &keyId)
{
    if (keyId.size() != kKeyIdSize)
        return QString();
    quint64 value = 0;
    for (int i = kKeyIdSize - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(keyId.at(i));
    // minisign prints it without leading zeros.
    return QString::number(value, 16).toUpper();
}

bool ParseTimestamp(const QByteArray &trustedComment, qint64 *timestamp)
{
    const int prefix = static_cast<int>(sizeof kTimestampField) - 1;
    int found = 0;
    qint64 value = 0;
    for (const QByteArray &field : trustedComment.split('\t')) {
        if (!field.startsWith(kTimestampField))
            continue;
        if (++found > 1 || field.size() == prefix)
            return false;
        value = 0;
        for (int i = prefix; i < field.size(); ++i) {
            const char c = field.at(i);
            if (c < '0' || c > '9')
                return false;
            const int digit = c - '0';
            if (value > (LLONG_MAX - digit) / 10)
                return false;
            value = value * 10 + digit;
        }
    }
    if (found != 1)
        return false;
    *timestamp = value;
    return true;
}

Verification Verify(const QByteArray &data, const QByteArray &signature, const QList<PublicKey> &keys)
{
    Verification result;
    QByteArray lines[4];
    QByteArray blob;
    QByteArray globalSignature;
    if (!SplitLines(signature, 4, lines) || !lines[0].startsWith(kUntrustedPrefix)
        || !DecodeBase64(lines[1], kSignatureBlobSize, &blob) || !lines[2].startsWith(kTrustedPrefix)
        || !DecodeBase64(lines[3], kSignatureSize, &globalSignature))
        return result;
    const QByteArray algorithm = blob.left(kAlgorithmSize);
    const bool hashed = algorithm == kHashedAlgorithm;
    if (!hashed && algorithm != kPlainAlgorithm)
        return result;
    const QByteArray keyId = blob.mid(kAlgorithmSize, kKeyIdSize);
    const QByteArray fileSignature = blob.mid(kAlgorithmSize + kKeyIdSize);
    const QByteArray trustedComment = lines[2].mid(static_cast<int>(sizeof kTrustedPrefix) - 1);

    result.keyId = keyId;
    result.verdict = Verdict::UnknownKey;
    QList<const PublicKey *> candidates;
    for (const PublicKey &key : keys)
        if (key.keyId == keyId && key.key.size() == kKeySize)
            candidates.append(&key);
    if (candidates.isEmpty())
        return result;

    // Without a working libsodium nothing can be shown to be signed.
    result.verdict = Verdict::Mismatch;
    if (!SodiumReady())
        return result;
    QByteArray message = data;
    if (hashed) {
        message = QByteArray(kHashSize, '\0');
        crypto_generichash(reinterpret_cast<unsigned char *>(message.data()), kHashSize, Bytes(data),
                           static_cast<unsigned long long>(data.size()), nullptr, 0);
    }
    const QByteArray signedComment = fileSignature + trustedComment;
    for (const PublicKey *key : candidates) {
        if (!VerifyDetached(fileSignature, message, key->key)
            || !VerifyDetached(globalSignature, signedComment, key->key))
            continue;
        result.verdict = Verdict::Valid;
        result.keyFile = key->file;
        result.trustedComment = QString::fromUtf8(trustedComment);
        result.hasTimestamp = ParseTimestamp(trustedComment, &result.timestamp);
        return result;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The folder of trusted keys.

namespace {

bool OwnedByUs(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Group and other write bits. With an ACL the group bits are its mask, which
// caps every named user and group entry, so no bit there means no writer but
// the owner.
bool WritableByOthers(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

TrustedKeys Refused(KeysStatus status, KeysProblem problem, const QString &path, int error = 0)
{
    TrustedKeys result;
    result.status = status;
    result.problem = problem;
    result.path = path;
    result.error = error;
    return result;
}

// The parent folder of an absolute, clean path ("/" for "/etc").
QString Parent(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The folders from "/" down to canonical (a path without links), each of
// which could otherwise be emptied or swapped by another user: owned by root
// or us, and not writable by others unless sticky (in a sticky folder only
// an entry's owner can rename or remove it, and our entries are ours or
// root's). The last folder is checked as well when includeLast is set.
bool CheckFoldersAbove(const QString &canonical, bool includeLast, TrustedKeys *refusal)
{
    QStringList folders;
    if (includeLast)
        folders.append(canonical);
    for (QString path = canonical; path != QLatin1String("/");) {
        path = Parent(path);
        folders.prepend(path);
    }
    for (const QString &folder : folders) {
        struct stat st;
        if (lstat(QFile::encodeName(folder).constData(), &st) != 0) {
            *refusal = Refused(KeysStatus::Unreadable, KeysProblem::ReadError, folder, errno);
            return false;
        }
        KeysProblem problem = KeysProblem::None;
        if (!S_ISDIR(st.st_mode))
            problem = KeysProblem::NotADirectory; // made a link after we resolved it
        else if (!OwnedByUs(st))
            problem = KeysProblem::NotOwned;
        else if (WritableByOthers(st) && !(st.st_mode & S_ISVTX))
            problem = KeysProblem::WritableByOthers;
        if (problem != KeysProblem::None) {
            *refusal = Refused(KeysStatus::FolderUnsafe, problem, folder);
            return false;
        }
    }
    return true;
}

QString Canonical(const QString &path, int *error)
{
    char *resolved = realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved) {
        *error = errno;
        return QString();
    }
    const QString canonical = QFile::decodeName(resolved);
    free(resolved);
    return canonical;
}

// A folder that does not exist trusts no key: signatures are then not asked
// for. Only root or we may have removed it, though: the folder where it
// would be must be as safe as the folder itself would have to be.
TrustedKeys MissingFolder(const QString &absolute)
{
    QString existing = Parent(absolute);
    struct stat st;
    while (lstat(QFile::encodeName(existing).constData(), &st) != 0) {
        if (errno != ENOENT)
            return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, existing, errno);
        existing = Parent(existing);
    }
    int error = 0;
    const QString canonical = Canonical(existing, &error);
    if (canonical.isEmpty())
        return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, existing, error);
    TrustedKeys refusal;
    if (!CheckFoldersAbove(canonical, true, &refusal))
        return refusal;
    return TrustedKeys();
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The names of the key files, in name order, from the open folder.
bool ListKeyFiles(int folder, QList<QByteArray> *names, int *error)
{
    const int fd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        *error = errno;
        if (fd >= 0)
            close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(dir);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (name.endsWith(".pub") && !name.startsWith('.'))
            names->append(name);
    }
    *error = errno;
    closedir(dir);
    std::sort(names->begin(), names->end());
    return *error == 0;
}

// Reads one key file. A symbolic link is refused, not followed: it may name
// a file in a folder nobody checked, so whoever can write there would choose
// a trusted key.
bool ReadKeyFile(const QString &path, PublicKey *key, TrustedKeys *refusal)
{
    Descriptor fd(SafeFiles::OpenRegular(path, O_RDONLY));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP)
            *refusal = Refused(KeysStatus::KeyUnsafe, KeysProblem::SymbolicLink, path);
        else if (error == EINVAL || error == EISDIR)
            *refusal = Refused(KeysStatus::KeyUnsafe, KeysProblem::NotARegularFile, path);
        else
            *refusal = Refused(KeysStatus::Unreadable, KeysProblem::ReadError, path, error);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *refusal = Refused(KeysStatus::Unreadable, KeysProblem::ReadError, path, errno);
        return false;
    }
    if (!OwnedByUs(st) || WritableByOthers(st)) {
        *refusal = Refused(KeysStatus::KeyUnsafe,
                           OwnedByUs(st) ? KeysProblem::WritableByOthers : KeysProblem::NotOwned, path);
        return false;
    }
    // One byte more than allowed tells a file that is too large.
    QByteArray text(kMaxFileSize + 1, '\0');
    int filled = 0;
    while (filled < text.size()) {
        const ssize_t got = read(fd.get(), text.data() + filled, static_cast<size_t>(text.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *refusal = Refused(KeysStatus::Unreadable, KeysProblem::ReadError, path, errno);
            return false;
        }
        if (got == 0)
            break;
        filled += static_cast<int>(got);
    }
    if (filled > kMaxFileSize) {
        *refusal = Refused(KeysStatus::KeyMalformed, KeysProblem::TooLarge, path);
        return false;
    }
    text.truncate(filled);
    if (!ParsePublicKey(text, key)) {
        *refusal = Refused(KeysStatus::KeyMalformed, KeysProblem::BadFormat, path);
        return false;
    }
    key->file = path;
    return true;
}

} // namespace

TrustedKeys LoadTrustedKeys(const QString &dir)
{
    // Not the current folder: an empty name is a mistake, not a place.
    if (dir.isEmpty())
        return Refused(KeysStatus::FolderUnsafe, KeysProblem::NotADirectory, dir);
    const QString absolute = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    struct stat st;
    if (lstat(QFile::encodeName(absolute).constData(), &st) != 0) {
        if (errno == ENOENT)
            return MissingFolder(absolute);
        return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, absolute, errno);
    }
    // A symbolic link to the folder is resolved, and the folders checked are
    // those of its target; one that leads nowhere is no folder.
    int error = 0;
    const QString canonical = Canonical(absolute, &error);
    if (canonical.isEmpty()) {
        if (error == ENOENT || error == ENOTDIR)
            return Refused(KeysStatus::FolderUnsafe, KeysProblem::NotADirectory, absolute);
        return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, absolute, error);
    }
    TrustedKeys result;
    if (!CheckFoldersAbove(canonical, false, &result))
        return result;

    // Everything below goes by the open folder or by paths within the
    // checked one, which only root or we can change.
    Descriptor folder(open(QFile::encodeName(canonical).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (folder.get() < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            return Refused(KeysStatus::FolderUnsafe, KeysProblem::NotADirectory, canonical);
        return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, canonical, errno);
    }
    if (fstat(folder.get(), &st) != 0)
        return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, canonical, errno);
    // The folder itself gets no sticky exception: anyone could add a key.
    if (!OwnedByUs(st))
        return Refused(KeysStatus::FolderUnsafe, KeysProblem::NotOwned, canonical);
    if (WritableByOthers(st))
        return Refused(KeysStatus::FolderUnsafe, KeysProblem::WritableByOthers, canonical);

    QList<QByteArray> names;
    if (!ListKeyFiles(folder.get(), &names, &error))
        return Refused(KeysStatus::Unreadable, KeysProblem::ReadError, canonical, error);
    result.folder = canonical;
    for (const QByteArray &name : names) {
        PublicKey key;
        TrustedKeys refusal;
        if (!ReadKeyFile(canonical + QLatin1Char('/') + QFile::decodeName(name), &key, &refusal)) {
            refusal.folder = canonical;
            return refusal;
        }
        result.keys.append(key);
    }
    return result;
}

} // namespace Minisign
