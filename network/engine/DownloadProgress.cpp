// Watching a transfer: progress output, rate and remaining time, the
// lost-connection watchdog and the background mode.
//
// All of it runs on the controller's thread: UpdateDataReadProgress64 is fed
// by each GET reply's downloadProgress, CheckDownloadingRate and
// CheckConnection by 2-second timers. The background mode fetches a file in
// 1 MiB ranges with a 10-second pause after each, and absorbs up to 10
// consecutive network errors (every progress notification restores the
// allowance).
#include "updater/CUpdater.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <limits>

#include "VorlundObjects/Updates.h"
#include "platform/Console.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "updater/Reports.h"
#include "updater/UpdaterCommandLine.h"

namespace {

const int kBackgroundPauseMs = 10000;
const int kBackgroundRetries = 10;
// PROGRESS: lines come at most this often (100 percent always comes).
const quint64 kProgressIntervalMs = 1000;
// Seconds of one rate interval.
const quint64 kRateIntervalSeconds = 2;

} // namespace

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

void CUpdater::UpdateDataReadProgress64(qint64 bytesRead, qint64 totalBytes)
{
    if (m_bAborted)
        return;
    // A reply that is no longer awaited proves nothing about the connection.
    if (sender() && sender() != m_pReply)
        return;
    m_pLostConnectionTimeout->restart();
    if (m_bBackgroundDownload)
        m_nBackgroundRetries = kBackgroundRetries;
    if (m_nState != StateDownloadFile)
        return;
    // The network layer repeats its last notification when the reply
    // finishes; it carries no news and would report 100 or " Finished" twice.
    if (bytesRead == m_nReceivedBytes && bytesRead != 0)
        return;
    m_nReceivedBytes = bytesRead;
    if (m_bBackgroundDownload)
        return;
    ReportProgress(bytesRead, totalBytes);
}

void CUpdater::ReportProgress(qint64 bytesRead, qint64 totalBytes)
{
    // With several files each one is measured against the sum of all, and
    // only its own bytes count.
    qint64 total = m_nTotalBytes != 0 ? m_nTotalBytes : m_nUpdateFileSize;
    if (m_nFilesToDownload == 1)
        total = m_nUpdateFileSize;
    const qint64 done = m_nStartDownloadByte + bytesRead;
    // Bounded before the conversion: sizes taken from a description can be
    // far smaller than the file, and a ratio past the int range has no
    // defined conversion.
    const int percent = total > 0 ? int(qBound(0.0, double(done) / double(total) * 100.0, 100.0)) : 0;

    if (m_bUpdateDuringInstallation && m_cmdLine.has(optFormatOutput)) {
        m_nLastProgress = percent;
        const quint64 now = GetTickCountMs();
        if (m_nLastProgressTime != 0 && now - m_nLastProgressTime < kProgressIntervalMs && percent != 100)
            return;
        m_nLastProgressTime = now;
        ReportLine("PROGRESS: ", qint64(percent));
        ReportLine("DOWNLOADED_BYTES: ", done);
    } else if (m_bUpdateDuringInstallation) {
        if (percent > m_nLastProgress) {
            m_nLastProgress = percent;
            PrintBareLine(QString::number(percent));
        }
    } else {
        if (percent > m_nLastProgress + 2) {
            m_nLastProgress = percent;
            PrintProgressText(QStringLiteral("."));
        }
        if (bytesRead == totalBytes)
            EndProgressLine(QStringLiteral(" Finished"));
    }
}

void CUpdater::CheckDownloadingRate()
{
    if (m_nState != StateDownloadFile) {
        m_pRateTimer->stop();
        return;
    }
    const quint64 current = quint64(qMax<qint64>(0, m_nReceivedBytes));
    if (current <= m_nRatePreviousBytes) {
        // Nothing new, or a new file that started its count at 0 again.
        m_nRatePreviousBytes = current;
        return;
    }
    m_nDownloadRate = quint32((current - m_nRatePreviousBytes) / kRateIntervalSeconds);
    m_nRateSum += m_nDownloadRate;
    ++m_nRateIntervals;
    const quint64 average = m_nRateSum / m_nRateIntervals;
    if (average != 0) {
        const qint64 remaining = qMax<qint64>(0, m_nUpdateFileSize - m_nStartDownloadByte - qint64(current));
        // Held at the largest value rather than wrapped to a short time.
        m_nEstimatedTime = quint32(qMin<quint64>(quint64(remaining) / average, std::numeric_limits<quint32>::max()));
    }
    if (m_bUpdateDuringInstallation && m_cmdLine.has(optFormatOutput)) {
        ReportLine("DOWNLOADING_RATE: ", qint64(m_nDownloadRate));
        if (m_nDownloadRate != 0)
            ReportLine("ESTIMATED_TIME: ", qint64(m_nEstimatedTime));
    }
    m_nRatePreviousBytes = current;
}

void CUpdater::CheckConnection()
{
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nState = %d m_pLostConnectionTimeout->elapsed() = %d",
           m_nState, int(m_pLostConnectionTimeout->isValid() ? m_pLostConnectionTimeout->elapsed() : 0));
    if (m_nState != StateStart && m_nState != StateDownloadNext && m_nState != StateProbeRange
        && m_nState != StateDownloadFile) {
        m_pConnectionTimer->stop();
        return;
    }
    if (!m_pLostConnectionTimeout->isValid() || m_pLostConnectionTimeout->elapsed() <= m_nLostConnectionTimeout)
        return;
    ReportError("Updater lost connection timeout expired. State is %d", m_nState);
    m_pConnectionTimer->stop();
    ShowMessage(MessageError, QStringLiteral("Unable to connect to the Vorlund Update site."),
                QStringLiteral("Please check your Internet connection and try again."));
    if (m_nState != StateExit)
        SetState(StateLostConnection, 0);
}

void CUpdater::ScheduleBackgroundChunk()
{
    m_pConnectionTimer->stop();
    QTimer::singleShot(kBackgroundPauseMs, this, &CUpdater::BackgroundDownloadFile);
}

void CUpdater::BackgroundDownloadFile()
{
    if (m_nState == StateExit)
        return;
    if (m_bBackgroundDownload && m_pCurrentUpdate) {
        StartDownload(m_pCurrentUpdate->getFilePath(), m_qsDownloadDir);
        return;
    }
    Finish(1);
}

void CUpdater::RetryAfterBackgroundError(int error)
{
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "Error [%d] during background download.", error);
    // The unwritten rest of the failed chunk is dropped: the partial file
    // still holds a prefix of the remote file, and the next request
    // continues from its end.
    CloseDownloadFile(m_nState != StateDownloadFile);
    if (m_nState == StateDownloadFile)
        ScheduleBackgroundChunk();
    else
        SetState(m_nState, kBackgroundPauseMs);
}
