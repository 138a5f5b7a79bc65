#include "network/engine/FileDigest.h"

#include <QByteArray>
#include <QIODevice>

#include <openssl/evp.h>

namespace Vorlund {
namespace {

const int kMd5HexLength = 32;
const int kSha256HexLength = 64;
// Read in blocks that stay in the processor's cache between read and hash.
const int kReadBlock = 256 * 1024;

const EVP_MD *AlgorithmFor(const QString &expected)
{
    return expected.size() == kSha256HexLength ? EVP_sha256() : EVP_md5();
}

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

CFileDigest::CFileDigest(const QString &expected)
    : m_qsExpected(expected),
      m_bKnownKind((expected.size() == kMd5HexLength || expected.size() == kSha256HexLength) && IsHex(expected))
{
    if (m_bKnownKind) {
        m_pContext = EVP_MD_CTX_new();
        Reset();
    }
}

CFileDigest::~CFileDigest()
{
    EVP_MD_CTX_free(m_pContext);
}

void CFileDigest::Reset()
{
    if (m_pContext)
        EVP_DigestInit_ex(m_pContext, AlgorithmFor(m_qsExpected), nullptr);
}

void CFileDigest::Add(const char *data, qint64 size)
{
    if (m_pContext && size > 0)
        EVP_DigestUpdate(m_pContext, data, size_t(size));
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
    if (!m_pContext)
        return DigestVerdict::Malformed;
    // The context keeps running: the result is taken from a copy.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy && EVP_MD_CTX_copy_ex(copy, m_pContext) && EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    if (!done)
        return DigestVerdict::Mismatch;
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
    return QString::fromLatin1(hex) == m_qsExpected ? DigestVerdict::Match : DigestVerdict::Mismatch;
}

DigestVerdict CFileDigest::CheckDevice(const QString &expected, QIODevice &device, bool *readable)
{
    CFileDigest digest(expected);
    *readable = !digest.IsChecked() || !digest.m_bKnownKind || digest.AddDevice(device);
    return digest.Verdict();
}

namespace {

// Blocks that may wait for the digest at one time.
const size_t kPipelineDepth = 4;

} // namespace

CDigestPipeline::CDigestPipeline(const QString &expected) : m_digest(expected)
{
}

CDigestPipeline::~CDigestPipeline()
{
    if (!m_worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_changed.notify_all();
    m_worker.join();
}

void CDigestPipeline::Add(const QByteArray &block)
{
    if (!IsChecked() || block.isEmpty())
        return;
    if (!m_worker.joinable())
        m_worker = std::thread(&CDigestPipeline::Run, this);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pending.size() < kPipelineDepth; });
        m_pending.push_back(block);
    }
    m_changed.notify_all();
}

void CDigestPipeline::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_bStop || !m_pending.empty(); });
        if (m_pending.empty())
            return; // stopped, nothing left
        const QByteArray block = m_pending.front();
        m_pending.pop_front();
        m_bBusy = true;
        lock.unlock();
        m_digest.Add(block.constData(), block.size());
        lock.lock();
        m_bBusy = false;
        m_changed.notify_all();
    }
}

void CDigestPipeline::WaitIdle()
{
    if (!m_worker.joinable())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_pending.empty() && !m_bBusy; });
}

void CDigestPipeline::Reset()
{
    WaitIdle();
    m_digest.Reset();
}

bool CDigestPipeline::AddDevice(QIODevice &device)
{
    WaitIdle();
    return m_digest.AddDevice(device);
}

DigestVerdict CDigestPipeline::Verdict()
{
    WaitIdle();
    return m_digest.Verdict();
}

} // namespace Vorlund
