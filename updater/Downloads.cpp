// The controller's side of downloading: the jobs it gives the download
// engine, the report lines and messages it makes of the engine's signals,
// and the states that follow each outcome.
//
//   StateDownloadNext (6)   job of the first queued file   engine: HEAD (size)
//   StateProbeRange (26)    (the engine's second step)     engine: HEAD (ranges)
//   StateDownloadFile (7)   record taken off the queue     engine: GET, verify, rename
//   finished: record Downloaded -> 6 for the next file, or StateDownloadsFinished (10)
//
// The updates description is one job in StateStart (2); its outcome leads to
// StateReadDescription (3). A new address may first divert through the proxy
// lookup (19, 20).
#include "updater/CUpdater.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>

#include "VorlundObjects/Updates.h"
#include "VorlundObjects/XmlText.h"
#include "network/engine/CDownloadEngine.h"
#include "network/engine/DownloadFile.h"
#include "network/proxy/AutoProxy.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"
#include "updater/DescriptionTrust.h"
#include "updater/Messages.h"
#include "updater/Reports.h"

using Vorlund::CDownloadEngine;
using Vorlund::DownloadJob;
using Vorlund::DownloadKind;
using Vorlund::DownloadNotice;
using Vorlund::DownloadOutcome;
using Vorlund::DownloadResult;
using Vorlund::DownloadStep;
using Vorlund::SpaceVerdict;

namespace {

const char kIncompleteUpdateKey[] = "User Preferences/Update/Incomplete Update";
// PROGRESS: lines come at most this often (100 percent always comes).
const quint64 kProgressIntervalMs = 1000;


// An address as messages show it: a password in it is masked, and it stays
// on its line.
QString Shown(const QString &url)
{
    return OneLine(HideUrlPassword(url, url));
}

// Next state for a failed request, by the class of the network error; 0 when
// the error belongs to neither class (the folder decides then).
int StateForNetworkError(int error)
{
    switch (QNetworkReply::NetworkError(error)) {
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
// Jobs

void CUpdater::DownloadNext()
{
    // In 26 and 7 the engine is at work on the file that 6 started.
    if (m_lstDownloadQueue.isEmpty() || m_nState != StateDownloadNext)
        return;
    const CUpdate &update = *m_lstDownloadQueue.first();
    const QString url = update.getFilePath();
    if (!AcceptDownloadAddress(url) || !AcceptUnverifiable(update) || NeedsProxyAutoConfig(url))
        return;
    m_pEngine->Start(FileJob(update));
}

// -u file downloads the address the caller named, under a record of our own.
bool CUpdater::AcceptUnverifiable(const CUpdate &update)
{
    if (&update == m_pOwnFileUpdate || !update.getCheckSum().isEmpty() || !DigestsRequired())
        return true;
    ShowMessage(MessageError, Messages::ChecksumMissing(Shown(update.getFilePath())));
    Finish(ExitCode::ChecksumMismatch);
    return false;
}

DownloadJob CUpdater::FileJob(const CUpdate &update) const
{
    DownloadJob job;
    job.kind = DownloadKind::UpdateFile;
    job.url = update.getFilePath();
    job.targetDir = m_qsDownloadDir;
    job.expectedDigest = update.getCheckSum();
    // FileSize is in KiB, rounded either way; a file named by its address
    // alone has no record to bound it.
    if (&update != m_pOwnFileUpdate)
        job.maxBytes = (qint64(update.getFileSize()) + 1) * 1024 - 1;
    job.background = m_in.background;
    if (m_in.hasLastModified)
        job.ifModifiedSince = m_in.lastModified; // sent as given, also when it is empty
    job.proxy = m_proxy;
    return job;
}

void CUpdater::DownloadUpdatesDescription()
{
    // -l, else the product's address at the vendor.
    const QString address =
        m_in.descriptionUrl.isEmpty() ? GetDefaultUpdateUrl(m_in.product->updateUrlCode) : m_in.descriptionUrl;
    if (!AcceptDownloadAddress(address) || NeedsProxyAutoConfig(address))
        return;
    if (PrivateTempDir().isEmpty()) {
        NoPrivateTempDir(Vorlund::CDownloadEngine::FileNameOf(address));
        return;
    }
    m_qsDescriptionAddress = address;
    m_pEngine->Start(SmallFileJob(DownloadKind::Description, address, VldXmlText::MaxDocumentSize));
}

// The signature comes from beside the description, through the proxy the
// description's address was given (one host, one lookup).
void CUpdater::DownloadSignature()
{
    m_pEngine->Start(
        SmallFileJob(DownloadKind::Signature, SignatureUrlOf(m_qsDescriptionAddress), Minisign::kMaxFileSize));
}

// The description and its signature go into a folder of this run's own in
// the temp folder, never at a fixed name there: another user could plant a
// folder under that name and block every run.
QString CUpdater::PrivateTempDir()
{
    if (!m_pPrivateTemp)
        m_pPrivateTemp.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/vld_updater-description-XXXXXX")));
    return m_pPrivateTemp->isValid() ? m_pPrivateTemp->path() : QString();
}

// Never the shared temp folder itself in its place: a name there is one
// another user can take first.
void CUpdater::NoPrivateTempDir(const QString &fileName)
{
    if (Vorlund::CheckFreeSpace(1, QDir::tempPath()) == Vorlund::SpaceVerdict::NotEnough) {
        Finish(ReportSpace(SpaceVerdict::NotEnough));
        return;
    }
    ShowMessage(MessageError, Messages::FileNotSaved(fileName, QDir::tempPath(), m_pPrivateTemp->errorString()));
    SetState(StateFileOpenFailed, 0);
}

DownloadJob CUpdater::SmallFileJob(DownloadKind kind, const QString &url, qint64 maxSize)
{
    DownloadJob job;
    job.kind = kind;
    job.url = url;
    job.targetDir = PrivateTempDir();
    job.maxSize = maxSize;
    job.resumeAllowed = false;
    job.background = m_in.background;
    job.proxy = m_proxy;
    return job;
}

bool CUpdater::AcceptDownloadAddress(const QString &url)
{
    switch (CDownloadEngine::CheckAddress(url)) {
    case CDownloadEngine::AddressProblem::None:
        return true;
    case CDownloadEngine::AddressProblem::NotWeb:
        ShowMessage(MessageError, Messages::AddressNotWeb(Shown(url)));
        break;
    case CDownloadEngine::AddressProblem::NoFileName:
        ShowMessage(MessageError, Messages::AddressWithoutFileName(Shown(url)));
        break;
    }
    SetState(StateDownloadFailed, 0);
    return false;
}

void CUpdater::CancelDownload()
{
    m_pEngine->Cancel();
}

// ---------------------------------------------------------------------------
// What the engine tells while it works

void CUpdater::DownloadStepStarted(DownloadStep step)
{
    switch (step) {
    case DownloadStep::FileInfo:
        break; // 6 already
    case DownloadStep::RangeProbe:
        SetState(StateProbeRange, 0);
        break;
    case DownloadStep::Transfer:
        SetState(StateDownloadFile, 0);
        m_pCurrentUpdate = m_lstDownloadQueue.takeFirst();
        if (!m_in.duringInstallation && !m_in.background)
            PrintDownloadStart(LocalizedText(m_pCurrentUpdate->getUpdateName()), m_qsDownloadDir);
        break;
    }
}

void CUpdater::DownloadNotice(Vorlund::DownloadNotice notice)
{
    switch (notice) {
    case DownloadNotice::EmptyContentLength:
        ShowMessage(MessageError, QLatin1String(Messages::kEmptyContentLength));
        break;
    case DownloadNotice::RangesUnsupportedInBackground:
        PrintError("%s", Messages::kRangesUnsupportedInBackground);
        LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "%s", Messages::kRangesUnsupportedInBackground);
        break;
    }
}

void CUpdater::TransferStarted(const QString &path, qint64 size)
{
    SetIncompleteUpdate(true);
    ReportTransferStart(path, size);
}

void CUpdater::ReportTransferStart(const QString &path, qint64 size)
{
    if (!m_in.duringInstallation)
        return;
    if (m_in.formatOutput) {
        ReportLine("FILE_PATH: ", path);
        ReportLine("FILE_SIZE: ", size);
    } else {
        PrintBareLine(path);
    }
}

void CUpdater::InitProgressTotals()
{
    m_nTotalBytes = 0;
    m_nFilesToDownload = 0;
    m_nLastProgress = 0;
    m_nLastProgressTime = 0;
    for (const CUpdate *update : qAsConst(m_lstDownloadQueue)) {
        if (update->getStatus() != StatusReadyToDownload)
            continue;
        m_nTotalBytes += qint64(update->getFileSize()) * 1024;
        ++m_nFilesToDownload;
    }
}

void CUpdater::UpdateDataReadProgress64(qint64 fileBytes, qint64 fileSize, bool replyComplete)
{
    // With several files each one is measured against the sum of all, and
    // only its own bytes count.
    qint64 total = m_nTotalBytes != 0 ? m_nTotalBytes : fileSize;
    if (m_nFilesToDownload == 1)
        total = fileSize;
    // Bounded before the conversion: sizes taken from a description can be
    // far smaller than the file, and a ratio past the int range has no
    // defined conversion.
    const int percent = total > 0 ? int(qBound(0.0, double(fileBytes) / double(total) * 100.0, 100.0)) : 0;

    if (m_in.duringInstallation && m_in.formatOutput) {
        m_nLastProgress = percent;
        const quint64 now = GetTickCountMs();
        if (m_nLastProgressTime != 0 && now - m_nLastProgressTime < kProgressIntervalMs && percent != 100)
            return;
        m_nLastProgressTime = now;
        ReportLine("PROGRESS: ", qint64(percent));
        ReportLine("DOWNLOADED_BYTES: ", fileBytes);
    } else if (m_in.duringInstallation) {
        if (percent > m_nLastProgress) {
            m_nLastProgress = percent;
            PrintBareLine(QString::number(percent));
        }
    } else {
        if (percent > m_nLastProgress + 2) {
            m_nLastProgress = percent;
            PrintProgressDot();
        }
        if (replyComplete)
            PrintProgressFinished();
    }
}

void CUpdater::DownloadingRate(quint32 bytesPerSecond, quint32 secondsLeft)
{
    if (!m_in.duringInstallation || !m_in.formatOutput)
        return;
    ReportLine("DOWNLOADING_RATE: ", qint64(bytesPerSecond));
    if (bytesPerSecond != 0)
        ReportLine("ESTIMATED_TIME: ", qint64(secondsLeft));
}

void CUpdater::SetIncompleteUpdate(bool incomplete)
{
    QSettings settings;
    settings.setValue(QLatin1String(kIncompleteUpdateKey), incomplete);
}

// ---------------------------------------------------------------------------
// How a job ended

void CUpdater::DownloadFinished(const DownloadResult &result)
{
    if (result.kind == DownloadKind::Signature && SignatureNotFetched(result))
        return;
    const bool description = result.kind != DownloadKind::UpdateFile;
    switch (result.outcome) {
    case DownloadOutcome::Downloaded:
        if (result.kind == DownloadKind::Signature) {
            m_qsDownloadedSignaturePath = result.path;
            SetState(StateReadDescription, 0);
        } else if (description) {
            m_qsDownloadedFilePath = result.path;
            m_descriptionLastModified = result.lastModified;
            if (SignaturesRequired())
                DownloadSignature();
            else
                SetState(StateReadDescription, 0);
        } else {
            PrintLastModified(result.lastModified);
            SetIncompleteUpdate(false);
            m_pCurrentUpdate->setFilePath(result.path);
            m_pCurrentUpdate->setStatus(StatusDownloaded);
            NextFileOrFinish();
        }
        return;
    case DownloadOutcome::AlreadyThere:
        FileAlreadyDownloaded(result.path, result.size);
        return;
    case DownloadOutcome::NotModified: {
        const QString text = Messages::UpToDate(Shown(result.requestUrl));
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "%s", text.toUtf8().constData());
        ShowMessage(MessageInfo, text);
        SetState(StateNotModified, 0);
        return;
    }
    case DownloadOutcome::Redirected:
        ReportDownloadError(result);
        // Whoever answers for the update service can send a redirect; with
        // signed descriptions it must not stand for "no updates" any more
        // than an unsigned description would.
        if (SignaturesRequired()) {
            RefuseDescription(Messages::DescriptionRedirected(Shown(result.url)));
            return;
        }
        m_bDescriptionRead = true;
        SetState(StateNoUpdates, 0);
        return;
    case DownloadOutcome::Cancelled:
        SetState(StateDone, 0);
        return;
    case DownloadOutcome::FileNotOpened:
        ShowMessage(MessageError, Messages::FileNotSaved(QFileInfo(result.path).fileName(),
                                                         description ? PrivateTempDir() : m_qsDownloadDir, result.detail));
        SetState(StateFileOpenFailed, 0);
        return;
    case DownloadOutcome::FolderUnsafe:
        ShowMessage(MessageError, Messages::FolderChangeable(Shown(description ? PrivateTempDir() : m_qsDownloadDir),
                                                             Shown(result.detail)));
        Finish(ExitCode::AccessDenied);
        return;
    case DownloadOutcome::Busy:
        ShowMessage(MessageError, Messages::FileBusy(result.path));
        Finish(ExitCode::AnotherInstance);
        return;
    case DownloadOutcome::HttpError:
        ReportDownloadError(result);
        ShowMessage(MessageError, QLatin1String(Messages::kCannotConnect), QLatin1String(Messages::kHintCheckConnection));
        SetState(result.httpStatus == 416 ? StateRangeNotSatisfiable : StateDownloadFailed, 0);
        return;
    case DownloadOutcome::WrongRange:
        ShowMessage(MessageError, Messages::WrongRange(Vorlund::CDownloadFile::PartPathOf(result.path), result.detail, result.startByte,
                                                       result.size, Shown(result.url)));
        ShowMessage(MessageError, QLatin1String(Messages::kCannotConnect), QLatin1String(Messages::kHintCheckConnection));
        SetState(StateDownloadFailed, 0);
        return;
    case DownloadOutcome::UnreadableCoding:
        ShowMessage(MessageError,
                    Messages::UnreadableCoding(QFileInfo(result.path).fileName(), result.detail, Shown(result.url)));
        ShowMessage(MessageError, QLatin1String(Messages::kCannotConnect), QLatin1String(Messages::kHintCheckConnection));
        SetState(StateDownloadFailed, 0);
        return;
    case DownloadOutcome::NetworkError:
        DownloadFailedOnNetwork(result);
        return;
    case DownloadOutcome::LostConnection:
        ShowMessage(MessageError, Messages::ConnectionLost(m_nState));
        ShowMessage(MessageError, QLatin1String(Messages::kCannotConnect), QLatin1String(Messages::kHintCheckConnection));
        SetState(StateLostConnection, 0);
        return;
    case DownloadOutcome::Incomplete:
        Finish(ExitCode::Incomplete);
        return;
    case DownloadOutcome::DigestMismatch:
        if (result.digest == Vorlund::DigestVerdict::Malformed)
            ShowMessage(MessageError, Messages::MalformedChecksum(m_pCurrentUpdate->getCheckSum(), Shown(result.url)));
        Finish(ExitCode::ChecksumMismatch);
        return;
    case DownloadOutcome::RenameFailed:
        ShowMessage(MessageError, Messages::PartialNotRenamed(Vorlund::CDownloadFile::PartPathOf(result.path), result.path));
        Finish(ExitCode::Failed);
        return;
    case DownloadOutcome::NoRoom:
        Finish(ReportSpace(result.space));
        return;
    case DownloadOutcome::WriteFailed:
        ShowMessage(MessageError, Messages::FileNotSaved(QFileInfo(result.path).fileName(),
                                                         QFileInfo(result.path).absolutePath(), result.detail));
        SetState(StateDownloadFailed, 0);
        return;
    case DownloadOutcome::LargerThanRecord:
        ShowMessage(MessageError, Messages::LargerThanRecord(QFileInfo(result.path).fileName()));
        SetState(StateDownloadFailed, 0);
        return;
    case DownloadOutcome::TooLarge:
        ShowMessage(MessageError, Messages::DescriptionTooLarge(Shown(result.url), result.size));
        ShowMessage(MessageError, QLatin1String(Messages::kDescriptionReadFailed));
        Finish(ExitCode::DescriptionUnusable);
        return;
    }
}

// A signature that did not come: the description fetched before it goes.
// The server said there is none (an error status, a redirect), or sent
// something too large to be one: the description is refused for that. A
// connection that failed is reported as any failed download. False when the
// signature came.
bool CUpdater::SignatureNotFetched(const DownloadResult &result)
{
    if (result.outcome == DownloadOutcome::Downloaded)
        return false;
    SafeFiles::RemoveEntry(m_qsDownloadedFilePath);
    const QString signature = Shown(result.url);
    const QString description = Shown(m_qsDescriptionAddress);
    const bool answeredNo = result.outcome == DownloadOutcome::HttpError
        || result.outcome == DownloadOutcome::Redirected
        || (result.outcome == DownloadOutcome::NetworkError && result.httpStatus >= 400);
    if (answeredNo) {
        RefuseDescription(Messages::SignatureMissing(description, signature));
        return true;
    }
    if (result.outcome == DownloadOutcome::TooLarge) {
        RefuseDescription(Messages::SignatureDamaged(description, signature));
        return true;
    }
    return false;
}

void CUpdater::DownloadFailedOnNetwork(const DownloadResult &result)
{
    ReportDownloadError(result);
    ShowMessage(MessageError, QLatin1String(Messages::kCannotConnect), QLatin1String(Messages::kHintCheckConnection));
    if (const int next = StateForNetworkError(result.networkError)) {
        SetState(next, 0);
        return;
    }
    const ExitCode space = ReportSpace(result.space);
    if (space != ExitCode::Success) {
        Finish(space);
        return;
    }
    SetState(StateDownloadFailed, 0);
}

void CUpdater::ReportDownloadError(const DownloadResult &result)
{
    ShowMessage(MessageError, Messages::DownloadFailed(result.networkError,
                                                       HideUrlPassword(result.errorString, result.replyUrl),
                                                       Shown(result.replyUrl), m_nState));
}

void CUpdater::FileAlreadyDownloaded(const QString &path, qint64 size)
{
    if (m_in.duringInstallation) {
        ReportTransferStart(path, size);
        if (m_in.formatOutput)
            ReportLine("PROGRESS: ", qint64(100));
        else
            PrintBareLine(QStringLiteral("100"));
        Finish(ExitCode::Success);
        return;
    }
    ShowMessage(MessageError, Messages::AlreadyDownloaded(path));
    m_pCurrentUpdate->setFilePath(path);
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
// Room for the files

ExitCode CUpdater::ReportSpace(SpaceVerdict verdict)
{
    switch (verdict) {
    case SpaceVerdict::Ok:
        return ExitCode::Success;
    case SpaceVerdict::FolderMissing:
        ShowMessage(MessageError, QLatin1String(Messages::kFolderMissing), QLatin1String(Messages::kHintExistingFolder));
        return ExitCode::FolderMissing;
    case SpaceVerdict::AccessDenied:
        ShowMessage(MessageError, QLatin1String(Messages::kFolderNotAccessible),
                    QLatin1String(Messages::kHintAnotherFolder));
        return ExitCode::AccessDenied;
    case SpaceVerdict::Unknown:
        ShowMessage(MessageError, QLatin1String(Messages::kFreeSpaceUnknown), QLatin1String(Messages::kHintAnotherFolder));
        return ExitCode::Failed;
    case SpaceVerdict::NotEnough:
        ShowMessage(MessageError, QLatin1String(Messages::kNotEnoughSpace), QLatin1String(Messages::kHintFreeSpace));
        return ExitCode::NotEnoughSpace;
    }
    return ExitCode::Failed;
}

ExitCode CUpdater::CheckDownloadFolder()
{
    qint64 needed = 0;
    for (const CUpdate *update : qAsConst(m_lstDownloadQueue)) {
        if (update->getStatus() == StatusReadyToDownload)
            needed += qint64(update->getFileSize()) * 1024;
    }
    const QString dir = m_in.downloadPath.isEmpty() ? m_qsDownloadDir : m_in.downloadPath;
    const ExitCode verdict = ReportSpace(Vorlund::CheckFreeSpace(needed, dir));
    if (verdict == ExitCode::Success)
        m_qsDownloadDir = dir;
    return verdict;
}
