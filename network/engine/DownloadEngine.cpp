// The download engine: the HTTP side of CUpdater.
//
// One file costs three requests, each answered in HttpRequestFinished:
//
//   StateDownloadNext (6)   HEAD, "range: bytes=0-"   -> m_nUpdateFileSize
//   StateProbeRange (26)    HEAD, "range: bytes=0-"   -> m_bRangeSupported (206)
//   StateDownloadFile (7)   GET into <target>.vldupd-part, resumed from its size
//                           when ranges work; size check, rename, MD5, Status 2
//
// The updates description takes a single plain GET in StateStart (2), straight
// into the temporary directory.
//
// The partial file holds the first N bytes of the remote file and nothing
// else, so its size is the resume offset. Everything here guards that
// invariant: a reply is written only after its status and Content-Range say
// that it continues the file at its current end, error pages are never
// written, and the file never grows past the size the server announced.
#include "updater/CUpdater.h"

#include "network/proxy/AutoProxy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <cerrno>

#include "VorlundObjects/Updates.h"
#include "VorlundObjects/XmlText.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"
#include "updater/Reports.h"
#include "updater/UpdaterCommandLine.h"

namespace {

// An address as messages and the log show it: a password in it is masked,
// and it stays on its line.
QString Shown(const QUrl &url)
{
    return OneLine(HideUrlPassword(url.toString(), url.toString()));
}

QString Shown(const QString &url)
{
    return OneLine(HideUrlPassword(url, url));
}

// Body data moves from the reply to the file in blocks larger than this.
const qint64 kWriteBlock = 1048576;
// A block is copied out of the reply through a buffer of this size: small
// enough to stay in the processor's cache between the copy and the write,
// which makes the write about twice as fast as one copy of the whole block.
const int kCopyPiece = 256 * 1024;
// What a reply may hold unread: past it the HTTP layer stops reading the
// socket, so memory stays flat however large the file is.
const qint64 kReplyBufferSize = 4 * kWriteBlock;
// A background chunk spans bytes start .. start + kBackgroundChunkEnd.
const qint64 kBackgroundChunkEnd = 1048575;
const int kConnectionCheckMs = 2000;
const int kFirstRateCheckMs = 1000;
const int kRateCheckMs = 2000;

const char kPartSuffix[] = ".vldupd-part";
// Files we write: readable by everyone, writable by us alone. The copy of
// the description in the shared temp folder is for us alone.
const unsigned kDownloadFileMode = 0644;
const unsigned kDescriptionFileMode = 0600;
const char kLastModifiedFormat[] = "ddd, dd MMM yyyy HH:mm:ss 'GMT'";
const char kIncompleteUpdateKey[] = "User Preferences/Update/Incomplete Update";

const char kMsgCannotConnect[] = "Unable to connect to the Vorlund Update site.";
const char kMsgDescriptionReadFailed[] =
    "Updating failed as there was an error reading the updates description file.";
const char kHintCheckConnection[] = "Please check your Internet connection and try again.";
const char kMsgFolderMissing[] = "Updating failed as the download folder you specified does not exist.";
const char kHintExistingFolder[] = "Please select an existing folder and try again.";
const char kHintAnotherFolder[] = "Please select another folder and try again.";


QUrl ParseUrl(const QString &url)
{
    return QUrl(url, QUrl::TolerantMode);
}

// The name under which the file of url is saved: the last component of the
// address's path, percent-decoded. The address comes from the server or the
// command line, so the name must not be able to point anywhere but into the
// download folder: encoded separators, "..", an empty name and hidden names
// (which could also collide with our own dot files or a partial file) are
// refused, and so is a name with a line break or another control character,
// which would break the report line that names the file. Returns an empty
// string for those.
QString SafeFileName(const QString &url)
{
    const QString encodedPath = ParseUrl(url).path(QUrl::FullyEncoded);
    const QString lastEncoded = encodedPath.mid(encodedPath.lastIndexOf(QLatin1Char('/')) + 1);
    const QString name = QUrl::fromPercentEncoding(lastEncoded.toLatin1());
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || OneLine(name) != name
        || name.endsWith(QLatin1String(kPartSuffix)))
        return QString();
    return name;
}

// Only the web is asked for files: a file: or data: address would read the
// local disk, or conjure a file from the address itself, as if a server had
// sent it.
bool IsWebAddress(const QString &url)
{
    const QString scheme = ParseUrl(url).scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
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

int HttpStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Next state for a failed request, by the class of the network error; 0 when
// the error belongs to neither class (the caller decides then).
int StateForNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
        return CUpdater::StateLostConnection;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownProxyError:
        return CUpdater::StateConnectionFailed;
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Requests

void CUpdater::DownloadNext()
{
    if (m_lstDownloadQueue.isEmpty())
        return;

    if (m_nState == StateDownloadNext || m_nState == StateProbeRange) {
        const QString url = m_lstDownloadQueue.first()->getFilePath();
        // Refuse an address that is no web address or names no file of its
        // own before asking anyone anything.
        if (m_nState == StateDownloadNext && !AcceptDownloadAddress(url))
            return;
        if (NeedsProxyAutoConfig(url))
            return;
        if (m_nState == StateDownloadNext)
            RequestFileInfo(url);
        else
            RequestRangeProbe(url);
        return;
    }

    if (m_nState != StateDownloadFile)
        return;
    m_pCurrentUpdate = m_lstDownloadQueue.takeFirst();
    if (!m_bUpdateDuringInstallation && !m_bBackgroundDownload)
        PrintProgressText(QStringLiteral("Downloading ") + LocalizedText(m_pCurrentUpdate->getUpdateName())
                          + QStringLiteral(" update file to ") + m_qsDownloadDir + QStringLiteral(" ."));
    StartDownload(m_pCurrentUpdate->getFilePath(), m_qsDownloadDir);
}

void CUpdater::RequestFileInfo(const QString &url)
{
    QNetworkRequest request = HeadRequest(url);
    // Sent with an empty value on purpose (a non-null empty array).
    request.setRawHeader("If-Range", QByteArray(""));
    request.setRawHeader("Accept-Encoding", "*");
    if (m_cmdLine.has(optLastModified))
        request.setRawHeader("If-Modified-Since", m_cmdLine.value(optLastModified).toUtf8());
    SendHead(request);
}

void CUpdater::RequestRangeProbe(const QString &url)
{
    SendHead(HeadRequest(url));
}

// Both HEAD requests start alike: "Host" and the whole range.
QNetworkRequest CUpdater::HeadRequest(const QString &url)
{
    m_qsUrl = url;
    m_bAborted = false;
    const QUrl address = ParseUrl(url);
    QNetworkRequest request(address);
    request.setRawHeader("Host", address.host().toUtf8());
    request.setRawHeader("range", "bytes=0-");
    return request;
}

void CUpdater::SendHead(const QNetworkRequest &request)
{
    m_pReply = m_pNetworkManager->head(request);
    RequestSent();
}

void CUpdater::RequestSent()
{
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nState = %d m_pReply = %lu", m_nState,
           static_cast<unsigned long>(reinterpret_cast<quintptr>(m_pReply)));
    m_pLostConnectionTimeout->restart();
    m_pConnectionTimer->start(kConnectionCheckMs);
}

void CUpdater::DownloadUpdatesDescription(const QString &url)
{
    const QString address = url.isEmpty() ? GetDefaultUpdateUrl(UpdateUrlCode(m_qsUpdateMode)) : url;
    if (!AcceptDownloadAddress(address) || NeedsProxyAutoConfig(address))
        return;
    StartDownload(address, QDir::tempPath());
}

bool CUpdater::AcceptDownloadAddress(const QString &url)
{
    QString reason;
    if (!IsWebAddress(url))
        reason = QStringLiteral("only http and https addresses are downloaded");
    else if (SafeFileName(url).isEmpty())
        reason = QStringLiteral("the address does not end in a file name that can be saved in the download folder");
    if (reason.isEmpty())
        return true;
    ShowMessage(MessageError, QStringLiteral("Unable to download %1: %2.").arg(Shown(url), reason));
    SetState(StateDownloadFailed, 0);
    return false;
}

void CUpdater::StartDownload(const QString &url, const QString &dir)
{
    m_qsUrl = url;
    m_qsDownloadedFilePath.clear();
    if (!AcceptDownloadAddress(url))
        return;
    const QString name = SafeFileName(url);
    const QString target = QDir(dir).absoluteFilePath(name);
    const bool updateFile = m_nState == StateDownloadFile;

    if (m_pCurrentUpdate && SafeFiles::KindAt(target) != SafeFiles::Kind::Missing) {
        if (IsCompleteDownload(target)) {
            FileAlreadyDownloaded(target);
            return;
        }
        SafeFiles::RemoveEntry(target);
    }

    m_nStartDownloadByte = 0;
    m_bBodyOverflow = false;
    bool opened = false;
    if (updateFile) {
        const QString partPath = target + QLatin1String(kPartSuffix);
        m_pFile = new SafeFiles::NamedFile(partPath);
        opened = OpenPartialFile(*m_pFile);
        // A partial file that already holds every byte (an earlier run was
        // stopped after the last chunk): asking for bytes past the end would
        // only earn a 416, so verify it right away. It is reported as a
        // transfer that found all its bytes in place, so a caller still
        // learns the path and sees the file reach its end.
        if (opened && m_nStartDownloadByte > 0 && m_nStartDownloadByte == m_nUpdateFileSize) {
            CloseDownloadFile(false);
            m_qsDownloadedFilePath = QFileInfo(partPath).absoluteFilePath();
            LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "partial file %s is complete",
                   partPath.toUtf8().constData());
            ReportTransferStart(target);
            if (!m_bBackgroundDownload)
                ReportProgress(0, 0);
            CompleteUpdateFile();
            return;
        }
    } else {
        // The description goes to a shared temporary directory: an old copy,
        // or anything planted under its name (a link to another file), is
        // removed, and the new file is created exclusively so the write can
        // only land in a file of our own.
        m_pFile = new SafeFiles::NamedFile(target);
        opened = SafeFiles::CreateFresh(*m_pFile, kDescriptionFileMode);
    }

    if (!opened) {
        const QString error = qt_error_string(errno);
        m_pConnectionTimer->stop();
        ShowMessage(MessageError, QStringLiteral("Unable to save the file\n%1 in %2.\n%3").arg(name, dir, error));
        delete m_pFile;
        m_pFile = nullptr;
        SetState(StateFileOpenFailed, 0);
        return;
    }

    m_bAborted = false;
    const QUrl address = ParseUrl(url);
    QNetworkRequest request(address);
    if (updateFile) {
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "host = %s path = %s", address.host().toUtf8().constData(),
               address.path().toUtf8().constData());
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nStartDownloadByte = %lld",
               static_cast<long long>(m_nStartDownloadByte));
        request.setRawHeader("Host", address.host().toUtf8());
        // A range end of the total size asks for one byte past the end; the
        // server shortens it to the end of the file.
        const qint64 rangeEnd =
            m_bBackgroundDownload ? m_nStartDownloadByte + kBackgroundChunkEnd : m_nUpdateFileSize;
        const int rc = CheckFreeSpace(rangeEnd - m_nStartDownloadByte, QFileInfo(*m_pFile).absolutePath());
        if (rc != 0) {
            CloseDownloadFile(m_pFile->size() == 0);
            Finish(rc);
            return;
        }
        if (m_bRangeSupported)
            request.setRawHeader("range",
                                 QStringLiteral("bytes=%1-%2").arg(m_nStartDownloadByte).arg(rangeEnd).toLatin1());
        m_nReceivedBytes = 0;
    }
    m_pReply = m_pNetworkManager->get(request);
    // Right after get(), before anything else: the HTTP thread applies the
    // limit only from the moment it learns of it, and data it delivered
    // before that widens the limit for the whole transfer.
    m_pReply->setReadBufferSize(kReplyBufferSize);
    if (updateFile)
        SetIncompleteUpdate(true);
    connect(m_pReply, &QNetworkReply::downloadProgress, this, &CUpdater::UpdateDataReadProgress64);
    connect(m_pReply, &QNetworkReply::metaDataChanged, this, &CUpdater::ReadResponseHeader);
    connect(m_pReply, &QNetworkReply::readyRead, this, &CUpdater::ReadyRead);
    RequestSent();
    if (updateFile) {
        QTimer::singleShot(kFirstRateCheckMs, this, &CUpdater::CheckDownloadingRate);
        m_pRateTimer->start(kRateCheckMs);
        ReportTransferStart(target);
    }
}

// A file at the final name counts as downloaded only when we wrote it: a
// regular file of ours that nobody else can write, of the right size and,
// when the record has one, the right checksum. Anything else may have been
// put there by someone who can write the download folder.
bool CUpdater::IsCompleteDownload(const QString &target) const
{
    QFile file(target);
    if (!SafeFiles::OpenRegular(file, SafeFiles::Access::Read) || !SafeFiles::IsPrivateFile(file)
        || file.size() != m_nUpdateFileSize)
        return false;
    const QString checkSum = m_pCurrentUpdate->getCheckSum();
    // Exact comparison: an upper-case checksum never matches.
    return checkSum.isEmpty() || checkSum == Md5OfOpenFile(file);
}

// The partial file to continue, or a new one. A partial file is continued
// only when it is a file of ours alone that the remote file can extend
// (ranges work and it is not longer than the remote file); anything else
// at its name (a link, a FIFO, a file another user planted or can write) is
// removed, never followed, and the download starts at byte 0. Sets
// m_nStartDownloadByte; false with errno when no file could be opened.
bool CUpdater::OpenPartialFile(QFile &partFile)
{
    m_nStartDownloadByte = 0;
    if (SafeFiles::KindAt(partFile.fileName()) != SafeFiles::Kind::Missing) {
        if (SafeFiles::OpenRegular(partFile, SafeFiles::Access::Append)) {
            const qint64 size = partFile.size();
            if (SafeFiles::IsPrivateFile(partFile) && m_bRangeSupported && size <= m_nUpdateFileSize) {
                m_nStartDownloadByte = size;
                return true;
            }
            partFile.close();
        }
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "%s is not continued",
               partFile.fileName().toUtf8().constData());
    }
    return SafeFiles::CreateFresh(partFile, kDownloadFileMode);
}

void CUpdater::ReportTransferStart(const QString &target)
{
    if (!m_bUpdateDuringInstallation)
        return;
    if (m_cmdLine.has(optFormatOutput)) {
        ReportLine("FILE_PATH: ", target);
        ReportLine("FILE_SIZE: ", m_nUpdateFileSize);
    } else {
        PrintBareLine(target);
    }
}

void CUpdater::FileAlreadyDownloaded(const QString &target)
{
    if (m_bUpdateDuringInstallation) {
        ReportTransferStart(target);
        if (m_cmdLine.has(optFormatOutput))
            ReportLine("PROGRESS: ", qint64(100));
        else
            PrintBareLine(QStringLiteral("100"));
        Finish(0);
        return;
    }
    ReportError("The file '%s' already exists.", target.toUtf8().constData());
    m_pCurrentUpdate->setFilePath(target);
    m_pCurrentUpdate->setStatus(StatusDownloaded);
    NextFileOrFinish();
}

void CUpdater::NextFileOrFinish()
{
    if (!m_lstDownloadQueue.isEmpty()) {
        SetState(StateDownloadNext, 0);
        return;
    }
    m_pCurrentUpdate = nullptr;
    SetState(StateDownloadsFinished, 0);
}

// ---------------------------------------------------------------------------
// The body

void CUpdater::ReadyRead()
{
    if (m_pReply && m_pFile && m_pReply->bytesAvailable() > kWriteBlock)
        MoveBodyToFile(m_pReply);
}

void CUpdater::MoveBodyToFile(QNetworkReply *reply)
{
    static QByteArray piece(kCopyPiece, Qt::Uninitialized);
    while (m_pFile) {
        const qint64 n = reply->read(piece.data(), piece.size());
        if (n <= 0)
            break;
        WriteBody(piece.constData(), n);
    }
}

void CUpdater::WriteBody(const char *data, qint64 size)
{
    if (m_nState == StateStart && m_pFile->size() + size > VldXmlText::MaxDocumentSize) {
        RefuseOversizedDescription();
        return;
    }
    if (m_nState == StateDownloadFile && m_nUpdateFileSize > 0) {
        // The partial file never grows past the announced size, whatever the
        // server sends; the excess makes the download incomplete.
        const qint64 room = qMax<qint64>(0, m_nUpdateFileSize - m_pFile->size());
        if (size > room) {
            m_bBodyOverflow = true;
            size = room;
        }
    }
    if (size > 0 && m_pFile->write(data, size) != size)
        WriteFailed();
}

// The reader refuses a description this large anyway; no more of it is
// written into the shared temp folder.
void CUpdater::RefuseOversizedDescription()
{
    ReportError("The updates description %s is larger than %lld bytes.", Shown(m_qsUrl).toUtf8().constData(),
                static_cast<long long>(VldXmlText::MaxDocumentSize));
    m_bAborted = true;
    if (m_pReply)
        m_pReply->abort();
    CloseDownloadFile(true);
    ShowMessage(MessageError, QLatin1String(kMsgDescriptionReadFailed));
    Finish(9);
}

void CUpdater::WriteFailed()
{
    const QFileInfo file(*m_pFile);
    const QString error = m_pFile->errorString();
    LOG_IF(LOG_LEVEL_FATAL, LOG_COMPONENT_UPDATER, "write to %s failed: %s", file.absoluteFilePath().toUtf8().constData(),
           error.toUtf8().constData());
    const qint64 missing = m_nUpdateFileSize - file.size();
    m_bAborted = true;
    if (m_pReply)
        m_pReply->abort();
    CloseDownloadFile(m_nState != StateDownloadFile);
    const int rc = CheckFreeSpace(missing, file.absolutePath());
    if (rc != 0) {
        Finish(rc);
        return;
    }
    ShowMessage(MessageError,
                QStringLiteral("Unable to save the file\n%1 in %2.\n%3").arg(file.fileName(), file.absolutePath(), error));
    SetState(StateDownloadFailed, 0);
}

void CUpdater::CloseDownloadFile(bool removeFromDisk)
{
    if (!m_pFile)
        return;
    m_pFile->close();
    if (removeFromDisk)
        m_pFile->remove();
    delete m_pFile;
    m_pFile = nullptr;
}

// ---------------------------------------------------------------------------
// Replies

void CUpdater::ReadResponseHeader()
{
    QNetworkReply *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_pReply)
        return;
    const int status = HttpStatus(reply);
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER,
           "\nreply = %lu NetworkError = %d m_nState = %d\nreply->request().url().toString() = \n%s",
           static_cast<unsigned long>(reinterpret_cast<quintptr>(reply)), int(reply->error()), m_nState,
           Shown(reply->request().url()).toUtf8().constData());
    if (status == 200 || status == 206 || status == 304) {
        if (m_nState == StateDownloadFile && m_pFile)
            CheckBodyContinuesFile(reply, status);
        return;
    }

    ReportDownloadError(reply);
    if (m_nState == StateStart)
        CloseDownloadFile(true);
    if ((status == 301 || status == 302) && m_nState == StateStart) {
        m_bDescriptionRead = true;
        SetState(StateNoUpdates, 0);
        return;
    }

    // An error page must never reach the partial file. A 416 means that the
    // partial file does not fit the remote file any more: drop it, so the
    // next run starts afresh instead of meeting the same 416 again.
    CloseDownloadFile(m_nState != StateDownloadFile || status == 416);
    m_bAborted = true;
    reply->abort();
    ShowMessage(MessageError, QLatin1String(kMsgCannotConnect), QLatin1String(kHintCheckConnection));
    SetState(status == 416 ? StateRangeNotSatisfiable : StateDownloadFailed, 0);
}

void CUpdater::CheckBodyContinuesFile(QNetworkReply *reply, int status)
{
    if (status == 200) {
        // The whole file is coming (the server ignored the range): start the
        // partial file again rather than append the file to its own prefix.
        if (m_nStartDownloadByte > 0) {
            LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER,
                   "the server ignored the range; %s starts again from byte 0",
                   m_pFile->fileName().toUtf8().constData());
            m_pFile->resize(0);
            m_nStartDownloadByte = 0;
        }
        return;
    }
    if (status != 206)
        return;

    qint64 first = -1, last = -1, total = -1;
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    const bool fits = ParseContentRange(contentRange, &first, &last, &total)
        && first == m_nStartDownloadByte
        && (m_nUpdateFileSize <= 0 || total == m_nUpdateFileSize);
    if (fits)
        return;

    ReportError("The server answered the range of %s with \"Content-Range: %s\"; "
                "expected bytes from %lld of %lld. Download url %s.",
                m_pFile->fileName().toUtf8().constData(), contentRange.constData(),
                static_cast<long long>(m_nStartDownloadByte), static_cast<long long>(m_nUpdateFileSize),
                Shown(m_qsUrl).toUtf8().constData());
    CloseDownloadFile(false);
    m_bAborted = true;
    reply->abort();
    ShowMessage(MessageError, QLatin1String(kMsgCannotConnect), QLatin1String(kHintCheckConnection));
    SetState(StateDownloadFailed, 0);
}

void CUpdater::HttpRequestFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    const int status = HttpStatus(reply);
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER,
           "\nreply = %lu NetworkError = %d\nm_pReply = %lu m_nState = %d\n"
           "reply QNetworkRequest::HttpStatusCodeAttribute = %d\nreply->request().url().toString() = \n%s",
           static_cast<unsigned long>(reinterpret_cast<quintptr>(reply)), int(reply->error()),
           static_cast<unsigned long>(reinterpret_cast<quintptr>(m_pReply)), m_nState, status,
           Shown(reply->request().url()).toUtf8().constData());

    if (m_bAborted) {
        if (m_nState != StateExit)
            SetState(StateDone, 0);
        m_pReply = nullptr;
        return;
    }
    if (reply != m_pReply)
        return; // a late answer to an earlier request
    m_pReply = nullptr;

    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError && status == 304) {
        const QString text =
            QStringLiteral("The file %1 has not been downloaded because it is up to date.").arg(Shown(reply->request().url()));
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "%s", text.toUtf8().constData());
        CloseDownloadFile(m_nState != StateDownloadFile);
        ShowMessage(MessageInfo, text);
        SetState(StateNotModified, 0);
        return;
    }
    if (error == QNetworkReply::NoError && status == 407) {
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "Proxy authentication required");
        if (m_nState == StateDownloadFile) {
            // Ask again for the same file: the state machine in state 7 would
            // take the next one off the queue.
            CloseDownloadFile(false);
            QTimer::singleShot(0, this, [this] {
                if (m_nState == StateDownloadFile && m_pCurrentUpdate)
                    StartDownload(m_pCurrentUpdate->getFilePath(), m_qsDownloadDir);
            });
        } else {
            CloseDownloadFile(true);
            SetState(m_nState, 0);
        }
        return;
    }
    if (error != QNetworkReply::NoError && m_bBackgroundDownload && m_nBackgroundRetries > 0) {
        --m_nBackgroundRetries;
        RetryAfterBackgroundError(error);
        return;
    }

    if (m_pFile) {
        m_qsDownloadedFilePath = QFileInfo(*m_pFile).absoluteFilePath();
        MoveBodyToFile(reply);
        if (!m_pFile) // the write failed and ended the run
            return;
        if (reply->hasRawHeader("Last-Modified")) {
            const QDateTime modified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
            if (modified.isValid())
                ReportLine("Last-Modified: ", QLocale::c().toString(modified.toUTC(), QLatin1String(kLastModifiedFormat)));
        }
        if (m_nState == StateDownloadFile)
            m_pFile->flush();
        m_pFile->close();
    }

    if (error != QNetworkReply::NoError) {
        HandleNetworkError(reply);
        return;
    }
    CloseDownloadFile(false);

    switch (m_nState) {
    case StateStart:
        SetState(StateReadDescription, 0);
        break;
    case StateDownloadNext:
        m_nUpdateFileSize = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nUpdateFileSize = %lld",
               static_cast<long long>(m_nUpdateFileSize));
        SetState(StateProbeRange, 0);
        if (m_nUpdateFileSize == 0)
            ReportError("Content-Length is empty. Download will not succeeded");
        break;
    case StateProbeRange:
        m_bRangeSupported = status == 206;
        if (m_bBackgroundDownload && !m_bRangeSupported) {
            static const char text[] = "Server doesn't support range download. Backgroud flag (-bd) will be "
                                       "ignored. Download bandwidth won't be reduced.";
            PrintError("%s", text);
            LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "%s", text);
        }
        SetState(StateDownloadFile, 0);
        break;
    case StateDownloadFile:
        CompleteUpdateFile();
        break;
    default:
        break;
    }
}

void CUpdater::HandleNetworkError(QNetworkReply *reply)
{
    ReportDownloadError(reply);
    bool hadFile = false;
    qint64 fileSize = 0;
    QString fileDir;
    if (m_pFile) {
        hadFile = true;
        const QFileInfo info(*m_pFile);
        fileSize = info.size();
        fileDir = info.absolutePath();
        // The description is useless in part; a partial update file stays
        // for the next run to resume.
        CloseDownloadFile(!m_pCurrentUpdate);
    }
    ShowMessage(MessageError, QLatin1String(kMsgCannotConnect), QLatin1String(kHintCheckConnection));

    const int next = StateForNetworkError(reply->error());
    if (next != 0) {
        SetState(next, 0);
        return;
    }
    if (hadFile) {
        const int rc = CheckFreeSpace(m_nUpdateFileSize - fileSize, fileDir);
        if (rc != 0) {
            Finish(rc);
            return;
        }
    }
    SetState(StateDownloadFailed, 0);
}

void CUpdater::CompleteUpdateFile()
{
    const qint64 size = QFileInfo(m_qsDownloadedFilePath).size();
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "QFile(m_qsDownloadedFilePath).size() = %lld",
           static_cast<long long>(size));

    if (m_bBackgroundDownload && size < m_nUpdateFileSize && !m_bBodyOverflow) {
        ScheduleBackgroundChunk();
        return;
    }
    if (size != m_nUpdateFileSize || m_bBodyOverflow) {
        m_bAborted = true;
        Finish(24);
        return;
    }

    SetIncompleteUpdate(false);
    m_nUpdateFileSize = 0;
    const QString partPath = m_qsDownloadedFilePath;
    m_qsDownloadedFilePath.chop(int(qstrlen(kPartSuffix)));
    if (!MoveFileReplacing(partPath, m_qsDownloadedFilePath)) {
        m_bAborted = true;
        ReportError("Cant rename %s to %s", partPath.toUtf8().constData(), m_qsDownloadedFilePath.toUtf8().constData());
        Finish(1);
        return;
    }

    const QString checkSum = m_pCurrentUpdate->getCheckSum();
    if (!checkSum.isEmpty() && checkSum != ComputeFileMd5(m_qsDownloadedFilePath)) {
        m_bAborted = true;
        QFile::remove(m_qsDownloadedFilePath);
        Finish(19);
        return;
    }
    m_pCurrentUpdate->setFilePath(m_qsDownloadedFilePath);
    m_pCurrentUpdate->setStatus(StatusDownloaded);
    NextFileOrFinish();
}

void CUpdater::CancelDownload()
{
    m_bAborted = true;
    if (m_pReply)
        m_pReply->abort();
}

void CUpdater::ReportDownloadError(QNetworkReply *reply)
{
    ReportError("Download failed. NetworkError %d. %s. Download url %s. Updater state %d.", int(reply->error()),
                HideUrlPassword(reply->errorString(), reply->url().toString()).toUtf8().constData(),
                Shown(reply->url()).toUtf8().constData(), m_nState);
}

// ---------------------------------------------------------------------------
// Room for the files

int CUpdater::CheckFreeSpace(qint64 bytes, const QString &dir)
{
    if (bytes < 0)
        bytes = 0;
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
        ShowMessage(MessageError, QLatin1String(kMsgFolderMissing), QLatin1String(kHintExistingFolder));
        return 28;
    }
    uint64_t available = 0;
    const VldResult rc = CFileHelper::GetDiskAvailableSpace(dir, &available);
    if (rc == RC_ACCESS_DENIED) {
        ShowMessage(MessageError,
                    QStringLiteral("Updating failed as you don't have access permissions to the download folder."),
                    QLatin1String(kHintAnotherFolder));
        return 13;
    }
    if (rc == RC_INVALID_DIRECTORY) {
        ShowMessage(MessageError, QLatin1String(kMsgFolderMissing), QLatin1String(kHintExistingFolder));
        return 28;
    }
    if (rc != RC_OK) {
        ShowMessage(MessageError,
                    QStringLiteral("Updating failed as Vorlund Updater is unable to get the amount of free space "
                                   "to download updates."),
                    QLatin1String(kHintAnotherFolder));
        return 1;
    }
    if (available <= uint64_t(bytes)) {
        ShowMessage(MessageError, QStringLiteral("Updating failed as there is not enough free disk space."),
                    QStringLiteral("Please free some disk space or select another disk for the download folder and "
                                   "try again."));
        return 29;
    }
    return 0;
}

int CUpdater::CheckDownloadFolder()
{
    qint64 needed = 0;
    for (const CUpdate *update : qAsConst(m_lstDownloadQueue)) {
        if (update->getStatus() == StatusReadyToDownload)
            needed += qint64(update->getFileSize()) * 1024;
    }
    const QString dir = m_qsDownloadPath.isEmpty() ? m_qsDownloadDir : m_qsDownloadPath;
    const int rc = CheckFreeSpace(needed, dir);
    if (rc == 0)
        m_qsDownloadDir = dir;
    return rc;
}

QString CUpdater::ComputeFileMd5(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return Md5OfOpenFile(file);
}

// Streams the file from where it stands: the installers are large, and
// memory must not grow with them.
QString CUpdater::Md5OfOpenFile(QFile &file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(kCopyPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        hash.addData(block.constData(), int(n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

void CUpdater::SetIncompleteUpdate(bool incomplete)
{
    QSettings settings;
    settings.setValue(QLatin1String(kIncompleteUpdateKey), incomplete);
}
