// Stored secrets bound to the current user.
//
// A blob is crypto_secretbox (XSalsa20-Poly1305) under a per-user key: a fresh
// random nonce, then the authenticated ciphertext; its text form is Base64 of
// nonce || box. The key is 32 random bytes in "password.key" in the user's
// config folder, readable by the user alone. A key file that anyone else could
// have written or read is refused: its secrets would not be the user's own.

#include "platform/PasswordProtect.h"

#include "platform/Log.h"
#include "platform/PosixPaths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kKeyFolder[] = "Vorlund Software";
constexpr char kKeyFileName[] = "password.key";
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then our folder.
QString KeyFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + QLatin1String("/.config");
    return base + QLatin1Char('/') + QLatin1String(kKeyFolder);
}

QByteArray KeyPath()
{
    return QFile::encodeName(KeyFolder() + QLatin1Char('/') + QLatin1String(kKeyFileName));
}

class Key {
public:
    ~Key() { sodium_memzero(m_bytes, sizeof m_bytes); }
    unsigned char *bytes() { return m_bytes; }

private:
    unsigned char m_bytes[kKeySize];
};

enum class KeyState { Loaded, Missing, Refused };

KeyState Refuse(const QByteArray &path, const char *reason)
{
    LogMessage("", LOG_COMPONENT_UTILS, LOG_LEVEL_FATAL, "Password key file '%s' refused: %s",
               path.constData(), reason);
    return KeyState::Refused;
}

// Passes exactly size bytes through read or write, going on after signals and
// short counts; false on an error, or on end of file before the last byte.
template <class Byte, class Pointer>
bool TransferAll(ssize_t (*transfer)(int, Pointer, size_t), int fd, Byte *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

KeyState LoadKey(const QByteArray &path, Key &key)
{
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? KeyState::Missing : Refuse(path, strerror(errno));

    struct stat info;
    KeyState state = KeyState::Loaded;
    if (fstat(fd, &info) != 0)
        state = Refuse(path, strerror(errno));
    else if (!S_ISREG(info.st_mode))
        state = Refuse(path, "not a regular file");
    else if (info.st_uid != geteuid())
        state = Refuse(path, "not owned by the user");
    else if ((info.st_mode & 07777) != 0600)
        state = Refuse(path, "mode is not 0600");
    else if (info.st_size != static_cast<off_t>(kKeySize))
        state = Refuse(path, "wrong size");
    else if (!TransferAll(read, fd, key.bytes(), kKeySize))
        state = Refuse(path, "cannot be read");
    close(fd);
    return state;
}

// Makes a new key under a temporary name and links it into place, so that a
// second process creating its key at the same moment never reads a half
// written file: the loser of the race uses the winner's key.
bool CreateKey(const QByteArray &path)
{
    if (!MakeDirectoryPath(QFile::encodeName(KeyFolder()).constData(), 0700))
        return false;

    unsigned char bytes[kKeySize];
    randombytes_buf(bytes, sizeof bytes);
    char suffix[17];
    sodium_bin2hex(suffix, sizeof suffix, bytes, 8); // the name needs no secrecy, just uniqueness
    randombytes_buf(bytes, sizeof bytes);
    const QByteArray temporary = path + QByteArray(".new-") + QByteArray(suffix);

    const int fd = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        sodium_memzero(bytes, sizeof bytes);
        return false;
    }
    const bool written = fchmod(fd, 0600) == 0 && TransferAll(write, fd, bytes, sizeof bytes) && fsync(fd) == 0;
    sodium_memzero(bytes, sizeof bytes);
    close(fd);
    const bool linked = written && (link(temporary.constData(), path.constData()) == 0 || errno == EEXIST);
    unlink(temporary.constData());
    return linked;
}

} // namespace

QString UnprotectPassword(const QString &text)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray &blob = decoded.decoded;
    if (!decoded || text.isEmpty() || static_cast<size_t>(blob.size()) < kNonceSize + crypto_secretbox_MACBYTES)
        return QString();
    if (!SodiumReady())
        return QString();

    Key key;
    if (LoadKey(KeyPath(), key) != KeyState::Loaded)
        return QString();

    const auto *nonce = reinterpret_cast<const unsigned char *>(blob.constData());
    const auto *box = nonce + kNonceSize;
    const size_t boxSize = static_cast<size_t>(blob.size()) - kNonceSize;
    QByteArray clear(static_cast<int>(boxSize - crypto_secretbox_MACBYTES), '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(clear.data()), box, boxSize, nonce,
                                   key.bytes()) != 0)
        return QString();
    const QString result = QString::fromUtf8(clear);
    sodium_memzero(clear.data(), static_cast<size_t>(clear.size()));
    return result;
}

QString ProtectPassword(const QString &clearText)
{
    if (!SodiumReady())
        return QString();

    const QByteArray path = KeyPath();
    Key key;
    KeyState state = LoadKey(path, key);
    if (state == KeyState::Missing && CreateKey(path))
        state = LoadKey(path, key);
    if (state != KeyState::Loaded)
        return QString();

    QByteArray clear = clearText.toUtf8();
    QByteArray blob(static_cast<int>(kNonceSize + crypto_secretbox_MACBYTES) + clear.size(), '\0');
    auto *nonce = reinterpret_cast<unsigned char *>(blob.data());
    randombytes_buf(nonce, kNonceSize);
    crypto_secretbox_easy(nonce + kNonceSize, reinterpret_cast<const unsigned char *>(clear.constData()),
                          static_cast<size_t>(clear.size()), nonce, key.bytes());
    sodium_memzero(clear.data(), static_cast<size_t>(clear.size()));
    return QString::fromLatin1(blob.toBase64());
}
