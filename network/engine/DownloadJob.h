#pragma once
// What the download engine is asked to do and what it answers: plain values,
// copied freely. The engine knows nothing of the controller, the command
// line or the report formats; the controller turns these into its states,
// messages and report lines.
#include <QDateTime>
#include <QMetaType>
#include <QNetworkProxy>
#include <QString>

#include "VorlundObjects/XmlText.h"
#include "network/engine/FileDigest.h"
#include "network/engine/FreeSpace.h"

namespace Vorlund {

// The requests of an update file, in order; the controller shows them as
// its states. A description has only its Transfer.
enum class DownloadStep { FileInfo, RangeProbe, Transfer };

enum class DownloadKind {
    // HEAD for the size, HEAD probing range support, GET into
    // <name>.vldupd-part (resumed when ranges work), verified while it is
    // received, renamed to <name> when complete.
    UpdateFile,
    // One plain GET straight into a new file <name> in the target folder,
    // at most maxSize bytes: the updates description, or its signature.
    Description,
    Signature
};

struct DownloadJob {
    DownloadKind kind = DownloadKind::UpdateFile;
    QString url;
    // The folder that receives the file.
    QString targetDir;
    // A description or signature is refused beyond this many bytes.
    qint64 maxSize = VldXmlText::MaxDocumentSize;
    // The checksum text of the update record: 32 hexadecimal digits are an
    // MD5 digest, 64 a SHA-256 digest, compared exactly (an upper-case digest
    // never matches); any other text never matches. Empty: not checked.
    QString expectedDigest;
    // An update file is refused when the server announces, or sends, more
    // than this many bytes: the size its record gives, in whole KiB, with
    // room for a last KiB that was rounded away. 0: no bound (a file named
    // by its address alone).
    qint64 maxBytes = 0;
    // A partial file of an earlier run may be continued (update files).
    bool resumeAllowed = true;
    // The gentle mode: 1 MiB ranges 10 s apart, up to 10 errors in a row
    // tolerated (a failed request, or an answer that brings less than the
    // range it was asked for; each retried after the same pause), 120 s of
    // silence instead of 20 before the connection counts as lost.
    bool background = false;
    // Its pause before each further range and after each error.
    int backgroundPauseMs = 10000;
    // Sent as If-Modified-Since on the first HEAD when not null (the
    // --last-modified date exactly as the user wrote it).
    QString ifModifiedSince;
    // Every request of the job goes through this proxy.
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
};


// Things worth telling the user that do not end the job.
enum class DownloadNotice {
    EmptyContentLength,           // the first HEAD announced 0 bytes; the job goes on
    RangesUnsupportedInBackground // background pacing is not possible; the file comes whole
};

enum class DownloadOutcome {
    Downloaded,       // complete and verified at finalPath
    AlreadyThere,     // a complete file of ours was at finalPath already; nothing fetched
    NotModified,      // the first HEAD asked If-Modified-Since and was answered 304
    Redirected,       // a description GET answered 301 or 302
    Cancelled,        // Cancel() was called
    FileNotOpened,    // the file could not be opened (detail: why)
    FolderUnsafe,     // another user could redirect the target folder (detail: where)
    Busy,             // another run is writing the same partial file
    HttpError,        // a GET answered a status other than 200 or 206, or a request
                      // that did not ask If-Modified-Since answered 304 (httpStatus)
    WrongRange,       // a 206 that does not continue the partial file, or does not end
                      // where the request asked (detail: its Content-Range)
    UnreadableCoding, // a body in a coding the network layer does not undo (detail: the coding)
    NetworkError,     // the request failed (networkError, errorString)
    LostConnection,   // nothing arrived for the silence limit
    Incomplete,       // the body ended short of, or ran past, the announced size or the
                      // asked range; in background mode also: answers short of their
                      // range used up the error allowance
    DigestMismatch,   // complete, but not the file the checksum names (digest: how)
    RenameFailed,     // the partial file could not take the final name
    NoRoom,           // the folder cannot take the file (space)
    WriteFailed,      // writing failed for another reason (detail)
    TooLarge,         // a description over its size limit (size: the limit)
    LargerThanRecord  // an update file beyond the job's maxBytes; an announced excess is
                      // refused before a byte is written
};

struct DownloadResult {
    DownloadOutcome outcome = DownloadOutcome::Cancelled;
    // What the job was, the step it was in, and its address.
    DownloadKind kind = DownloadKind::UpdateFile;
    DownloadStep step = DownloadStep::FileInfo;
    QString url;
    // The final file (Downloaded, AlreadyThere); otherwise the file the job
    // wrote or would have written.
    QString path;
    // Size the server announced for an update file; bytes written for a
    // description.
    qint64 size = 0;
    // Bytes this job moved from the network to the disk.
    qint64 bytesMoved = 0;
    // The Last-Modified date of the last answer that arrived whole (invalid
    // when it sent none). Reported by the caller only for a file it accepts:
    // a caller may keep the date for a later --last-modified.
    QDateTime lastModified;
    // Where the last GET began (WrongRange).
    qint64 startByte = 0;
    // What the failed reply said (HttpError, NetworkError): its error number
    // and text at that moment, its address, its status.
    int networkError = 0;
    QString errorString;
    QString replyUrl;
    QString requestUrl;
    int httpStatus = 0;
    // NoRoom, and NetworkError when the error belongs to no known class
    // (then the free-space verdict decides, Ok meaning "just failed").
    SpaceVerdict space = SpaceVerdict::Ok;
    DigestVerdict digest = DigestVerdict::Match;
    // Why, in words, for the messages (file error text, answered range,
    // coding).
    QString detail;
};

} // namespace Vorlund

Q_DECLARE_METATYPE(Vorlund::DownloadJob)
Q_DECLARE_METATYPE(Vorlund::DownloadResult)
Q_DECLARE_METATYPE(Vorlund::DownloadStep)
Q_DECLARE_METATYPE(Vorlund::DownloadNotice)
