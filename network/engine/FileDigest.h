#pragma once
// The checksum of an update record and the digest that must match it. The
// text says which digest it is by its length: 32 hexadecimal digits are an
// MD5 digest, 64 a SHA-256 digest, both in lower case (the comparison is
// exact, as it always was: an upper-case checksum never matches). Any other
// non-empty text can never match; it is reported as a checksum failure of
// its own kind rather than as a changed file.
//
// The digests are OpenSSL's: its SHA-256 uses the processor's SHA
// instructions and runs ten times as fast as a portable one, which decides
// how long the check of a large installer takes.
#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class QIODevice;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Vorlund {

enum class DigestVerdict { Match, Mismatch, Malformed };

class CFileDigest {
public:
    // expected: the record's checksum text; empty means nothing is checked.
    explicit CFileDigest(const QString &expected = QString());
    ~CFileDigest();
    CFileDigest(const CFileDigest &) = delete;
    CFileDigest &operator=(const CFileDigest &) = delete;

    bool IsChecked() const { return !m_qsExpected.isEmpty(); }
    void Reset();
    void Add(const char *data, qint64 size);
    // Adds what is left of an open device, read in blocks; false when it
    // could not be read.
    bool AddDevice(QIODevice &device);
    // Match also when nothing is checked.
    DigestVerdict Verdict() const;

    // The verdict for a whole open file (the installer's last look).
    static DigestVerdict CheckDevice(const QString &expected, QIODevice &device, bool *readable);

private:
    QString m_qsExpected;
    bool m_bKnownKind = false;
    EVP_MD_CTX *m_pContext = nullptr; // only for a known kind
};

// A CFileDigest fed on a thread of its own: a download hands it each block as
// it writes the block and goes on at once, so on a machine with a second core
// the digest costs the transfer no time. The blocks are shared, not copied;
// at most a few wait, and a writer faster than the digest waits until one is
// done, so memory stays flat. Used from one thread (the writer's).
class CDigestPipeline {
public:
    explicit CDigestPipeline(const QString &expected = QString());
    ~CDigestPipeline();
    CDigestPipeline(const CDigestPipeline &) = delete;
    CDigestPipeline &operator=(const CDigestPipeline &) = delete;

    bool IsChecked() const { return m_digest.IsChecked(); }
    void Add(const QByteArray &block);
    // These wait for the blocks handed over before.
    void Reset();
    bool AddDevice(QIODevice &device);
    DigestVerdict Verdict();

private:
    void Run();
    void WaitIdle();

    CFileDigest m_digest;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_pending; // blocks waiting for the digest, in order
    bool m_bBusy = false;             // the worker is hashing a block
    bool m_bStop = false;
    std::thread m_worker;             // started with the first block
};

} // namespace Vorlund
