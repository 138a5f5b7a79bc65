#include "network/engine/FileDigest.h"

#include <QByteArray>
#include <QIODevice>

// OpenSSL's own MD5 and SHA-256 functions rather than its EVP interface:
// EVP sets up its providers on first use, which keeps about 2 MiB more of
// the library in memory for the whole run, and these two digests need
// nothing of it (the same assembly code runs either way). They are marked
// deprecated since OpenSSL 3 but stay part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace Vorlund {
namespace {

const int kMd5HexLength = 32;
const int kSha256HexLength = 64;
// Read in blocks that stay in the processor's cache between read and hash.
const int kReadBlock = 256 * 1024;

bool IsLowerHex(const QString &text)
{
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

bool IsHex(const QString &text)
{
    return IsLowerHex(text.toLower());
}

} // namespace

struct CFileDigest::State {
    bool sha256 = false;
    MD5_CTX md5;
    SHA256_CTX sha;
};

CFileDigest::CFileDigest(const QString &expected)
    : m_qsExpected(expected),
      m_bKnownKind((expected.size() == kMd5HexLength || expected.size() == kSha256HexLength) && IsHex(expected))
{
    if (m_bKnownKind) {
        m_pState.reset(new State);
        m_pState->sha256 = expected.size() == kSha256HexLength;
        Reset();
    }
}

CFileDigest::~CFileDigest() = default;

void CFileDigest::Reset()
{
    if (!m_pState)
        return;
    if (m_pState->sha256)
        SHA256_Init(&m_pState->sha);
    else
        MD5_Init(&m_pState->md5);
}

void CFileDigest::Add(const char *data, qint64 size)
{
    if (!m_pState || size <= 0)
        return;
    if (m_pState->sha256)
        SHA256_Update(&m_pState->sha, data, size_t(size));
    else
        MD5_Update(&m_pState->md5, data, size_t(size));
}

bool CFileDigest::AddDevice(QIODevice &device)
{
    QByteArray block(kReadBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(block.data(), block.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        Add(block.constData(), n);
    }
}

DigestVerdict CFileDigest::Verdict() const
{
    if (!IsChecked())
        return DigestVerdict::Match;
    if (!m_pState)
        return DigestVerdict::Malformed;
    // The digest keeps running: the result is taken from a copy.
    State copy = *m_pState;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    int length = 0;
    if (copy.sha256) {
        SHA256_Final(digest, &copy.sha);
        length = SHA256_DIGEST_LENGTH;
    } else {
        MD5_Final(digest, &copy.md5);
        length = MD5_DIGEST_LENGTH;
    }
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(digest), length).toHex();
    return QString::fromLatin1(hex) == m_qsExpected ? DigestVerdict::Match : DigestVerdict::Mismatch;
}

DigestVerdict CFileDigest::CheckDevice(const QString &expected, QIODevice &device, bool *readable)
{
    CFileDigest digest(expected);
    *readable = !digest.IsChecked() || !digest.m_bKnownKind || digest.AddDevice(device);
    return digest.Verdict();
}

} // namespace Vorlund
