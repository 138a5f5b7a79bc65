#pragma once
// CDownloadEngine: fetches one file at a time over HTTP and verifies it while
// it arrives.
//
//   Start(job)                                        one job at a time
//     update file:  HEAD (size) -> HEAD (ranges) -> GET into <name>.vldupd-part
//                   [-> 10 s pause -> next 1 MiB range ...]  (background)
//                   -> size and digest check -> rename to <name>
//     description:  GET into a new <name>
//   finished(result)                                  exactly once per job
//
// The partial file holds the first N bytes of the remote file and nothing
// else, so its size is where a later run resumes. Everything here guards that
// invariant: one writer at a time (an exclusive lock held for the whole
// transfer), a reply is written only after its status, coding and
// Content-Range say that it continues the file at its current end, error
// pages are never written, and the file never grows past the size the server
// announced. The bytes received go to the disk and to the digest on threads
// of their own (CBlockPipeline), written past the page cache where the file
// system allows it; the bytes of a resumed partial file are hashed once
// before the GET, a finished file is never read again, and the final fsync
// and rename cost little.
//
// Everything else runs on the thread that owns the engine, driven by the
// replies of its one QNetworkAccessManager and by its timers; no signal is
// emitted from inside Start().
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QScopedPointer>
#include <QVector>

#include "network/engine/DownloadJob.h"
#include "network/engine/TransferRate.h"
#include "platform/SafeFiles.h"

#include <QAuthenticator>
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace Vorlund {

class CDownloadFile;

class CDownloadEngine : public QObject {
    Q_OBJECT
public:
    explicit CDownloadEngine(QObject *parent = nullptr);
    // A running job is given up: a partial update file stays for the next
    // run, a description copy goes.
    ~CDownloadEngine() override;

    // Why an address is not fetched at all (checked before anything else,
    // also before a proxy is looked up for it).
    enum class AddressProblem { None, NotWeb, NoFileName };
    static AddressProblem CheckAddress(const QString &url);
    // The name under which url's file is saved: the last path component,
    // percent-decoded; empty when it could lead out of the folder or break a
    // line (see CheckAddress).
    static QString FileNameOf(const QString &url);

    // Starts job. A job whose address CheckAddress refuses must not be
    // started. finished() follows exactly once, never from inside Start().
    void Start(const DownloadJob &job);
    // Gives up the running job; finished() with Cancelled follows (at once,
    // or when the reply has delivered its last signal).
    void Cancel();
    bool IsRunning() const { return m_bRunning; }
    // What the running (or last) job fetches.
    DownloadKind Kind() const { return m_job.kind; }

signals:
    void stepStarted(Vorlund::DownloadStep step);
    void notice(Vorlund::DownloadNotice notice);
    // A GET of an update file was sent (each chunk in background mode), or a
    // partial file was found to hold every byte already: the file's final
    // path and the size the server announced.
    void transferStarted(const QString &path, qint64 size);
    // Bytes of the file on disk so far (those of a resumed partial file
    // included) and its announced size; replyComplete when the reply has
    // delivered all it announced. Not emitted in background mode, nor twice
    // for the same count.
    void progress(qint64 fileBytes, qint64 fileSize, bool replyComplete);
    // Every 2 seconds of a transfer (the first after 1 second): the rate of
    // the last interval and the time the rest of the file will take at the
    // average rate of the whole run.
    void rateMeasured(quint32 bytesPerSecond, quint32 secondsLeft);
    // The proxy wants credentials: fill auth, or call Cancel(). Emitted
    // while the request waits (connect directly); the silence watchdog is
    // paused meanwhile, since answering may mean asking the user.
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth);
    void finished(const Vorlund::DownloadResult &result);

private slots:
    void HttpRequestFinished(QNetworkReply *reply);
    void ReadResponseHeader();
    void ReadyRead();
    void UpdateDataReadProgress64(qint64 bytesRead, qint64 totalBytes);
    void CheckConnection();
    void CheckDownloadingRate();
    void OnProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth);

private:
    bool Announce(DownloadStep step);
    bool Notify(DownloadNotice what);
    void SendHead(DownloadStep step);
    bool AsksIfModified(DownloadStep step) const;
    void StartDescription();
    void StartTransfer();
    bool OpenFolder();
    bool IsCompleteFile() const;
    void SendGet();
    void RequestSent();
    void CheckBody(QNetworkReply *reply, int status);
    void MoveBody(QNetworkReply *reply);
    bool WriteBody(QByteArray block);
    void WriteFailed();
    bool EndedByAFailedWrite();
    void Repeat(int delayMs);
    bool EndedShort(QNetworkReply *reply) const;
    bool BeyondRecord(qint64 bytes) const;
    bool Trickles();
    void HandleNetworkError(DownloadResult result);
    void TransferEnded();
    void CompleteFile();
    DownloadResult BaseResult(DownloadOutcome outcome) const;
    DownloadResult ReplyResult(DownloadOutcome outcome, QNetworkReply *reply) const;
    void Fail(DownloadOutcome outcome, const QString &detail = QString());
    void FailWith(const DownloadResult &result);
    void Finish(DownloadResult result);
    void CloseFile(bool removeFromDisk);

    QNetworkAccessManager *m_pManager = nullptr;
    QTimer *m_pConnectionTimer = nullptr;
    QTimer *m_pRateTimer = nullptr;
    QElapsedTimer m_lastActivity;
    QElapsedTimer m_getStarted;
    // Bytes of the current GET as counted at its start and at each
    // connection check of the last trickle window (ms since the GET began).
    struct ReceivedAt {
        qint64 atMs;
        qint64 bytes;
    };
    QVector<ReceivedAt> m_received;
    CTransferRate m_rate;

    // The running job.
    DownloadJob m_job;
    bool m_bRunning = false;
    quint64 m_nGeneration = 0;          // a timer of an ended job finds another number
    DownloadStep m_step = DownloadStep::FileInfo;
    SafeFiles::Folder m_folder;         // the target folder, pinned for the job
    QString m_qsName;                   // the file's name in it
    QString m_qsTarget;                 // the final path, for messages
    QNetworkReply *m_pReply = nullptr;  // the one request awaited
    bool m_bAborted = false;            // the awaited reply was given up; its finished() only ends the job
    DownloadResult m_pendingResult;     // what finished() says once the aborted reply is gone
    QScopedPointer<CDownloadFile> m_pFile;
    qint64 m_nFileSize = 0;             // announced by the first HEAD
    bool m_bRangeSupported = false;
    qint64 m_nStartByte = 0;            // first byte of the current GET
    qint64 m_nRequestEnd = 0;           // the byte after the last one it may write
    qint64 m_nReplyBytes = 0;           // bytes of the current reply written
    qint64 m_nReplyRead = 0;            // bytes read from it (past the announced size too)
    qint64 m_nReceivedBytes = 0;        // as the reply's last progress notification said
    int m_nBackgroundRetries = 0;
    qint64 m_nBytesMoved = 0;
    QDateTime m_lastModified;
};

} // namespace Vorlund
