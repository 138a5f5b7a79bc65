#include "network/engine/CDownloadEngine.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include "VorlundObjects/XmlText.h"
#include "network/engine/DownloadFile.h"
#include "network/proxy/AutoProxy.h"
#include "platform/Console.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"

namespace Vorlund {
namespace {

// Body data moves from the reply to the file in blocks larger than this.
const qint64 kWriteBlock = 1048576;
// A block is taken out of the reply in pieces of this size: small enough to
// stay in the processor's cache between the write and the digest.
const int kCopyPiece = 256 * 1024;
// What a reply may hold unread: past it the HTTP layer stops reading the
// socket, so memory stays flat however large the file is. It must exceed the
// write block, or a reply could fill up without ever offering a block.
const qint64 kReplyBufferSize = kWriteBlock + kWriteBlock / 4;
// A background chunk spans bytes start .. start + kBackgroundChunkEnd.
const qint64 kBackgroundChunkEnd = 1048575;
const int kBackgroundRetries = 10;
const int kConnectionCheckMs = 2000;
const int kFirstRateCheckMs = 1000;
const int kRateCheckMs = 2000;
const int kSilenceLimitMs = 20000;
const int kBackgroundSilenceLimitMs = 120000;
// A GET must bring this many bytes in every window of this length.
const qint64 kTrickleWindowMs = 30000;
const qint64 kTrickleLeastBytes = 30 * 1024;

QUrl ParseUrl(const QString &url)
{
    return QUrl(url, QUrl::TolerantMode);
}

// An address as the log shows it: a password in it is masked, and it stays
// on its line.
QString Shown(const QUrl &url)
{
    return OneLine(HideUrlPassword(url.toString(), url.toString()));
}

int HttpStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

unsigned long Id(const void *pointer)
{
    return static_cast<unsigned long>(reinterpret_cast<quintptr>(pointer));
}

// "bytes first-last/total"; total may be "*" (unknown, -1).
bool ParseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(value));
    if (!m.hasMatch())
        return false;
    bool ok1 = false, ok2 = false, ok3 = true;
    *first = m.captured(1).toLongLong(&ok1);
    *last = m.captured(2).toLongLong(&ok2);
    *total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong(&ok3);
    return ok1 && ok2 && ok3 && *first <= *last;
}

// What the reply says the file holds: its Content-Length, or the total of
// its Content-Range where that is larger (a 206 announces only its part in
// Content-Length). 0 when it says neither.
qint64 Announced(const QNetworkReply *reply)
{
    const qint64 length = qMax<qint64>(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    qint64 first = -1, last = -1, total = -1;
    if (!ParseContentRange(reply->rawHeader("Content-Range"), &first, &last, &total))
        return length;
    return qMax(length, total);
}

// Bodies are asked for without a coding (see SendGet), and the network layer
// then undoes none: a body in any coding is not the file's bytes.
bool IsReadableCoding(const QByteArray &coding)
{
    const QByteArray name = coding.trimmed().toLower();
    return name.isEmpty() || name == "identity";
}

} // namespace

// ---------------------------------------------------------------------------
// Addresses

CDownloadEngine::AddressProblem CDownloadEngine::CheckAddress(const QString &url)
{
    const QString scheme = ParseUrl(url).scheme();
    // A file: or data: address would read the local disk, or conjure a file
    // out of the address itself, as if a server had sent it.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return AddressProblem::NotWeb;
    return FileNameOf(url).isEmpty() ? AddressProblem::NoFileName : AddressProblem::None;
}

// The address comes from the server or the command line, so the name must
// not be able to point anywhere but into the folder: encoded separators,
// "..", an empty name and hidden names (which could also collide with our
// own dot files or a partial file) are refused, and so is a name with a line
// break or another control character, which would break the report line
// that names the file.
QString CDownloadEngine::FileNameOf(const QString &url)
{
    const QString encodedPath = ParseUrl(url).path(QUrl::FullyEncoded);
    const QString lastEncoded = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(lastEncoded.toLatin1());
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || OneLine(name) != name
        || name.endsWith(CDownloadFile::PartPathOf(QString())))
        return QString();
    return name;
}

// ---------------------------------------------------------------------------
// Life

CDownloadEngine::CDownloadEngine(QObject *parent)
    : QObject(parent),
      m_pManager(new QNetworkAccessManager(this)),
      m_pConnectionTimer(new QTimer(this)),
      m_pRateTimer(new QTimer(this))
{
    qRegisterMetaType<Vorlund::DownloadResult>();
    qRegisterMetaType<Vorlund::DownloadStep>();
    qRegisterMetaType<Vorlund::DownloadNotice>();
    connect(m_pManager, &QNetworkAccessManager::finished, this, &CDownloadEngine::HttpRequestFinished);
    connect(m_pManager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &CDownloadEngine::OnProxyAuthenticationRequired);
    connect(m_pConnectionTimer, &QTimer::timeout, this, &CDownloadEngine::CheckConnection);
    connect(m_pRateTimer, &QTimer::timeout, this, &CDownloadEngine::CheckDownloadingRate);
}

CDownloadEngine::~CDownloadEngine()
{
    if (!m_bRunning)
        return;
    if (m_pReply) {
        m_pReply->disconnect(this);
        m_pManager->disconnect(this);
        m_pReply->abort();
        m_pReply = nullptr;
    }
    CloseFile(m_job.kind != DownloadKind::UpdateFile);
}

void CDownloadEngine::Start(const DownloadJob &job)
{
    m_job = job;
    m_bRunning = true;
    ++m_nGeneration;
    m_bAborted = false;
    m_pFile.reset();
    m_qsName = FileNameOf(job.url);
    m_qsTarget = QDir(job.targetDir).absoluteFilePath(m_qsName);
    m_nFileSize = 0;
    m_bRangeSupported = false;
    m_nStartByte = 0;
    m_nReplyBytes = 0;
    m_nBytesMoved = 0;
    m_lastModified = QDateTime();
    m_nBackgroundRetries = job.background ? kBackgroundRetries : 0;
    if (m_pManager->proxy() != job.proxy)
        m_pManager->setProxy(job.proxy);
    const quint64 generation = m_nGeneration;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != m_nGeneration || !m_bRunning || !OpenFolder())
            return;
        if (m_job.kind != DownloadKind::UpdateFile)
            StartDescription();
        else
            SendHead(DownloadStep::FileInfo);
    });
}

// The target folder, opened once for the whole job so that nobody can swap
// it meanwhile; every file of the job is opened, renamed and removed in it.
bool CDownloadEngine::OpenFolder()
{
    SafeFiles::Folder::Problem problem = SafeFiles::Folder::Problem::None;
    QString where;
    m_folder = SafeFiles::Folder::Open(m_job.targetDir, &problem, &where);
    if (m_folder.IsOpen())
        return true;
    DownloadResult result = BaseResult(DownloadOutcome::FolderUnsafe);
    result.detail = where;
    switch (problem) {
    case SafeFiles::Folder::Problem::Missing:
    case SafeFiles::Folder::Problem::NotAFolder:
        result.outcome = DownloadOutcome::NoRoom;
        result.space = SpaceVerdict::FolderMissing;
        break;
    case SafeFiles::Folder::Problem::Changeable:
        break;
    default:
        result.outcome = DownloadOutcome::FileNotOpened;
        result.detail = qt_error_string(errno);
        break;
    }
    Finish(result);
    return false;
}

void CDownloadEngine::Cancel()
{
    if (m_bRunning)
        Fail(DownloadOutcome::Cancelled);
}

// ---------------------------------------------------------------------------
// Requests

void CDownloadEngine::SendHead(DownloadStep step)
{
    m_step = step;
    m_bAborted = false;
    if (!Announce(step))
        return;
    const QUrl address = ParseUrl(m_job.url);
    QNetworkRequest request(address);
    request.setRawHeader("Host", address.host().toUtf8());
    request.setRawHeader("range", "bytes=0-");
    if (step == DownloadStep::FileInfo) {
        // Sent with an empty value on purpose (a non-null empty array).
        request.setRawHeader("If-Range", QByteArray(""));
        request.setRawHeader("Accept-Encoding", "*");
        if (AsksIfModified(step))
            request.setRawHeader("If-Modified-Since", m_job.ifModifiedSince.toUtf8());
    }
    m_pReply = m_pManager->head(request);
    RequestSent();
}

// The first HEAD of an update file carries the caller's date, if any; no
// other request does.
bool CDownloadEngine::AsksIfModified(DownloadStep step) const
{
    return m_job.kind == DownloadKind::UpdateFile && step == DownloadStep::FileInfo && !m_job.ifModifiedSince.isNull();
}

bool CDownloadEngine::Notify(DownloadNotice what)
{
    const quint64 generation = m_nGeneration;
    emit notice(what);
    return m_bRunning && generation == m_nGeneration;
}

// Tells that step begins; false when a receiver gave the job up meanwhile.
bool CDownloadEngine::Announce(DownloadStep step)
{
    const quint64 generation = m_nGeneration;
    emit stepStarted(step);
    return m_bRunning && generation == m_nGeneration;
}

void CDownloadEngine::RequestSent()
{
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "request %lu sent for %s", Id(m_pReply),
           Shown(ParseUrl(m_job.url)).toUtf8().constData());
    m_lastActivity.restart();
    m_pConnectionTimer->start(kConnectionCheckMs);
}

void CDownloadEngine::StartDescription()
{
    m_step = DownloadStep::Transfer;
    m_pFile.reset(new CDownloadFile(m_folder, m_qsName, QString()));
    if (m_pFile->OpenFresh() != CDownloadFile::Opened::Ok) {
        Fail(DownloadOutcome::FileNotOpened, m_pFile->ErrorString());
        return;
    }
    SendGet();
}

// The GET of an update file, once per file: a complete file of ours at the
// final name ends the job at once; otherwise the partial file is opened
// (continued where it can be) and the first GET sent.
void CDownloadEngine::StartTransfer()
{
    m_step = DownloadStep::Transfer;
    if (!Announce(DownloadStep::Transfer))
        return;
    if (m_folder.KindOf(m_qsName) != SafeFiles::Kind::Missing) {
        if (IsCompleteFile()) {
            DownloadResult result = BaseResult(DownloadOutcome::AlreadyThere);
            Finish(result);
            return;
        }
        if (!m_folder.Remove(m_qsName)) {
            Fail(DownloadOutcome::FileNotOpened, qt_error_string(errno));
            return;
        }
    }

    // A background download is meant to go unnoticed; its digest waits its
    // turn like any other thread.
    const DigestPriority priority = m_job.background ? DigestPriority::Common : DigestPriority::Favoured;
    m_pFile.reset(new CDownloadFile(m_folder, CDownloadFile::PartPathOf(m_qsName), m_job.expectedDigest, priority));
    switch (m_pFile->OpenPartial(m_job.resumeAllowed && m_bRangeSupported, m_nFileSize)) {
    case CDownloadFile::Opened::Busy:
        m_pFile.reset();
        Fail(DownloadOutcome::Busy);
        return;
    case CDownloadFile::Opened::Failed:
        Fail(DownloadOutcome::FileNotOpened, m_pFile->ErrorString());
        return;
    case CDownloadFile::Opened::Ok:
        break;
    }
    m_nStartByte = m_pFile->Size();
    // A partial file that already holds every byte (an earlier run was
    // stopped after the last chunk): asking for bytes past the end would
    // only earn a 416, so it is verified right away, and reported as a
    // transfer that found all its bytes in place.
    if (m_nStartByte > 0 && m_nStartByte == m_nFileSize) {
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "partial file %s is complete",
               m_pFile->Path().toUtf8().constData());
        const quint64 generation = m_nGeneration;
        emit transferStarted(m_qsTarget, m_nFileSize);
        if (!m_job.background && m_bRunning && generation == m_nGeneration)
            emit progress(m_nFileSize, m_nFileSize, true);
        if (m_bRunning && generation == m_nGeneration)
            CompleteFile();
        return;
    }
    SendGet();
}

// A file at the final name counts as downloaded only when we wrote it: a
// regular file of ours that nobody else can write, of the right size and,
// when the job names one, the right digest. Anything else may have been put
// there by someone who can write the folder.
bool CDownloadEngine::IsCompleteFile() const
{
    QFile file;
    if (!m_folder.OpenRegular(file, m_qsName, SafeFiles::Access::Read) || !SafeFiles::IsPrivateFile(file)
        || file.size() != m_nFileSize)
        return false;
    bool readable = false;
    return CFileDigest::CheckDevice(m_job.expectedDigest, file, &readable) == DigestVerdict::Match && readable;
}

void CDownloadEngine::SendGet()
{
    const QUrl address = ParseUrl(m_job.url);
    QNetworkRequest request(address);
    // Asked for as they are: the network layer would otherwise offer gzip
    // and inflate whatever comes back in memory, where a small compressed
    // answer can grow a thousandfold before any limit of ours applies.
    request.setRawHeader("Accept-Encoding", "identity");
    const bool updateFile = m_job.kind == DownloadKind::UpdateFile;
    if (updateFile) {
        m_nStartByte = m_pFile->Size();
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "host = %s path = %s", address.host().toUtf8().constData(),
               OneLine(address.path()).toUtf8().constData());
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nStartDownloadByte = %lld",
               static_cast<long long>(m_nStartByte));
        request.setRawHeader("Host", address.host().toUtf8());
        // A range end of the total size asks for one byte past the end; the
        // server shortens it to the end of the file.
        const qint64 rangeEnd = m_job.background ? m_nStartByte + kBackgroundChunkEnd : m_nFileSize;
        const SpaceVerdict space = CheckFreeSpace(rangeEnd - m_nStartByte, QFileInfo(m_pFile->Path()).absolutePath());
        if (space != SpaceVerdict::Ok) {
            if (m_pFile->Size() == 0)
                m_pFile->Remove();
            DownloadResult result = BaseResult(DownloadOutcome::NoRoom);
            result.space = space;
            Finish(result);
            return;
        }
        m_nRequestEnd = m_nFileSize;
        if (m_bRangeSupported) {
            request.setRawHeader("range", QStringLiteral("bytes=%1-%2").arg(m_nStartByte).arg(rangeEnd).toLatin1());
            m_nRequestEnd = qMin(rangeEnd + 1, m_nFileSize);
        }
    }
    m_nReplyBytes = 0;
    m_nReplyRead = 0;
    m_nReceivedBytes = 0;
    m_bAborted = false;
    m_step = DownloadStep::Transfer;
    m_getStarted.start();
    m_received = {{0, 0}};
    m_pReply = m_pManager->get(request);
    // Right after get(), before anything else: the HTTP thread applies the
    // limit only from the moment it learns of it, and data it delivered
    // before that widens the limit for the whole transfer.
    m_pReply->setReadBufferSize(kReplyBufferSize);
    connect(m_pReply, &QNetworkReply::downloadProgress, this, &CDownloadEngine::UpdateDataReadProgress64);
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &CDownloadEngine::ReadResponseHeader);
    connect(m_pReply, &QNetworkReply::readyRead, this, &CDownloadEngine::ReadyRead);
    RequestSent();
    if (updateFile) {
        QTimer::singleShot(kFirstRateCheckMs, this, &CDownloadEngine::CheckDownloadingRate);
        m_pRateTimer->start(kRateCheckMs);
        emit transferStarted(m_qsTarget, m_nFileSize);
    }
}

// ---------------------------------------------------------------------------
// The body

void CDownloadEngine::ReadyRead()
{
    if (m_pReply && sender() == m_pReply && m_pFile && m_pReply->bytesAvailable() > kWriteBlock)
        MoveBody(m_pReply);
}

void CDownloadEngine::MoveBody(QNetworkReply *reply)
{
    while (m_bRunning && m_pFile && m_pFile->IsOpen()) {
        const QByteArray block = reply->read(kCopyPiece);
        if (block.isEmpty())
            break;
        m_nReplyRead += block.size();
        if (!WriteBody(block))
            break;
    }
}

bool CDownloadEngine::WriteBody(QByteArray block)
{
    if (m_job.kind != DownloadKind::UpdateFile) {
        // The reader refuses a description this large anyway; no more of it
        // goes into the shared temp folder.
        if (m_pFile->Size() + block.size() > m_job.maxSize) {
            DownloadResult result = BaseResult(DownloadOutcome::TooLarge);
            result.size = m_job.maxSize;
            FailWith(result);
            return false;
        }
    } else {
        // A body whose length was not announced (or announced wrongly) is
        // stopped as soon as it passes the record's size.
        if (BeyondRecord(m_nStartByte + m_nReplyRead)) {
            if (!EndedByAFailedWrite())
                FailWith(BaseResult(DownloadOutcome::LargerThanRecord));
            return false;
        }
        // The partial file never grows past the announced size, nor past
        // the end of the asked range, whatever the server sends (an
        // announced 0 included); the excess makes the download incomplete,
        // and nothing more of it is read.
        const qint64 room = qMax<qint64>(0, m_nRequestEnd - m_pFile->Size());
        if (block.size() > room) {
            block.truncate(int(room));
            if (!m_pFile->Write(block)) {
                WriteFailed();
                return false;
            }
            if (!EndedByAFailedWrite())
                FailWith(BaseResult(DownloadOutcome::Incomplete));
            return false;
        }
    }
    if (m_pFile->Write(block)) {
        m_nReplyBytes += block.size();
        m_nBytesMoved += block.size();
        return true;
    }
    WriteFailed();
    return false;
}

// A write that the disk refused while the job was ending for another reason
// (a cut, a silence, a body past its size) is the reason given: those bytes
// were still on their way to the disk, and a disk without room must not
// pass for a fault of the network or the server. True when it ended the job.
bool CDownloadEngine::EndedByAFailedWrite()
{
    if (!m_pFile || !m_pFile->IsOpen() || m_pFile->Flush())
        return false;
    WriteFailed();
    return true;
}

// The bytes written so far stay: the partial file still holds a prefix of
// the remote file. A folder that has run out of room says so.
void CDownloadEngine::WriteFailed()
{
    LOG_IF(LOG_LEVEL_FATAL, LOG_COMPONENT_UPDATER, "write to %s failed: %s", m_pFile->Path().toUtf8().constData(),
           m_pFile->ErrorString().toUtf8().constData());
    const QString dir = QFileInfo(m_pFile->Path()).absolutePath();
    const qint64 missing = m_job.kind == DownloadKind::UpdateFile ? m_nFileSize - m_pFile->Size() : 0;
    const SpaceVerdict space = CheckFreeSpace(missing, dir);
    if (space != SpaceVerdict::Ok) {
        DownloadResult result = BaseResult(DownloadOutcome::NoRoom);
        result.space = space;
        FailWith(result);
        return;
    }
    Fail(DownloadOutcome::WriteFailed, m_pFile->ErrorString());
}

// ---------------------------------------------------------------------------
// Replies

void CDownloadEngine::ReadResponseHeader()
{
    QNetworkReply *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_pReply)
        return;
    const int status = HttpStatus(reply);
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "\nreply = %lu NetworkError = %d status = %d\n%s", Id(reply),
           int(reply->error()), status, Shown(reply->request().url()).toUtf8().constData());
    if (status == 200 || status == 206) {
        CheckBody(reply, status);
        return;
    }

    DownloadResult result = ReplyResult(DownloadOutcome::HttpError, reply);
    if (m_job.kind != DownloadKind::UpdateFile && (status == 301 || status == 302)) {
        result.outcome = DownloadOutcome::Redirected;
        FailWith(result);
        return;
    }
    // An error page must never reach the partial file. A 416 means that the
    // partial file does not fit the remote file any more: it goes, so the
    // next run starts afresh instead of meeting the same 416 again.
    if (status == 416 && m_pFile)
        m_pFile->Remove();
    FailWith(result);
}

// Before the first byte of a GET is written: its coding must be one the
// network layer undoes, a 206 must continue the partial file at its end, end
// where the request asked and name the announced total, and a 200 to a
// ranged GET (the whole file) starts the partial file again rather than
// append the file to its own prefix.
void CDownloadEngine::CheckBody(QNetworkReply *reply, int status)
{
    const QByteArray coding = reply->rawHeader("Content-Encoding");
    if (!IsReadableCoding(coding)) {
        DownloadResult result = BaseResult(DownloadOutcome::UnreadableCoding);
        result.detail = QString::fromLatin1(coding);
        FailWith(result);
        return;
    }
    if (m_job.kind != DownloadKind::UpdateFile)
        return;
    if (BeyondRecord(Announced(reply))) {
        FailWith(BaseResult(DownloadOutcome::LargerThanRecord));
        return;
    }
    if (status == 200) {
        if (m_nStartByte > 0) {
            LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER,
                   "the server ignored the range; %s starts again from byte 0", m_pFile->Path().toUtf8().constData());
            if (!m_pFile->Restart()) {
                WriteFailed();
                return;
            }
            m_nStartByte = 0;
        }
        m_nRequestEnd = m_nFileSize;
        return;
    }
    // A range that ends elsewhere than asked is no answer to the request: a
    // longer one would outgrow the chunk, a shorter one would leave the
    // rest to requests nobody made.
    qint64 first = -1, last = -1, total = -1;
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    const bool fits = ParseContentRange(contentRange, &first, &last, &total) && first == m_nStartByte
        && (m_nFileSize <= 0 || (total == m_nFileSize && last + 1 == m_nRequestEnd));
    if (fits)
        return;
    DownloadResult result = BaseResult(DownloadOutcome::WrongRange);
    result.detail = QString::fromLatin1(contentRange);
    FailWith(result);
}

void CDownloadEngine::HttpRequestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = HttpStatus(reply);
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER,
           "\nreply = %lu NetworkError = %d\nm_pReply = %lu\nreply QNetworkRequest::HttpStatusCodeAttribute = %d\n%s",
           Id(reply), int(reply->error()), Id(m_pReply), status, Shown(reply->request().url()).toUtf8().constData());
    if (reply != m_pReply)
        return; // a late answer to an earlier request, or one given up
    m_pReply = nullptr;
    if (m_bAborted) {
        m_bAborted = false;
        Finish(m_pendingResult);
        return;
    }

    // The network layer resends a GET whose connection was cut and, when the
    // resent one is cut too, may end it as if it were complete. A body
    // shorter than its own Content-Length is a cut connection, whichever way
    // it was reported.
    const bool cut = m_step == DownloadStep::Transfer && reply->error() == QNetworkReply::NoError && EndedShort(reply);
    const QNetworkReply::NetworkError error = cut ? QNetworkReply::RemoteHostClosedError : reply->error();
    // Only a request that named a date can be told that nothing changed
    // since; to any other, a 304 is a refusal that must not pass for "up to
    // date".
    if (error == QNetworkReply::NoError && status == 304) {
        FailWith(ReplyResult(AsksIfModified(m_step) ? DownloadOutcome::NotModified : DownloadOutcome::HttpError, reply));
        return;
    }
    if (error == QNetworkReply::NoError && status == 407) {
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "Proxy authentication required");
        Repeat(0);
        return;
    }
    if (error != QNetworkReply::NoError && m_job.background && m_nBackgroundRetries > 0) {
        --m_nBackgroundRetries;
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "Error [%d] during background download.", int(error));
        // The next chunk starts where the file ends.
        if (EndedByAFailedWrite())
            return;
        // The unwritten rest of the failed chunk is dropped: the partial file
        // still holds a prefix of the remote file, and the next request
        // continues from its end.
        Repeat(m_job.backgroundPauseMs);
        return;
    }

    if (m_pFile && m_pFile->IsOpen()) {
        MoveBody(reply);
        if (!m_bRunning)
            return; // the write failed and ended the job
        // Only an answer that arrived whole says when the file changed.
        if (error == QNetworkReply::NoError && reply->hasRawHeader("Last-Modified"))
            m_lastModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    }
    if (error != QNetworkReply::NoError) {
        DownloadResult result = ReplyResult(DownloadOutcome::NetworkError, reply);
        if (cut) {
            result.networkError = int(error);
            result.errorString = QStringLiteral("Connection closed");
        }
        HandleNetworkError(result);
        return;
    }

    // The record says how large the file is: a server that announces more
    // is not given the disk to prove it.
    const qint64 announced = Announced(reply);
    if (m_step != DownloadStep::Transfer && BeyondRecord(announced)) {
        DownloadResult result = ReplyResult(DownloadOutcome::LargerThanRecord, reply);
        result.size = announced;
        Finish(result);
        return;
    }
    switch (m_step) {
    case DownloadStep::FileInfo:
        m_nFileSize = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nUpdateFileSize = %lld", static_cast<long long>(m_nFileSize));
        if (m_nFileSize == 0 && !Notify(DownloadNotice::EmptyContentLength))
            return;
        SendHead(DownloadStep::RangeProbe);
        break;
    case DownloadStep::RangeProbe:
        m_bRangeSupported = status == 206;
        if (m_job.background && !m_bRangeSupported && !Notify(DownloadNotice::RangesUnsupportedInBackground))
            return;
        StartTransfer();
        break;
    case DownloadStep::Transfer:
        if (m_job.kind != DownloadKind::UpdateFile) {
            DownloadResult result = BaseResult(DownloadOutcome::Downloaded);
            result.size = m_pFile->Size();
            Finish(result);
        } else {
            TransferEnded();
        }
        break;
    }
}

// The same request again after delayMs: a 407 that the proxy layer did not
// turn into a question, or a background error within the allowance.
void CDownloadEngine::Repeat(int delayMs)
{
    if (delayMs > 0)
        m_pConnectionTimer->stop();
    const quint64 generation = m_nGeneration;
    const DownloadStep step = m_step;
    QTimer::singleShot(delayMs, this, [this, generation, step] {
        if (generation != m_nGeneration || !m_bRunning)
            return;
        if (step != DownloadStep::Transfer)
            SendHead(step);
        else if (m_job.kind != DownloadKind::UpdateFile)
            StartDescription();
        else
            SendGet();
    });
}

bool CDownloadEngine::BeyondRecord(qint64 bytes) const
{
    return m_job.kind == DownloadKind::UpdateFile && m_job.maxBytes > 0 && bytes > m_job.maxBytes;
}

// What was read and what still waits in the reply, against what it announced.
bool CDownloadEngine::EndedShort(QNetworkReply *reply) const
{
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    return known && announced > 0 && m_nReplyRead + reply->bytesAvailable() < announced;
}

void CDownloadEngine::HandleNetworkError(DownloadResult result)
{
    if (EndedByAFailedWrite())
        return;
    // When the error belongs to no class of its own, the folder decides:
    // a folder that has run out of room is the better reason.
    if (m_pFile && m_pFile->IsOpen()) {
        const qint64 missing = m_job.kind == DownloadKind::UpdateFile ? m_nFileSize - m_pFile->Size() : 0;
        result.space = CheckFreeSpace(missing, QFileInfo(m_pFile->Path()).absolutePath());
    }
    Finish(result);
}

// A GET of an update file ended without a network error.
void CDownloadEngine::TransferEnded()
{
    // What was received must be in the file before its size decides.
    if (EndedByAFailedWrite())
        return;
    const qint64 size = m_pFile->Size();
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "QFile(m_qsDownloadedFilePath).size() = %lld",
           static_cast<long long>(size));
    if (m_job.background && size < m_nFileSize) {
        // Only a chunk delivered whole restores the allowance. An answer
        // that brought less than was asked (nothing, a byte, a whole file
        // started again and cut) is an error like a failed request: a server
        // that keeps answering so would otherwise be asked again every
        // pause, for ever, or for a year a byte at a time.
        if (size >= m_nRequestEnd) {
            m_nBackgroundRetries = kBackgroundRetries;
        } else if (m_nBackgroundRetries == 0) {
            Finish(BaseResult(DownloadOutcome::Incomplete));
            return;
        } else {
            --m_nBackgroundRetries;
        }
        m_nStartByte = size;
        Repeat(m_job.backgroundPauseMs);
        return;
    }
    if (size != m_nFileSize) {
        Finish(BaseResult(DownloadOutcome::Incomplete));
        return;
    }
    CompleteFile();
}

void CDownloadEngine::CompleteFile()
{
    if (EndedByAFailedWrite())
        return;
    if (!m_pFile->Commit(m_qsName)) {
        LOG_IF(LOG_LEVEL_FATAL, LOG_COMPONENT_UPDATER, "%s", m_pFile->ErrorString().toUtf8().constData());
        Finish(BaseResult(DownloadOutcome::RenameFailed));
        return;
    }
    const DigestVerdict verdict = m_pFile->Verdict();
    m_pFile->Close();
    if (verdict != DigestVerdict::Match) {
        m_folder.Remove(m_qsName);
        DownloadResult result = BaseResult(DownloadOutcome::DigestMismatch);
        result.digest = verdict;
        Finish(result);
        return;
    }
    Finish(BaseResult(DownloadOutcome::Downloaded));
}

// ---------------------------------------------------------------------------
// Watching the transfer

void CDownloadEngine::UpdateDataReadProgress64(qint64 bytesRead, qint64 totalBytes)
{
    // A reply that is no longer awaited proves nothing about the connection.
    if (!m_bRunning || m_bAborted || sender() != m_pReply)
        return;
    m_lastActivity.restart();
    if (m_step != DownloadStep::Transfer)
        return;
    // The network layer repeats its last notification when the reply
    // finishes; it carries no news and would report the end twice.
    if (bytesRead == m_nReceivedBytes && bytesRead != 0)
        return;
    m_nReceivedBytes = bytesRead;
    if (m_job.kind == DownloadKind::UpdateFile && !m_job.background)
        emit progress(m_nStartByte + bytesRead, m_nFileSize, bytesRead == totalBytes);
}

void CDownloadEngine::CheckDownloadingRate()
{
    if (!m_bRunning || m_step != DownloadStep::Transfer || m_job.kind != DownloadKind::UpdateFile) {
        m_pRateTimer->stop();
        return;
    }
    CTransferRate::Sample sample;
    if (m_rate.Measure(m_nReceivedBytes, m_nFileSize - m_nStartByte - m_nReceivedBytes, &sample))
        emit rateMeasured(sample.bytesPerSecond, sample.secondsLeft);
}

void CDownloadEngine::CheckConnection()
{
    const int limit = m_job.background ? kBackgroundSilenceLimitMs : kSilenceLimitMs;
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "silence %d ms",
           int(m_lastActivity.isValid() ? m_lastActivity.elapsed() : 0));
    if (!m_bRunning || !m_pReply) {
        m_pConnectionTimer->stop();
        return;
    }
    const bool trickles = Trickles();
    if ((!m_lastActivity.isValid() || m_lastActivity.elapsed() <= limit) && !trickles)
        return;
    m_pConnectionTimer->stop();
    if (!EndedByAFailedWrite())
        Fail(DownloadOutcome::LostConnection);
}

// A server that sends a byte now and then never falls silent, and could hold
// a run (and the instance guard) for ever: every half minute of a GET must
// bring 30 KiB, however slow the line. An average over the whole GET would
// let a fast start pay for a trickle that follows it. Called at every
// connection check: the window is measured from the newest count that is at
// least a window old, so it spans 30 s to 30 s and one check.
bool CDownloadEngine::Trickles()
{
    if (m_step != DownloadStep::Transfer || !m_getStarted.isValid() || m_received.isEmpty())
        return false;
    const qint64 now = m_getStarted.elapsed();
    m_received.append({now, m_nReceivedBytes});
    while (m_received.size() > 1 && now - m_received.at(1).atMs >= kTrickleWindowMs)
        m_received.removeFirst();
    const ReceivedAt &from = m_received.first();
    return now - from.atMs >= kTrickleWindowMs && m_nReceivedBytes - from.bytes < kTrickleLeastBytes;
}

void CDownloadEngine::OnProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth)
{
    // Answering may mean asking the user: the silence limit waits for it.
    m_pConnectionTimer->stop();
    emit proxyAuthenticationRequired(proxy, auth);
    if (m_bRunning && m_pReply) {
        // The time spent asking brought no bytes and proves nothing.
        if (m_getStarted.isValid())
            m_received = {{m_getStarted.elapsed(), m_nReceivedBytes}};
        m_lastActivity.restart();
        m_pConnectionTimer->start(kConnectionCheckMs);
    }
}

// ---------------------------------------------------------------------------
// Ending a job

DownloadResult CDownloadEngine::BaseResult(DownloadOutcome outcome) const
{
    DownloadResult result;
    result.outcome = outcome;
    result.kind = m_job.kind;
    result.step = m_step;
    result.url = m_job.url;
    result.path = outcome == DownloadOutcome::WriteFailed && m_pFile ? m_pFile->Path() : m_qsTarget;
    result.size = m_job.kind == DownloadKind::UpdateFile ? m_nFileSize : (m_pFile ? m_pFile->Size() : 0);
    result.bytesMoved = m_nBytesMoved;
    result.lastModified = m_lastModified;
    result.startByte = m_nStartByte;
    return result;
}

// What the reply said at this moment, for the messages.
DownloadResult CDownloadEngine::ReplyResult(DownloadOutcome outcome, QNetworkReply *reply) const
{
    DownloadResult result = BaseResult(outcome);
    result.networkError = int(reply->error());
    result.errorString = reply->errorString();
    result.replyUrl = reply->url().toString();
    result.requestUrl = reply->request().url().toString();
    result.httpStatus = HttpStatus(reply);
    return result;
}

void CDownloadEngine::Fail(DownloadOutcome outcome, const QString &detail)
{
    DownloadResult result = BaseResult(outcome);
    result.detail = detail;
    FailWith(result);
}

// Ends the job with result; an awaited reply is given up first, and the job
// ends when its last signal has come (at once, as the network layer
// delivers the end of an aborted reply right away, or later).
void CDownloadEngine::FailWith(const DownloadResult &result)
{
    QNetworkReply *reply = m_pReply;
    if (!reply) {
        Finish(result);
        return;
    }
    m_bAborted = true;
    m_pendingResult = result;
    reply->abort();
    if (m_pReply == reply) {
        m_pReply = nullptr;
        m_bAborted = false;
        Finish(result);
    }
}

void CDownloadEngine::Finish(DownloadResult result)
{
    if (!m_bRunning)
        return;
    m_bRunning = false;
    ++m_nGeneration;
    m_pConnectionTimer->stop();
    m_pRateTimer->stop();
    // A description is useless in part; a partial update file stays for
    // the next run to resume (unless it was removed on purpose above).
    CloseFile(m_job.kind != DownloadKind::UpdateFile && result.outcome != DownloadOutcome::Downloaded && m_pFile
              && m_pFile->IsOpen());
    QTimer::singleShot(0, this, [this, result] { emit finished(result); });
}

void CDownloadEngine::CloseFile(bool removeFromDisk)
{
    if (!m_pFile)
        return;
    if (removeFromDisk)
        m_pFile->Remove();
    else
        m_pFile->Close();
    m_pFile.reset();
}

} // namespace Vorlund
