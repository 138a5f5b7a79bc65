#pragma once
// Signatures made with minisign, and the public keys an administrator trusts.
//
// A public key file (.pub) is two lines:
//   untrusted comment: <anything>
//   Base64 of "Ed" || key id (8 bytes) || Ed25519 public key (32 bytes)
// A signature file (.minisig) is four lines:
//   untrusted comment: <anything>
//   Base64 of algorithm (2 bytes) || key id (8 bytes) || signature (64 bytes)
//   trusted comment: <text>
//   Base64 of the global signature (64 bytes)
// The algorithm "Ed" signs the file itself, "ED" (minisign's default) the
// 64-byte BLAKE2b hash of it. The global signature signs signature || text,
// so the trusted comment cannot be changed either. minisign writes the
// signing time into it as a field "timestamp:<seconds since 1970>"; fields
// are separated by tabs.
//
// What a file must look like, beyond that layout. Anything else is
// Malformed (a signature) or refused (a key); nothing here guesses:
//  - Lines end in "\n" or "\r\n" (minisign on other systems writes those); the
//    last line may lack its line end. Nothing may follow the last line, not
//    even an empty line: the file is fetched byte for byte, and an appendix
//    would be a place to smuggle data past a reader that stops early.
//  - Comment lines begin with exactly "untrusted comment:" and
//    "trusted comment: " (the signed text is what follows the space).
//  - Base64 lines are the standard alphabet with "=" padding and nothing else:
//    no blanks, no line breaks inside, no bits left over, and exactly the
//    length of their content (100 characters for a signature, 56 for a key,
//    88 for a global signature).
//  - No NUL byte anywhere: minisign writes text, and a NUL would make the
//    trusted comment read differently to a C program than to this one.
//  - A signature file is at most kMaxFileSize bytes (minisign's comments are
//    at most 1 KiB each, so its files stay under 2.5 KiB), a key file too.
// The key id is compared as its 8 raw bytes. Lines after the last one that
// minisign itself would ignore are refused here: the result is stricter
// than "minisign -V", never more lenient.
#include <QByteArray>
#include <QList>
#include <QString>

namespace Minisign {

// The largest signature or public key file accepted, in bytes.
constexpr int kMaxFileSize = 8192;

struct PublicKey {
    QByteArray keyId; // 8 bytes, as stored in the files
    QByteArray key;   // 32 bytes, Ed25519
    QString file;     // where it was read from, for messages; may be empty
};

// A key file's bytes as a key; false when they are not one (see above; the
// algorithm must be "Ed").
bool ParsePublicKey(const QByteArray &text, PublicKey *key);

// The key id as minisign prints it ("minisign public key 44B53BC2AC8F029F",
// "-P" on the command line): the 8 bytes read as a little-endian number, in
// upper-case hexadecimal without leading zeros. Empty for an id that is not
// 8 bytes.
QString KeyIdText(const QByteArray &keyId);

enum class Verdict {
    Valid,      // made by one of the keys over these bytes, comment untouched
    Malformed,  // not a signature file as described above
    UnknownKey, // well-formed, but its key id is none of the keys'
    Mismatch,   // by a known key id, but the signature or the global
                // signature does not verify: the file or the trusted
                // comment was changed, or the signer is another key that
                // uses the same id
};

struct Verification {
    Verdict verdict = Verdict::Malformed;
    // The key id named by the signature, unless Malformed. Authenticated
    // only when Valid; otherwise just worth naming in a message.
    QByteArray keyId;
    // The key that verified it (Valid only).
    QString keyFile;
    // The remaining fields are set for Valid only: nothing unauthenticated is
    // handed out. The trusted comment, decoded as UTF-8.
    QString trustedComment;
    // Whether the trusted comment holds exactly one field "timestamp:<digits>"
    // whose value fits a qint64; timestamp is then that value (seconds since
    // 1970, UTC), else 0. A comment with a malformed or repeated timestamp
    // field has none: it is signed, so it is what the signer wrote, but no
    // signing time can be read from it.
    bool hasTimestamp = false;
    qint64 timestamp = 0;
};

// Verifies data against signature (the bytes of a .minisig file) with the
// trusted keys. Several keys may carry the same id (the same key installed
// twice); the signature is valid when one of them verifies it.
Verification Verify(const QByteArray &data, const QByteArray &signature, const QList<PublicKey> &keys);

// The signing time in a trusted comment, as Verification reports it.
bool ParseTimestamp(const QByteArray &trustedComment, qint64 *timestamp);

// The keys an administrator trusts: every "*.pub" file of one folder
// (names starting with "." are left out, as a shell's *.pub would). The
// folder and its key files may only be writable by root or the running
// (effective) user, and the folders above it only by them or, when the
// sticky bit keeps others from renaming entries they do not own, by
// anyone: otherwise whoever can write there decides which keys are trusted.
enum class KeysStatus {
    Ok,           // keys holds every key (none when the folder does not
                  // exist or holds no key file)
    FolderUnsafe, // the folder, or a folder above it, is not safe
    KeyUnsafe,    // a key file is not safe
    KeyMalformed, // a key file is not a public key, or too large
    Unreadable,   // the folder or a key file cannot be read (error is the errno)
};

enum class KeysProblem {
    None,
    NotADirectory,    // the folder's name stands for something else (a file,
                      // a symbolic link to nothing)
    NotOwned,         // owned by neither root nor the running user
    WritableByOthers, // a group or other write bit (with an ACL, the mask)
    SymbolicLink,     // a key file is a symbolic link
    NotARegularFile,  // a key file is a folder, FIFO, device or socket
    TooLarge,         // a key file is larger than kMaxFileSize
    BadFormat,        // a key file is not a public key
    ReadError,        // see error
};

struct TrustedKeys {
    KeysStatus status = KeysStatus::Ok;
    KeysProblem problem = KeysProblem::None;
    // The folder or file the problem is about (empty for Ok).
    QString path;
    int error = 0;
    // Empty unless status is Ok: a refused folder trusts no key.
    QList<PublicKey> keys;
    // The folder the keys came from, as it was opened (symbolic links
    // resolved).
    QString folder;
};

// Reads the keys of dir (GetTrustedKeysDir() for the program; a relative
// path is taken from the current folder, an empty one is refused as
// NotADirectory). The key files are read in name order, and the first
// problem ends the reading.
TrustedKeys LoadTrustedKeys(const QString &dir);

} // namespace Minisign
