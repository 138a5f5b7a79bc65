// The controller's own rules, driven through a real event loop: how SetState
// and Finish decide the exit code, the terminal-state actions and messages,
// the slot table and the installed build's key.
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include "TestSupport.h"
#include "VorlundObjects/Updates.h"
#include "platform/Log.h"
#include "updater/CUpdater.h"
#include "updater/Reports.h"
#include "updater/UpdaterCommandLine.h"

using Step = std::function<void(CUpdater &)>;
// Registers Step with Qt's meta-type system so a QTest data column can hold a list of steps for
// QFETCH to read back.
Q_DECLARE_METATYPE(Step)

class CUpdaterTestAccess {
public:
    // Writes the controller's private current-update pointer directly without taking ownership;
    // exitMessages hands it a stack object and resets it to null before that object goes out of
    // scope.
    static void SetCurrentUpdate(CUpdater &updater, CUpdate *update) { updater.m_pCurrentUpdate = update; }
};

namespace {

// Prepends the fixed arguments "check -u home" to the row's options, so {"-ui"} becomes
// vld_updater_ctl check -u home -ui.
UpdaterCommandLine CommandLine(const QStringList &options)
{
    return UpdaterCommandLine(QStringList{QStringLiteral("vld_updater_ctl"), QStringLiteral("check"),
                                          QStringLiteral("-u"), QStringLiteral("home")} +
                              options);
}

} // namespace

class TestController : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void exitCodeRules_data();
    void exitCodeRules();

    void setStateAfterExitChangesNothing();

    void exitMessages_data();
    void exitMessages();

    void slotTable();

    void currentUuid_data();
    void currentUuid();

    void statusTexts_data();
    void statusTexts();

private:
    QTemporaryDir m_sandbox;
};

void TestController::initTestCase()
{
    // Keep the controller's settings and configuration out of the real system.
    QVERIFY(m_sandbox.isValid());
    QVERIFY(UseSandboxDirsIn(m_sandbox));
    // The log file is opened by its first line; captures read it from then on.
    LogMessage("", "test_controller", LOG_LEVEL_FATAL, "start");
}

void TestController::exitCodeRules_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<int>("exitCode");

    // Each helper wraps one controller call in a Step, so a row lists its calls in the order they
    // are made; SetState's delay defaults to 0 ms.
    auto finish = [](int code) { return Step([code](CUpdater &u) { u.Finish(ExitCode(code)); }); };
    auto setState = [](int state, int delayMs = 0) {
        return Step([state, delayMs](CUpdater &u) { u.SetState(state, delayMs); });
    };

    QTest::newRow("finish 8 then 0: the last code wins") << QStringList() << QList<Step>{finish(8), finish(0)} << 0;
    QTest::newRow("finish 0 then 8") << QStringList() << QList<Step>{finish(0), finish(8)} << 8;
    // A download failure scheduled 200 ms ahead would end with 8; the row expects the 3 from the
    // Finish that follows it.
    QTest::newRow("finish overtakes a delayed state")
        << QStringList() << QList<Step>{setState(CUpdater::StateDownloadFailed, 200), finish(3)} << 3;
    QTest::newRow("state set twice: the last one runs")
        << QStringList() << QList<Step>{setState(CUpdater::StateDone), setState(CUpdater::StateDownloadFailed)} << 8;

    // Each terminal state paired with the exit code it must produce; the loop below turns every
    // entry into a row with a single SetState and no options.
    const struct {
        const char *name;
        int state;
        int exitCode;
    } terminalStates[] = {
        {"download failed", CUpdater::StateDownloadFailed, 8},
        {"done", CUpdater::StateDone, 0},
        {"lost connection", CUpdater::StateLostConnection, 25},
        {"range not satisfiable", CUpdater::StateRangeNotSatisfiable, 27},
        {"file open failed", CUpdater::StateFileOpenFailed, 13},
        {"not modified", CUpdater::StateNotModified, 30},
        {"connection failed", CUpdater::StateConnectionFailed, 31},
        {"no updates", CUpdater::StateNoUpdates, 4},
    };
    for (const auto &row : terminalStates)
        QTest::newRow(row.name) << QStringList() << QList<Step>{setState(row.state)} << row.exitCode;
    // The same no-updates state gives 1 instead of 4 when the command line carries -ui.
    QTest::newRow("no updates during installation")
        << QStringList{QStringLiteral("-ui")} << QList<Step>{setState(CUpdater::StateNoUpdates)} << 1;
}

void TestController::exitCodeRules()
{
    QFETCH(QStringList, options);
    QFETCH(QList<Step>, steps);
    QFETCH(int, exitCode);

    // The command line stays alive as a local for the whole test, next to the controller built
    // from its inputs.
    const UpdaterCommandLine cmdLine = CommandLine(options);
    CUpdater updater(ReadRunInputs(cmdLine));
    // Every step runs before the event loop starts, so delayed states and finishes are only queued
    // here and decided once the loop runs.
    for (const Step &step : steps)
        step(updater);
    // The number RunEventLoop returns, the controller's own Exit() and its final StateExit must
    // all agree.
    QCOMPARE(RunEventLoop(), exitCode);
    QCOMPARE(ToInt(updater.Exit()), exitCode);
    QCOMPARE(updater.State(), int(CUpdater::StateExit));
}

void TestController::setStateAfterExitChangesNothing()
{
    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(ReadRunInputs(cmdLine));
    // Finish switches the state to StateExit at once, as the next check shows before any event has
    // run.
    updater.Finish(ExitCode(5));
    // StateDone would finish with 0 if it ever ran.
    updater.SetState(CUpdater::StateDone);
    QCOMPARE(updater.State(), int(CUpdater::StateExit));
    QCOMPARE(RunEventLoop(), 5);

    // Late callbacks after the loop ended: the state stays, only Finish
    // changes the code.
    updater.SetState(CUpdater::StateDownloadNext);
    QCOMPARE(updater.State(), int(CUpdater::StateExit));
    // After exit, Finish can still overwrite the code (5 becomes 9), while SetState leaves the
    // state untouched.
    updater.Finish(ExitCode(9));
    QCOMPARE(ToInt(updater.Exit()), 9);
    QCOMPARE(updater.State(), int(CUpdater::StateExit));
}

void TestController::exitMessages_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("currentFile");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("19: checksum") << 19 << QString() << QStringList{"This update cannot be installed."};
    // Only the last path segment of the URL appears in the message: the URL ending in
    // /files/VorlundHome-12.2.2.exe yields "VorlundHome-12.2.2.exe".
    QTest::newRow("24: the name of the current file")
        << 24 << "http://updates.vorlund.example/files/VorlundHome-12.2.2.exe"
        << QStringList{"The file \"VorlundHome-12.2.2.exe\" was not downloaded completely."};
    // With no file path set, the message quotes an empty name.
    QTest::newRow("24 without a file path") << 24 << QString()
                                            << QStringList{"The file \"\" was not downloaded completely."};
    // These exit codes put no message in front of the user.
    for (int code : {0, 1, 8, 13, 18, 21, 22, 25})
        QTest::newRow(qPrintable(QStringLiteral("%1: nothing").arg(code))) << code << QString() << QStringList();
}

// The exit state shows its message once, also when a late timer runs it again.
void TestController::exitMessages()
{
    QFETCH(int, exitCode);
    QFETCH(QString, currentFile);
    QFETCH(QStringList, messages);

    const UpdaterCommandLine cmdLine = CommandLine({});
    CUpdater updater(ReadRunInputs(cmdLine));
    CUpdate current;
    // An empty row value leaves the update's file path at its default.
    if (!currentFile.isEmpty())
        current.setFilePath(currentFile);
    CUpdaterTestAccess::SetCurrentUpdate(updater, &current);

    // The capture is created before Finish, so it sees only lines logged from this point on.
    const LogCapture capture;
    updater.Finish(ExitCode(exitCode));
    QCOMPARE(RunEventLoop(), exitCode);
    // A second pass through StateMachine after the loop has ended stands in for a late timer; the
    // expected list still holds each message only once.
    updater.StateMachine();
    QCOMPARE(UserMessages(capture), messages);
    // Cleared before `current` is destroyed at the end of the scope, so the controller never keeps
    // a dangling pointer.
    CUpdaterTestAccess::SetCurrentUpdate(updater, nullptr);
}

// Signals and slots are dispatched by their index in the meta-object; the
// table keeps its order whoever adds to the class.
void TestController::slotTable()
{
    const QStringList expected{
        "ProxyAuthenticationRequired(QNetworkProxy,QAuthenticator*)",
        "StartUpdate()",
        "CancelDownload()",
        "StateMachine()",
        "ShowCheckUpdatesDialog()",
        "InstallHotfixesFinished()",
        "OnProxyAutoConfig(bool,QString,uint)",
        "DownloadStepStarted(Vorlund::DownloadStep)",
        "DownloadNotice(Vorlund::DownloadNotice)",
        "TransferStarted(QString,qlonglong)",
        "UpdateDataReadProgress64(qlonglong,qlonglong,bool)", // moc's name for qint64
        "DownloadingRate(uint,uint)",
        "DownloadFinished(Vorlund::DownloadResult)",
    };
    const QMetaObject &meta = CUpdater::staticMetaObject;
    QStringList methods;
    // methodOffset skips the methods inherited from QObject, so only CUpdater's own declarations
    // are listed; each must be a slot, and inserting any signal or slot shifts the order and fails
    // the comparison.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        QCOMPARE(meta.method(i).methodType(), QMetaMethod::Slot);
        methods.append(QString::fromLatin1(meta.method(i).methodSignature()));
    }
    QCOMPARE(methods, expected);
}

void TestController::currentUuid_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("uuid");

    // Without -v the build's default version is used; the key is the -u value, then the version,
    // then a fixed locale and platform suffix.
    QTest::newRow("default version") << QStringList{"check", "-u", "home"}
                                     << "home.12.2.1-41615.en_US.vorlund.win";
    QTest::newRow("-v") << QStringList{"check", "-u", "pro", "-v", "12.5.0-1"} << "pro.12.5.0-1.en_US.vorlund.win";
    // The long forms --update and --version give the same result as -u and -v.
    QTest::newRow("--version") << QStringList{"check", "--update", "host", "--version", "13.0.0-2"}
                               << "host.13.0.0-2.en_US.vorlund.win";
}

void TestController::currentUuid()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, uuid);
    const UpdaterCommandLine cmdLine(QStringList{QStringLiteral("vld_updater_ctl")} + arguments);
    const RunInputs inputs = ReadRunInputs(cmdLine);
    QCOMPARE(inputs.currentUuid, uuid);
    CUpdater updater(inputs);
    // Building a controller only reads its inputs; it stays in StateStart until something drives
    // it.
    QCOMPARE(updater.State(), int(CUpdater::StateStart));
}

void TestController::statusTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    // Indices 0 to 4 map to texts; 5, one past the end, and -1 both give "Unknown".
    QTest::newRow("ready") << 0 << "Ready To Download";
    QTest::newRow("installed") << 1 << "Installed";
    QTest::newRow("downloaded") << 2 << "Downloaded";
    QTest::newRow("canceled install") << 3 << "Canceled Install";
    QTest::newRow("canceled download") << 4 << "Canceled Download";
    QTest::newRow("past the table") << 5 << "Unknown";
    QTest::newRow("negative") << -1 << "Unknown";
}

// A recorded status (the configuration may hold any number) is shown as its
// text; a number past the table must not read outside it.
void TestController::statusTexts()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    QCOMPARE(StatusText(status), text);
}

// Runs the tests with a QCoreApplication and no GUI, which is enough for the event loop the tests
// need.
QTEST_GUILESS_MAIN(TestController)
#include "test_controller.moc"
