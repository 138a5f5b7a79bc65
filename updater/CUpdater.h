#pragma once
// CUpdater: the one controller object of a run.
//
// It lives on the main thread and does all its work in slots. Every step stores
// the next state number (SetState) and posts StateMachine again through a
// single-shot timer; Finish stores the exit code and enters StateExit, which
// ends the event loop. Network replies, the connection and rate timers, the
// proxy auto-configuration worker and the install workers feed back into the
// same chain by setting a state. Nothing calls the next step directly.
//
// The download engine (network/engine/CDownloadEngine) knows nothing of the
// controller: it takes a job and answers with signals. Nor do selection
// (updater/Selection.h), the install engine (updater/InstallEngine.h) and
// the signature check (updater/DescriptionTrust.h): they take values and
// answer with values, which the controller applies. doc/ARCHITECTURE.md
// shows where each part of a run lives.
//
// Ownership: the controller owns the three models, the download engine and
// the worker threads. The queued update records belong to the working
// configuration (or, in file mode, to the controller itself through
// m_pCurrentUpdate) and are only pointed at.
#include <QDateTime>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <optional>

#include "network/engine/DownloadJob.h"
#include "platform/Minisign.h"
#include "platform/ResultCodes.h"
#include "updater/ExitCode.h"
#include "updater/InstallResults.h"
#include "updater/RunInputs.h"
#include "updater/Selection.h"

class QAuthenticator;
class QFile;

namespace Vorlund {
class CDownloadEngine;
class CProxyCredentials;
}

class CUpdates;
class CUpdate;
class CUpdaterConfig;

// Tests that need the controller's internals define this class.
class CUpdaterTestAccess;

class CUpdater : public QObject {
    Q_OBJECT
    friend class CUpdaterTestAccess;

public:
    // State numbers are stable: they appear in log lines and messages.
    // 0, 1, 13, 14 and 17 are not used.
    enum State {
        StateStart = 2,                 // load configuration, obtain the description
        StateReadDescription = 3,       // read and merge the description
        StateUpdatesReady = 4,          // something to download was found
        StateSelectFromConfig = 5,      // download -c: select from the given configuration
        StateDownloadNext = 6,          // first HEAD of the next queued file
        StateDownloadFile = 7,          // GET of the current file
        StateDownloadFailed = 8,        // ends with 8
        StateDone = 9,                  // ends with 0
        StateDownloadsFinished = 10,    // all queued files are on disk
        StateSelectForInstall = 11,     // install -c / -f: select from the configuration
        StateInstall = 12,              // run the installers
        StateExit = 15,                 // terminal: report and end the event loop
        StateAwaitProxyCredentials = 16, // no action; proxy credentials are being asked for
        StateNoUpdates = 18,            // nothing to do
        StateProxyAutoConfig = 19,      // run the proxy auto-configuration worker
        StateProxyAutoConfigDone = 20,  // resume after it
        StateLostConnection = 21,       // ends with 25
        StateRangeNotSatisfiable = 22,  // ends with 27
        StateFileOpenFailed = 23,       // ends with 13
        StateNotModified = 24,          // ends with 30
        StateConnectionFailed = 25,     // ends with 31
        StateProbeRange = 26            // second HEAD: range support
    };

    // Carried by ShowMessage for front ends that show dialogs; never printed.
    enum MessageLevel { MessageInfo = 0, MessageWarning = 1, MessageError = 2 };

    // Worker that prints a dot every 2 seconds beside a running installer.
    class CInstallProgressThread : public QThread {
    public:
        explicit CInstallProgressThread(bool showDots) : m_bShowDots(showDots) {}
        std::atomic<bool> m_bStop{false};
        std::atomic<bool> m_bShowDots{false};

    protected:
        void run() override;
    };

    // Worker that runs one hotfix file and tells how it ended, read through
    // Result() once finished() was delivered. The controller applies the
    // result to the update record, saves the configuration on its own
    // thread and starts the worker for the next hotfix.
    class CInstallHotfixesThread : public QThread {
    public:
        explicit CInstallHotfixesThread(const HotfixJob &job) : m_job(job) {}
        const HotfixResult &Result() const { return m_result; }

    protected:
        void run() override;

    private:
        const HotfixJob m_job;
        HotfixResult m_result;
    };

    // ---- the run
    explicit CUpdater(const RunInputs &inputs, QObject *parent = nullptr);
    ~CUpdater() override;

    // Stores state and posts StateMachine after delayMs; no effect in StateExit.
    void SetState(int state, int delayMs = 0);
    // Stores the exit code and enters StateExit; once there, only the code changes.
    void Finish(ExitCode exitCode);
    // The text on standard error and in the log; level, detail and flag are
    // carried for callers that show dialogs and are not printed.
    void ShowMessage(int level, const QString &text, const QString &detail = QString(), int flag = 0);

    int State() const { return m_nState; }
    ExitCode Exit() const { return m_exitCode; }

    // ---- reports
    // check without -ui: the plain table, or with -i the detailed blocks.
    void PrintUpdateTable();
    // check with -ui: the file paths.
    void PrintFilePaths();

public slots:
    // Order is the meta-object's dispatch order; append new slots at the end.
    void ProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth);
    void StartUpdate();
    void CancelDownload();
    void StateMachine();
    // The front end's dialog; nothing to do here.
    void ShowCheckUpdatesDialog();
    void InstallHotfixesFinished();
    void OnProxyAutoConfig(bool ok, QString host, uint port);
    // ---- what the download engine tells
    void DownloadStepStarted(Vorlund::DownloadStep step);
    void DownloadNotice(Vorlund::DownloadNotice notice);
    void TransferStarted(const QString &path, qint64 size);
    void UpdateDataReadProgress64(qint64 fileBytes, qint64 fileSize, bool replyComplete);
    void DownloadingRate(quint32 bytesPerSecond, quint32 secondsLeft);
    void DownloadFinished(const Vorlund::DownloadResult &result);

public:
    // ---- the run
    void UpdatesReady();
    VldResult LoadConfig();
    VldResult LoadTempConfig();
    VldResult SaveConfig();

    // ---- downloads
    // States 6, 26 and 7: the next queued file's job (26 and 7 are the
    // engine's own steps of it).
    void DownloadNext();
    void DownloadUpdatesDescription();
    ExitCode CheckDownloadFolder();
    // "User Preferences/Update/Incomplete Update".
    void SetIncompleteUpdate(bool incomplete);
    void InitProgressTotals();

    // ---- trust in the description
    enum class DescriptionRead { Ok, Failed, Refused };
    // The description file (path, or the downloaded copy), read once and
    // removed; verified first when trusted keys are installed. Refused has
    // said why and ended the run.
    DescriptionRead ReadDescription(const QString &path);
    // The administrator's keys (once per run); false when they are not safe
    // (said, and the run ends with 9).
    bool LoadTrustedKeys();
    bool SignaturesRequired() const;
    bool DigestsRequired();

    // ---- proxy
    void SetupProxy();
    bool NeedsProxyAutoConfig(const QString &url);
    // State 19: starts the worker for m_qsProxyConfigUrl.
    void StartProxyAutoConfig();

    // ---- installing
    void InstallUpdates();
    // The worker for the next queued hotfix; the end of the run after the
    // last one.
    void StartInstallHotfixesThread();
    // The record of the hotfix a worker ran; false when the run stops.
    bool ApplyHotfixResult(CUpdate &update, const HotfixResult &result);
    void EndHotfixes();
    int ForkElevatedUpdater(const QString &action);

private:
    // ---- the run
    static int FirstState(const RunInputs &inputs);
    void PrepareConfigFilePath();
    void StateStartAction();
    void StateReadDescriptionAction();
    void StateSelectAction(bool forInstall);
    void StateExitAction();
    // The end a state of the table of endings stands for; no effect for
    // other states.
    void EndIn(int state);
    void SaveUserSettings();
    void SaveConfigAtExit();
    // The queue for the download or the install, with the kind it sets; says
    // why when there is none (a refused hotfix set also ends the run with 22).
    bool SelectUpdates(bool forInstall);
    // Drops the configuration's records that are not installed, telling
    // which (not with -ui).
    void DropUninstalledRecords();

    // ---- the controller's own data
    const RunInputs m_in;
    const SelectionRules m_rules;          // of m_in
    CUpdates *m_pUpdates = nullptr;        // the updates description
    CUpdaterConfig *m_pConfig = nullptr;   // the configuration file's content
    CUpdaterConfig *m_pWorkConfig = nullptr; // -c file, or configuration + description;
                                           // also the hand-over file of the elevated copy
    QList<CUpdate *> m_lstDownloadQueue;
    int m_nState = 0;
    QString m_qsConfigFilePath;
    CUpdate *m_pCurrentUpdate = nullptr;
    // The folder this run downloads into, once it was accepted (else the
    // stored one); remembered for the next run.
    QString m_qsDownloadDir;
    QString m_qsDownloadedFilePath;
    bool m_bConfigLoaded = false;          // save the configuration at exit
    bool m_bDescriptionRead = false;       // stamp "Last Checked On" at exit
    ExitCode m_exitCode = ExitCode::Success;
    InstallKind m_installKind = InstallKind::Nothing; // decides the hotfix path of the install
    CUpdate *m_pOwnFileUpdate = nullptr;   // file mode, install -f: the record the controller owns
    bool m_bExitReported = false;          // the StateExit messages were shown

    // ---- trust in the description
    QList<Minisign::PublicKey> m_trustedKeys;
    QString m_qsDescriptionAddress;        // where the description was fetched from
    QString m_qsDownloadedSignaturePath;   // its signature, fetched beside it
    QDateTime m_descriptionLastModified;   // its date, reported once it is accepted
    std::optional<bool> m_digestsRequired; // DigestsRequired() once the keys were read
    // The description's signature (of -d path, else the fetched one) vouches
    // for it; false has refused it.
    bool IsTrusted(const QByteArray &description, const QString &path);
    void RefuseDescription(const QString &text);
    void DownloadSignature();
    bool SignatureNotFetched(const Vorlund::DownloadResult &result);

    // ---- downloads
    Vorlund::CDownloadEngine *m_pEngine = nullptr;
    // Only web addresses ending in a safe file name are fetched; others are
    // refused with a message and StateDownloadFailed.
    bool AcceptDownloadAddress(const QString &url);
    bool AcceptUnverifiable(const CUpdate &update);
    void NoPrivateTempDir(const QString &fileName);
    Vorlund::DownloadJob FileJob(const CUpdate &update) const;
    Vorlund::DownloadJob SmallFileJob(Vorlund::DownloadKind kind, const QString &url, qint64 maxSize);
    QString PrivateTempDir();
    QScopedPointer<QTemporaryDir> m_pPrivateTemp;
    void FileAlreadyDownloaded(const QString &path, qint64 size);
    void NextFileOrFinish();
    // FILE_PATH: and FILE_SIZE: (or the bare path) when a transfer starts, with -ui.
    void ReportTransferStart(const QString &path, qint64 size);
    void ReportDownloadError(const Vorlund::DownloadResult &result);
    void DownloadFailedOnNetwork(const Vorlund::DownloadResult &result);
    // The message for a folder that cannot take a download; the exit code
    // (0 for Ok).
    ExitCode ReportSpace(Vorlund::SpaceVerdict verdict);
    // Progress output (not in background mode): totals over the queued files.
    qint64 m_nTotalBytes = 0;
    int m_nFilesToDownload = 0;
    int m_nLastProgress = 0;               // percent
    quint64 m_nLastProgressTime = 0;       // monotonic ms of the last PROGRESS:; 0 = none

    // ---- proxy
    QNetworkProxy m_proxy;                 // what the next request goes through
    bool m_bProxyLookupFailed = false;     // the answer of the last lookup, for state 20
    QString m_qsProxyConfigUrl;
    int m_nStateBeforeProxyConfig = 0;
    QScopedPointer<Vorlund::CProxyCredentials> m_pProxyCredentials;
    // The running Vorlund::CInitAutoProxyThread, if any (it deletes itself).
    QPointer<QThread> m_pAutoProxyThread;

    // ---- installing
    HotfixesOutcome m_hotfixes;
    int m_nNextHotfix = 0;                 // index in the queue
    // The running worker, created without a QObject parent; whoever ends it
    // (its finished slot, or the destructor) waits for it and deletes it.
    CInstallHotfixesThread *m_pHotfixThread = nullptr;
};
