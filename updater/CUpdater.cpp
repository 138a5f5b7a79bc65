// CUpdater: construction, the state machine, the configuration file and the
// end of a run.
//
// The state diagram is in doc/ARCHITECTURE.md; the states that end a run,
// with their exit codes and messages, are the table kEndings below.
#include "updater/CUpdater.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QTimer>

#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "network/engine/CDownloadEngine.h"
#include "network/engine/ProxyAuth.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "platform/ProcessControl.h"
#include "platform/SafeFiles.h"
#include "updater/Messages.h"

namespace {

const char kConfigFileName[] = ".vorlund_updater.xml";

// States that end the run: the code each ends with, and what is said on
// entering it (nothing for most: whoever chose the state has said why).
struct Ending {
    int state;
    ExitCode code;
    const char *message;
};

const Ending kEndings[] = {
    {CUpdater::StateDownloadFailed, ExitCode::DownloadFailed, nullptr},
    {CUpdater::StateDone, ExitCode::Success, nullptr},
    {CUpdater::StateNoUpdates, ExitCode::NoUpdates, Messages::kLatestVersion},
    {CUpdater::StateLostConnection, ExitCode::LostConnection, nullptr},
    {CUpdater::StateRangeNotSatisfiable, ExitCode::RangeNotSatisfiable, nullptr},
    {CUpdater::StateFileOpenFailed, ExitCode::AccessDenied, nullptr},
    {CUpdater::StateNotModified, ExitCode::NotModified, nullptr},
    {CUpdater::StateConnectionFailed, ExitCode::ConnectionFailed, nullptr},
};

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

CUpdater::CUpdater(const RunInputs &inputs, QObject *parent)
    : QObject(parent), m_in(inputs), m_rules(SelectionRulesOf(inputs)), m_qsDownloadDir(inputs.storedDownloadDir)
{
    // Standard output is read by another program; if it goes away, the run
    // still finishes (and saves what it must) with its own exit code.
    IgnoreBrokenPipe();

    m_pUpdates = new CUpdates;
    m_pConfig = new CUpdaterConfig;
    m_pWorkConfig = new CUpdaterConfig;
    if (CUpdates *products = m_pConfig->getVorlundUpdates()) {
        for (const QString &name : BuiltInProductNames()) {
            auto *product = new CUpdProduct;
            product->setProductName(name);
            products->addProduct(product);
        }
    }

    m_pEngine = new Vorlund::CDownloadEngine(this);
    using Vorlund::CDownloadEngine;
    connect(m_pEngine, &CDownloadEngine::stepStarted, this, &CUpdater::DownloadStepStarted);
    connect(m_pEngine, &CDownloadEngine::notice, this, &CUpdater::DownloadNotice);
    connect(m_pEngine, &CDownloadEngine::transferStarted, this, &CUpdater::TransferStarted);
    connect(m_pEngine, &CDownloadEngine::progress, this, &CUpdater::UpdateDataReadProgress64);
    connect(m_pEngine, &CDownloadEngine::rateMeasured, this, &CUpdater::DownloadingRate);
    connect(m_pEngine, &CDownloadEngine::proxyAuthenticationRequired, this, &CUpdater::ProxyAuthenticationRequired,
            Qt::DirectConnection);
    connect(m_pEngine, &CDownloadEngine::finished, this, &CUpdater::DownloadFinished);

    PrepareConfigFilePath();
    m_nState = FirstState(m_in);
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "current uuid = %s", m_in.currentUuid.toUtf8().constData());
    SetupProxy();
}

int CUpdater::FirstState(const RunInputs &inputs)
{
    if (!inputs.SelectsFromConfig())
        return StateStart;
    return inputs.IsAction(Action::Download) ? StateSelectFromConfig : StateSelectForInstall;
}

// An empty path behaves as a configuration file that does not exist; saving
// to it at exit fails with the save message.
void CUpdater::PrepareConfigFilePath()
{
    m_qsConfigFilePath.clear();
    const QString dir = GetConfigDir();
    if (dir.isEmpty() || QDir::isRelativePath(dir)) {
        ShowMessage(MessageError, Messages::ConfigDirInvalid(dir));
        return;
    }
    if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
        ShowMessage(MessageError, Messages::ConfigDirNotCreated(dir));
        return;
    }
    m_qsConfigFilePath = dir + QLatin1Char('/') + QLatin1String(kConfigFileName);
}

CUpdater::~CUpdater()
{
    if (!m_in.duringInstallation)
        SaveUserSettings();
    if (m_bConfigLoaded && IsUserAdmin())
        SaveConfigAtExit();

    m_lstDownloadQueue.clear();
    // A running job ends with the engine: a partial update file stays so
    // that the next run resumes it, a description copy goes.
    delete m_pEngine;
    m_pEngine = nullptr;
    m_pCurrentUpdate = nullptr;

    if (m_pHotfixThread) {
        m_pHotfixThread->wait();
        delete m_pHotfixThread;
        m_pHotfixThread = nullptr;
    }
    if (m_pAutoProxyThread) {
        // It deletes itself through deleteLater, which no event loop will run now.
        QThread *worker = m_pAutoProxyThread.data();
        worker->disconnect(this);
        worker->wait();
        delete worker;
    }

    delete m_pOwnFileUpdate;
    m_pOwnFileUpdate = nullptr;
    delete m_pUpdates;
    delete m_pConfig;
    delete m_pWorkConfig;
}

void CUpdater::SaveUserSettings()
{
    SaveStoredSettings(m_qsDownloadDir, m_bDescriptionRead);
}

void CUpdater::SaveConfigAtExit()
{
    if (SaveConfig() < 0)
        return;
    // Every save puts a new file in place (written beside the old one and
    // renamed over it): the administrators of the machine get full control
    // of it, whoever created it.
    static const uint8_t ntAuthority[6] = {0, 0, 0, 0, 0, 5};
    QString adminGroup;
    if (!CAuthHelper::LookupAliasFromRid(QString(), ntAuthority, 32, 544, adminGroup)) {
        ShowMessage(MessageError, QLatin1String(Messages::kAdminGroupUnknown));
        return;
    }
    if (!CAuth::AddAccessRights(m_qsConfigFilePath, adminGroup, CAuth::GENERIC_ALL_ACCESS))
        ShowMessage(MessageError, QLatin1String(Messages::kAdminRightsNotGranted));
}

// ---------------------------------------------------------------------------
// State changes

void CUpdater::SetState(int state, int delayMs)
{
    if (m_nState == StateExit)
        return;
    m_nState = state;
    QTimer::singleShot(delayMs, this, &CUpdater::StateMachine);
}

void CUpdater::Finish(ExitCode exitCode)
{
    m_exitCode = exitCode;
    if (m_nState == StateExit)
        return;
    m_nState = StateExit;
    QTimer::singleShot(0, this, &CUpdater::StateMachine);
}

void CUpdater::ShowMessage(int level, const QString &text, const QString &detail, int flag)
{
    Q_UNUSED(level);
    Q_UNUSED(detail);
    Q_UNUSED(flag);
    Messages::Show(text);
}

void CUpdater::ShowCheckUpdatesDialog()
{
}

// ---------------------------------------------------------------------------
// The state machine

void CUpdater::StateMachine()
{
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nState = %d", m_nState);

    switch (m_nState) {
    case StateStart:
        StateStartAction();
        break;
    case StateReadDescription:
        StateReadDescriptionAction();
        break;
    case StateUpdatesReady:
        UpdatesReady();
        break;
    case StateSelectFromConfig:
        StateSelectAction(false);
        break;
    case StateDownloadNext:
    case StateDownloadFile:
    case StateProbeRange:
        DownloadNext();
        break;
    case StateDownloadsFinished:
        if (m_in.IsAction(Action::Download))
            Finish(ExitCode::Success);
        else
            UpdatesReady();
        break;
    case StateSelectForInstall:
        StateSelectAction(true);
        break;
    case StateInstall:
        if (m_installKind == InstallKind::Hotfixes)
            StartInstallHotfixesThread();
        else
            InstallUpdates();
        break;
    case StateAwaitProxyCredentials:
        break;
    case StateExit:
        StateExitAction();
        break;
    case StateNoUpdates:
        SetIncompleteUpdate(false);
        // An installation that asks has nothing to show and goes on.
        if (m_in.duringInstallation)
            Finish(ExitCode::Failed);
        else
            EndIn(StateNoUpdates);
        break;
    case StateProxyAutoConfig:
        StartProxyAutoConfig();
        break;
    case StateProxyAutoConfigDone:
        if (!m_bProxyLookupFailed) {
            SetState(m_nStateBeforeProxyConfig, 0);
        } else {
            ShowMessage(MessageError, QLatin1String(Messages::kProxyAutoConfigFailed),
                        QLatin1String(Messages::kHintCheckSettings));
            Finish(ExitCode::ProxyAutoConfigFailed);
        }
        break;
    default:
        EndIn(m_nState);
        break;
    }
}

void CUpdater::EndIn(int state)
{
    for (const Ending &ending : kEndings) {
        if (ending.state != state)
            continue;
        if (ending.message)
            ShowMessage(MessageInfo, QLatin1String(ending.message));
        Finish(ending.code);
        return;
    }
}

void CUpdater::StateStartAction()
{
    if (m_in.fileMode) {
        if (!m_pOwnFileUpdate)
            m_pOwnFileUpdate = new CUpdate;
        m_pOwnFileUpdate->setFilePath(m_in.sourceFile);
        m_pCurrentUpdate = m_pOwnFileUpdate;
        m_lstDownloadQueue.clear();
        m_lstDownloadQueue.append(m_pOwnFileUpdate);
        m_qsDownloadDir = m_in.downloadPath;
        SetState(StateDownloadNext, 0);
        return;
    }

    // The state comes again after a proxy lookup for the description's
    // address: the configuration is loaded (and reported on) once.
    if (!m_bConfigLoaded) {
        if (LoadConfig() < 0) {
            ShowMessage(MessageError, QLatin1String(Messages::kConfigReadFailed));
            Finish(ExitCode::ConfigReadFailed);
            return;
        }
        if (m_in.productKey == QLatin1String("host") && m_in.interactiveMode != ModeSilent)
            QTimer::singleShot(700, this, &CUpdater::ShowCheckUpdatesDialog);
        if (!LoadTrustedKeys())
            return;
    }

    if (!m_in.descriptionFile.isEmpty()) {
        SetState(StateReadDescription, 0);
        return;
    }
    DownloadUpdatesDescription();
}

void CUpdater::StateReadDescriptionAction()
{
    const DescriptionRead read = ReadDescription(m_in.descriptionFile);
    // What was fetched has been read: its folder goes now, not at the end of
    // a run that may be stopped before it ends.
    m_pPrivateTemp.reset();
    switch (read) {
    case DescriptionRead::Ok:
        break;
    case DescriptionRead::Refused:
        return; // said why, ended with 9
    case DescriptionRead::Failed:
        ShowMessage(MessageError, QLatin1String(Messages::kDescriptionReadFailed));
        Finish(ExitCode::DescriptionUnusable);
        return;
    }
    m_installKind = MergeDescription(*m_pUpdates, *m_pConfig, m_rules, *m_pWorkConfig);
    switch (FindPending(*m_pWorkConfig, m_rules)) {
    case Pending::ToDownload:
        SetState(StateUpdatesReady, 0);
        break;
    case Pending::OnDisk:
        SetState(StateDownloadsFinished, 0);
        break;
    case Pending::Nothing:
        SetState(StateNoUpdates, 0);
        break;
    }
}

void CUpdater::StateSelectAction(bool forInstall)
{
    if (LoadConfig() < 0) {
        ShowMessage(MessageError, QLatin1String(Messages::kConfigReadFailed));
        Finish(ExitCode::Failed);
        return;
    }
    if (!SelectUpdates(forInstall)) {
        Finish(ExitCode::Failed);
        return;
    }
    if (forInstall) {
        SetState(StateInstall, 0);
        return;
    }
    // The downloads of a given configuration go to the -p folder as well, and
    // the folder must hold them, as in every other download.
    const ExitCode folder = CheckDownloadFolder();
    if (folder != ExitCode::Success) {
        Finish(folder);
        return;
    }
    SetState(StateDownloadNext, 0);
}

void CUpdater::StateExitAction()
{
    if (!m_bExitReported) {
        m_bExitReported = true;
        if (m_exitCode == ExitCode::ChecksumMismatch) {
            ShowMessage(MessageError, QLatin1String(Messages::kCannotInstall),
                        QLatin1String(Messages::kHintDownloadAgain));
        } else if (m_exitCode == ExitCode::Incomplete) {
            // The name the file is saved under: the address's query is no
            // part of it.
            const QString url = m_pCurrentUpdate ? m_pCurrentUpdate->getFilePath() : QString();
            ShowMessage(MessageError, Messages::NotDownloadedCompletely(Vorlund::CDownloadEngine::FileNameOf(url)),
                        QLatin1String(Messages::kHintCheckConnection));
        }
    }
    // A late Finish may have changed the code after the first exit request;
    // the loop returns the code of the last request.
    QCoreApplication::exit(ToInt(m_exitCode));
}

// ---------------------------------------------------------------------------
// Starting the work

void CUpdater::UpdatesReady()
{
    if (m_in.IsAction(Action::Download) || m_in.IsAction(Action::Install)) {
        StartUpdate();
        return;
    }
    if (m_in.duringInstallation)
        PrintFilePaths();
    else
        PrintUpdateTable();
    Finish(ExitCode::Success);
}

void CUpdater::StartUpdate()
{
    bool downloadMode = false;
    if (m_in.IsAction(Action::Download) || (m_in.IsAction(Action::Install) && m_nState == StateUpdatesReady)) {
        downloadMode = true;
    } else if (!m_in.IsAction(Action::Install)) {
        ShowMessage(MessageError, Messages::IllegalAction(m_in.actionWord));
        Finish(ExitCode::IllegalAction);
        return;
    }

    m_lstDownloadQueue.clear();
    if (!SelectUpdates(!downloadMode)) {
        Finish(ExitCode::Failed); // also over the 22 of a refused hotfix set
        return;
    }
    const ExitCode folder = CheckDownloadFolder();
    if (folder != ExitCode::Success) {
        Finish(folder);
        return;
    }

    if (downloadMode) {
        InitProgressTotals();
        SetState(StateDownloadNext, 0);
        return;
    }

    if (m_in.background)
        DeleteBackgroundPidFile(GetBackgroundPidFilePath());
    if (IsUserAdmin()) {
        SetState(StateInstall, 0);
    } else {
        ForkElevatedUpdater(QStringLiteral("install"));
        Finish(ExitCode::Success);
    }
}

// ---------------------------------------------------------------------------
// The configuration file

VldResult CUpdater::LoadConfig()
{
    m_bConfigLoaded = true;
    VldResult rc = RC_OK;
    if (!m_in.configSource.isEmpty()) {
        rc = LoadTempConfig();
        if (rc < 0) {
            m_bConfigLoaded = false;
            return rc;
        }
    }
    if (m_qsConfigFilePath.isEmpty() || !QFile::exists(m_qsConfigFilePath))
        return rc;

    rc = m_pConfig->loadFromFile(m_qsConfigFilePath);
    if (rc < 0) {
        ShowMessage(MessageError, Messages::ConfigNotLoaded(m_qsConfigFilePath, rc));
        // Never overwrite a file that could not be read.
        m_bConfigLoaded = false;
        return rc;
    }
    const QString productName = QString::fromLatin1(m_in.product->displayName);
    CUpdates *products = m_pConfig->getVorlundUpdates();
    if (!productName.isEmpty() && products && !FindProduct(*products, productName)) {
        auto *product = new CUpdProduct;
        product->setProductName(productName);
        products->addProduct(product);
    }
    DropUninstalledRecords();
    return rc;
}

VldResult CUpdater::LoadTempConfig()
{
    const VldResult rc = m_pWorkConfig->loadFromFile(m_in.configSource);
    if (rc < 0)
        ShowMessage(MessageError, Messages::GivenConfigNotLoaded(m_in.configSource, rc));
    return rc;
}

VldResult CUpdater::SaveConfig()
{
    MergeBack(*m_pWorkConfig, m_rules, *m_pConfig);
    DropUninstalledRecords();
    // Without a usable configuration directory there is nowhere to save; the
    // save fails as a write to a file that cannot be created would.
    const VldResult rc =
        m_qsConfigFilePath.isEmpty() ? RC_FILE_WRITE_ERROR : m_pConfig->saveToFile(m_qsConfigFilePath);
    if (rc < 0)
        ShowMessage(MessageError, Messages::ConfigNotSaved(m_qsConfigFilePath, rc));
    return rc;
}

void CUpdater::DropUninstalledRecords()
{
    const QList<DroppedRecord> dropped = PruneConfig(*m_pConfig);
    if (m_in.duringInstallation)
        return;
    for (const DroppedRecord &record : dropped)
        ReportError("%s", Messages::RecordDropped(record.status, record.uuid).toUtf8().constData());
}

// ---------------------------------------------------------------------------
// Selection

bool CUpdater::SelectUpdates(bool forInstall)
{
    // install -f: the given installer, under a record of the controller's own.
    if (m_in.IsAction(Action::Install) && !m_in.sourceFile.isEmpty()) {
        delete m_pOwnFileUpdate;
        m_pOwnFileUpdate = new CUpdate;
        m_pOwnFileUpdate->setFilePath(m_in.sourceFile);
        m_pCurrentUpdate = m_pOwnFileUpdate;
        m_lstDownloadQueue.append(m_pOwnFileUpdate);
        return true;
    }

    const QueueSelection selection = SelectQueue(*m_pWorkConfig, m_rules,
                                                 forInstall ? SelectFor::Install : SelectFor::Download, m_installKind);
    m_lstDownloadQueue = selection.queue;
    m_installKind = selection.kind;
    if (!forInstall)
        InitProgressTotals();

    switch (selection.verdict) {
    case QueueSelection::Verdict::Ready:
        return true;
    case QueueSelection::Verdict::Empty:
        ShowMessage(MessageInfo, selection.message, selection.detail);
        return false;
    case QueueSelection::Verdict::HotfixSetRefused:
        ShowMessage(MessageError, selection.message, selection.detail);
        Finish(ExitCode::HotfixSetRefused);
        return false;
    }
    return false;
}
