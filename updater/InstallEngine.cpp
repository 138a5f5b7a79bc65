// The install engine: runs the downloaded installers silently, turns their
// results into update statuses, console output and the exit code, runs
// hotfixes on a worker thread, and hands an install over to an elevated copy
// of the program.
//
// Installers are started with an argument vector, never a command string:
// a blank or a quote in an installer's path, or in the version written into
// a response file, cannot split an argument or add one. The command line
// shown in messages is only text for the reader.
//
// Between download and install an installer waits in the download folder,
// which other users may be able to write. Right before it runs it is opened
// once, without following a link; it must be a file of ours alone (owned by
// us, one link, writable by nobody else) and, when its record carries a
// checksum, still match it. The installer is then started through that very
// descriptor (/proc/self/fd/N), so a file renamed into its place after the
// check is never what runs.
//
// Exit codes of a run through InstallUpdates: 0 only when every update was
// installed; otherwise the code of the last failure met:
//    1  the update has no key, or the host response file cannot be written
//   18  the installer failed, crashed or could not be started
//   19  the file changed after it was downloaded (checksum)
//   21  the installer file is missing
// Hotfixes run one at a time on a worker that only reports how its hotfix
// ended; the run stops at the first failure and then ends with 21.
#include "updater/InstallEngine.h"

#include "updater/CUpdater.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cerrno>
#include <initializer_list>

#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "platform/Console.h"
#include "platform/Log.h"
#include "platform/ProcessControl.h"
#include "platform/SafeFiles.h"
#include "network/engine/FileDigest.h"
#include "updater/Messages.h"
#include "updater/Reports.h"

namespace {

const char kHostProductKey[] = "host";
const char kResponseFileName[] = "InstallVorlundHost.iss";
const char kInstallerLogName[] = "InstallVorlundHost.log";
const char kHandOverFileName[] = ".vorlund_updater.xml";

// Hotfix installers end with 2 when the machine must be restarted.
const int kHotfixRestartExitCode = 2;
// A child that never ran has no exit code; this is shown instead.
const int kNoExitCode = -1;

const int kDotIntervalMs = 2000;
const int kStopPollMs = 50;

// The silent answers for the host product's setup; %1 is the version.
const char *const kResponseTemplate[] = {
    "[InstallShield Silent]",
    "Version=v7.00",
    "File=Response File",
    "[File Transfer]",
    "OverwrittenReadOnly=NoToAll",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-DlgOrder]",
    "Dlg0={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdWelcome-0",
    "Count=4",
    "Dlg1={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdLicense2-0",
    "Dlg2={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdStartCopy2-0",
    "Dlg3={F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdFinish-0",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdWelcome-0]",
    "Result=1",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdLicense2-0]",
    "Result=1",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdStartCopy2-0]",
    "Result=1",
    "[Application]",
    "Name=Vorlund Host",
    "Version=%1",
    "Company=Vorlund",
    "Lang=0009",
    "[{F005D13D-B44F-4B5B-B856-D5494ABF72B5}-SdFinish-0]",
    "Result=1",
    "bOpt1=0",
    "bOpt2=0",
};

// Captured output without its final line end: the message adds its own.
QString CapturedText(const QByteArray &bytes)
{
    QString text = QString::fromLocal8Bit(bytes);
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

// What an installer is started with, and how it is shown to the reader:
// program is what is started (the verified descriptor's path), installer
// the file's own path.
struct InstallerCommand {
    QString program;
    QString installer;
    QStringList arguments;
    QString display;
};

// ""%1" /hide_progress /s /v"/qn" /w", split as one command string would be.
InstallerCommand GenericCommand(const QString &program, const QString &installer)
{
    return {program, installer,
            {QStringLiteral("/hide_progress"), QStringLiteral("/s"), QStringLiteral("/v/qn"), QStringLiteral("/w")},
            QStringLiteral("\"%1\" /hide_progress /s /v\"/qn\" /w").arg(installer)};
}

// ""%1" /s /f1"%2" /f2"%3"": the response file and the setup's own log.
InstallerCommand HostCommand(const QString &program, const QString &installer, const QString &responseFile,
                             const QString &logFile)
{
    return {program, installer,
            {QStringLiteral("/s"), QStringLiteral("/f1") + responseFile, QStringLiteral("/f2") + logFile},
            QStringLiteral("\"%1\" /s /f1\"%2\" /f2\"%3\"").arg(installer, responseFile, logFile)};
}

// ""%1"": a hotfix takes no arguments.
InstallerCommand HotfixCommand(const QString &program, const QString &hotfix)
{
    return {program, hotfix, QStringList(), QStringLiteral("\"%1\"").arg(hotfix)};
}

QString HomeFilePath(const char *name)
{
    return QStringLiteral("%1/%2").arg(QDir::homePath(), QLatin1String(name));
}

// The parts of an update key; empty parts ("a..b") do not count.
QStringList UuidParts(const QString &uuid)
{
    return uuid.split(QLatin1Char('.'), Qt::SkipEmptyParts);
}

// Writes the host response file with CRLF line ends. Whatever stands at the
// path goes first and the file is then created anew, exclusively: a link
// planted there is removed, never followed. Returns false with the failure
// already reported.
bool WriteResponseFile(const QString &path, const QString &version)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        Messages::Show(QLatin1String(Messages::kResponseFileMissing));
        return false;
    }
    QString lines;
    for (const char *line : kResponseTemplate)
        lines += QLatin1String(line) + QLatin1String("\r\n");
    const QByteArray text = lines.arg(version).toUtf8();
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        Messages::Show(Messages::ResponseFileNotWritten(path));
        return false;
    }
    return true;
}

// A link is removed itself, never its target.
void RemoveIfExists(const QString &path)
{
    const QFileInfo info(path);
    if ((info.exists() || info.isSymLink()) && !QFile::remove(path))
        LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "Can not delete %s", path.toUtf8().constData());
}

// The last look at an installer before it runs, and the descriptor it runs
// from. Open() checks; ProgramPath() is what to start while this object lives.
class CVerifiedInstaller {
public:
    // A link at path, a file of another user, one with a second link or
    // one others can write is refused before it is read; a record with a
    // checksum must still match it, compared exactly as the download engine
    // compares it. A downloaded file is not executable; its owner gets the
    // execute permission here, through the descriptor and after the check,
    // so a file that fails it is never made runnable. The descriptor stays
    // open across exec: the started program is read through it.
    // The folder is reached only through entries nobody else can change: a
    // user who owns a folder on the way could otherwise swap it for one that
    // holds a file of root's under the installer's name.
    InstallerCheck Open(const QString &checkSum, const QString &path, bool digestRequired)
    {
        if (digestRequired && checkSum.isEmpty())
            return InstallerCheck::ChecksumMissing;
        const QFileInfo info(path);
        SafeFiles::Folder::Problem problem = SafeFiles::Folder::Problem::None;
        m_folder = SafeFiles::Folder::Open(info.path(), &problem);
        if (!m_folder.IsOpen())
            return problem == SafeFiles::Folder::Problem::Changeable ? InstallerCheck::FolderChangeable
                                                                     : InstallerCheck::Unreadable;
        m_qsName = info.fileName();
        if (!m_folder.OpenRegular(m_file, m_qsName, SafeFiles::Access::Read, SafeFiles::KeepOnExec))
            return errno == ELOOP || errno == EINVAL || errno == EISDIR ? InstallerCheck::NotOurs
                                                                          : InstallerCheck::Unreadable;
        if (!SafeFiles::IsPrivateFile(m_file))
            return InstallerCheck::NotOurs;
        bool readable = true;
        switch (Vorlund::CFileDigest::CheckDevice(checkSum, m_file, &readable)) {
        case Vorlund::DigestVerdict::Malformed:
            return InstallerCheck::MalformedChecksum;
        case Vorlund::DigestVerdict::Mismatch:
            return readable ? InstallerCheck::Changed : InstallerCheck::Unreadable;
        case Vorlund::DigestVerdict::Match:
            break;
        }
        if (!SafeFiles::AddOwnerExecute(m_file))
            LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "Can not make %s executable", path.toUtf8().constData());
        return InstallerCheck::Ready;
    }

    QString ProgramPath() const { return SafeFiles::DescriptorPath(m_file); }

    // After a run: the entry in the verified folder goes (whatever stands at
    // the name by then; never through a link).
    bool RemoveFile() const { return m_folder.Remove(m_qsName); }

private:
    SafeFiles::Folder m_folder;
    QString m_qsName;
    QFile m_file;
};

// One installer run. The child's standard input is closed at once: nothing
// answers a setup that asks a question, and it must not wait for an answer.
// Its working directory is the home folder, not the download folder, which
// other users may be able to write into.
class CInstallerRun {
public:
    explicit CInstallerRun(const InstallerCommand &command) : m_command(command) {}

    bool Start()
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setWorkingDirectory(QDir::homePath());
        m_process.start(m_command.program, m_command.arguments, QIODevice::ReadWrite);
        m_bStarted = m_process.waitForStarted(-1);
        if (m_bStarted)
            m_process.closeWriteChannel();
        return m_bStarted;
    }

    void WaitForEnd()
    {
        if (m_bStarted)
            m_process.waitForFinished(-1);
    }

    bool Started() const { return m_bStarted; }
    bool Crashed() const { return m_bStarted && m_process.exitStatus() == QProcess::CrashExit; }
    int ExitCode() const { return m_bStarted ? m_process.exitCode() : kNoExitCode; }
    // Ran to its end with one of the codes that mean success.
    bool EndedWith(std::initializer_list<int> codes) const
    {
        if (!m_bStarted || Crashed())
            return false;
        for (int code : codes)
            if (m_process.exitCode() == code)
                return true;
        return false;
    }

    // "Install command is failed" and the four lines after it.
    void ReportFailure(int exitCodeShown)
    {
        if (!m_bStarted)
            Messages::Show(Messages::InstallerNotStarted(m_command.installer, m_process.errorString()));
        Messages::Show(Messages::InstallCommandFailed(m_command.display));
        Messages::Show(Messages::InstallerExitCode(exitCodeShown));
        Messages::Show(Messages::InstallerErrorCode(int(m_process.error())));
        const QString errors = CapturedText(m_process.readAllStandardError());
        if (!errors.isEmpty())
            Messages::Show(Messages::InstallerErrors(errors));
        const QString output = CapturedText(m_process.readAllStandardOutput());
        if (!output.isEmpty())
            Messages::Show(Messages::InstallerOutput(output));
    }

private:
    InstallerCommand m_command;
    QProcess m_process;
    bool m_bStarted = false;
};

} // namespace

// ---------------------------------------------------------------------------
// The main engine

void ReportRefusedInstaller(const QString &checkSum, InstallerCheck check, const QString &path)
{
    QString text;
    switch (check) {
    case InstallerCheck::MalformedChecksum:
        text = Messages::MalformedChecksum(checkSum, path);
        break;
    case InstallerCheck::ChecksumMissing:
        text = Messages::ChecksumMissing(path);
        break;
    case InstallerCheck::Changed:
        text = Messages::InstallerChanged(path);
        break;
    case InstallerCheck::NotOurs:
        text = Messages::InstallerNotOurs(path);
        break;
    case InstallerCheck::FolderChangeable:
        text = Messages::InstallerFolderChangeable(path);
        break;
    case InstallerCheck::Unreadable:
    case InstallerCheck::Ready:
        text = Messages::InstallerUnreadable(path);
        break;
    }
    Messages::Show(text);
}


QString VersionFromUuid(const QString &uuid)
{
    const QStringList parts = UuidParts(uuid);
    if (parts.size() < 5)
        return QString();
    return parts.mid(1, 4).join(QLatin1Char('.'));
}

ExitCode RunInstallers(const QList<CUpdate *> &queue, const InstallOptions &options)
{
    ExitCode lastFailure = ExitCode::Success;

    for (CUpdate *update : queue) {
        // Relative paths are taken from the working directory here, never
        // looked up in PATH.
        const QString installer =
            update->getFilePath().isEmpty() ? QString() : QFileInfo(update->getFilePath()).absoluteFilePath();
        if (installer.isEmpty() || !QFileInfo::exists(installer)) {
            Messages::Show(Messages::InstallFileMissing(update->getFilePath()));
            lastFailure = ExitCode::InstallerMissing;
            continue;
        }

        const QStringList keyParts = UuidParts(update->getUuid());
        if (keyParts.isEmpty()) {
            Messages::Show(Messages::UpdateKeyInvalid(update->getUuid()));
            lastFailure = ExitCode::Failed;
            continue;
        }

        CVerifiedInstaller verified;
        const InstallerCheck check = verified.Open(update->getCheckSum(), installer, options.digestRequired);
        if (check != InstallerCheck::Ready) {
            ReportRefusedInstaller(update->getCheckSum(), check, installer);
            update->setStatus(StatusCanceledInstall);
            lastFailure = ExitCode::ChecksumMismatch;
            continue;
        }

        const bool host = keyParts.first() == QLatin1String(kHostProductKey);
        const QString responseFile = HomeFilePath(kResponseFileName);
        const QString installerLog = HomeFilePath(kInstallerLogName);
        InstallerCommand command;
        if (host) {
            if (!WriteResponseFile(responseFile, VersionFromUuid(update->getUuid()))) {
                lastFailure = ExitCode::Failed;
                continue;
            }
            command = HostCommand(verified.ProgramPath(), installer, responseFile, installerLog);
        } else {
            command = GenericCommand(verified.ProgramPath(), installer);
        }
        LOG_IF(LOG_LEVEL_INFO, LOG_COMPONENT_UPDATER, "Install command: %s", command.display.toUtf8().constData());

        CInstallerRun run(command);
        if (run.Start()) {
            PrintInstallStart(LocalizedText(update->getUpdateName()));
            CUpdater::CInstallProgressThread progress(options.showDots);
            progress.start(QThread::InheritPriority);
            run.WaitForEnd();
            progress.m_bStop = true;
            progress.wait();
            PrintProgressFinished();
        }

        if (host) {
            RemoveIfExists(responseFile);
            RemoveIfExists(installerLog);
        }

        if (run.EndedWith({0})) {
            if (!options.keepInstallers && !verified.RemoveFile())
                LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "Can not delete %s", installer.toUtf8().constData());
            update->setFilePath(QString());
            update->setStatus(StatusInstalled);
            continue;
        }
        // A failed installer, or one that never ran, keeps its file.
        update->setStatus(StatusCanceledInstall);
        lastFailure = ExitCode::InstallerFailed;
        run.ReportFailure(run.ExitCode());
    }
    return lastFailure;
}

void CUpdater::InstallUpdates()
{
    InstallOptions options;
    options.keepInstallers = m_in.keepInstallers;
    options.showDots = m_in.interactiveMode == ModeSilent;
    // install -f runs the file the administrator named, under no record.
    options.digestRequired = m_in.sourceFile.isEmpty() && DigestsRequired();
    Finish(RunInstallers(m_lstDownloadQueue, options));
}

// Stop is noticed within kStopPollMs, so an installer's end is not held up
// by up to two seconds waiting for this thread.
void CUpdater::CInstallProgressThread::run()
{
    int sinceDot = 0;
    while (!m_bStop) {
        QThread::msleep(kStopPollMs);
        sinceDot += kStopPollMs;
        if (sinceDot < kDotIntervalMs || m_bStop)
            continue;
        sinceDot = 0;
        if (m_bShowDots)
            PrintProgressDot();
    }
}

// ---------------------------------------------------------------------------
// Hotfixes

// One hotfix, on the worker: the file is deleted once it ran, whatever the
// outcome; only one that never ran stays for another attempt.
HotfixResult RunHotfix(const HotfixJob &job)
{
    HotfixResult result;
    result.path = job.filePath.isEmpty() ? QString() : QFileInfo(job.filePath).absoluteFilePath();
    if (result.path.isEmpty() || !QFileInfo::exists(result.path)) {
        result.end = HotfixEnd::Missing;
        return result;
    }
    CVerifiedInstaller verified;
    result.check = verified.Open(job.checkSum, result.path, job.digestRequired);
    if (result.check != InstallerCheck::Ready) {
        result.end = HotfixEnd::Refused;
        return result;
    }

    const InstallerCommand command = HotfixCommand(verified.ProgramPath(), result.path);
    Messages::Show(command.display);
    CInstallerRun run(command);
    run.Start();
    run.WaitForEnd();
    if (!run.Started()) {
        run.ReportFailure(kNoExitCode);
        result.end = HotfixEnd::NotStarted;
        return result;
    }
    if (!verified.RemoveFile())
        LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "Can not delete %s", result.path.toUtf8().constData());
    if (run.EndedWith({0, kHotfixRestartExitCode})) {
        result.end = run.ExitCode() == kHotfixRestartExitCode ? HotfixEnd::InstalledRestartNeeded : HotfixEnd::Installed;
        return result;
    }
    run.ReportFailure(run.ExitCode());
    result.end = HotfixEnd::Failed;
    return result;
}

void CUpdater::CInstallHotfixesThread::run()
{
    m_result = RunHotfix(m_job);
}

// Runs while the state machine idles in StateInstall.
void CUpdater::StartInstallHotfixesThread()
{
    if (m_pHotfixThread)
        return; // already running; its finished() goes on
    if (m_nNextHotfix >= m_lstDownloadQueue.size()) {
        EndHotfixes();
        return;
    }
    const CUpdate &update = *m_lstDownloadQueue.at(m_nNextHotfix);
    m_pHotfixThread = new CInstallHotfixesThread({update.getFilePath(), update.getCheckSum(), DigestsRequired()});
    connect(m_pHotfixThread, &QThread::finished, this, &CUpdater::InstallHotfixesFinished);
    m_pHotfixThread->start(QThread::InheritPriority);
}

void CUpdater::InstallHotfixesFinished()
{
    if (!m_pHotfixThread)
        return;
    m_pHotfixThread->wait();
    const HotfixResult result = m_pHotfixThread->Result();
    delete m_pHotfixThread;
    m_pHotfixThread = nullptr;

    CUpdate *update = m_lstDownloadQueue.value(m_nNextHotfix++);
    if (update && ApplyHotfixResult(*update, result))
        StartInstallHotfixesThread();
    else
        EndHotfixes();
}

bool CUpdater::ApplyHotfixResult(CUpdate &update, const HotfixResult &result)
{
    switch (result.end) {
    case HotfixEnd::InstalledRestartNeeded:
        m_hotfixes.restartRequired = true;
        Q_FALLTHROUGH();
    case HotfixEnd::Installed:
        update.setFilePath(QString());
        update.setStatus(StatusInstalled);
        // Saved after each hotfix: a later failure must not lose the record
        // of the ones already on the machine.
        if (m_bConfigLoaded)
            SaveConfig();
        return true;
    case HotfixEnd::Missing:
        ShowMessage(MessageError, Messages::InstallFileMissing(update.getFilePath()));
        break;
    case HotfixEnd::Refused:
        ReportRefusedInstaller(update.getCheckSum(), result.check, result.path);
        update.setStatus(StatusCanceledInstall);
        break;
    case HotfixEnd::NotStarted:
    case HotfixEnd::Failed:
        update.setStatus(StatusCanceledInstall);
        break;
    }
    m_hotfixes.failed = true;
    return false;
}

// A hotfix that failed is a failed run, whatever the earlier ones did.
void CUpdater::EndHotfixes()
{
    if (m_hotfixes.failed)
        ShowMessage(MessageError, QLatin1String(Messages::kInstallFailed));
    else if (!m_hotfixes.restartRequired)
        ShowMessage(MessageInfo, QLatin1String(Messages::kInstallSucceeded));
    if (m_hotfixes.restartRequired)
        ShowMessage(MessageWarning, QLatin1String(Messages::kRestartNeeded));
    Finish(m_hotfixes.failed ? ExitCode::InstallerMissing : ExitCode::Success);
}

// ---------------------------------------------------------------------------
// The elevated copy

int CUpdater::ForkElevatedUpdater(const QString &action)
{
    const QString handOver = QStringLiteral("%1/%2").arg(QDir::homePath(), QLatin1String(kHandOverFileName));
    // Without the hand-over file the elevated copy would have nothing to
    // install: it is not started.
    const VldResult saved = m_pWorkConfig->saveToFile(handOver);
    if (saved < 0) {
        ShowMessage(MessageError, Messages::ConfigNotSaved(handOver, saved));
        return saved;
    }

    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    QStringList arguments{action,
                          QStringLiteral("--update"),
                          m_in.productKey,
                          QStringLiteral("--config"),
                          handOver,
                          QStringLiteral("--fork-of-updater")};
    if (m_in.justInstall)
        arguments << QStringLiteral("--just-install");
    // The copy must compute the same build key, or it finds nothing to
    // install in the hand-over file.
    const QString installedVersion = m_in.installedVersion;
    if (!installedVersion.isEmpty())
        arguments << QStringLiteral("--version") << installedVersion;

    int result = 0;
    if (!m_lstDownloadQueue.isEmpty())
        result = RunElevated(program, arguments);
    if (result < 0)
        QFile::remove(handOver);
    return result;
}
