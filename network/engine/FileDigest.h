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

#include <memory>

class QIODevice;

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
    struct State;
    std::unique_ptr<State> m_pState; // only for a known kind
};

} // namespace Vorlund
