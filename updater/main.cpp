// Entry of vld_updater_ctl: answers info/version, refuses work that needs
// administrator rights, sets up the application and translations, runs the
// single-instance protocol and then the controller's event loop.
//
// Objects owned here live for the whole run and go in reverse order of
// creation: command line, application, translators, instance guard,
// controller. The controller is given the run's inputs as a value, worked
// out once from the command line and the stored settings.
#include "updater/CUpdater.h"
#include "updater/ExitCode.h"
#include "updater/Messages.h"
#include "updater/RunInputs.h"
#include "updater/UpdaterCommandLine.h"

#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Heap.h"
#include "platform/ProcessControl.h"
#include "platform/ResultCodes.h"
#include "platform/SafeFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTranslator>

namespace {

// info, version and no action are answered from the command line alone.
bool AnswerAtOnce(const UpdaterCommandLine &cmdLine)
{
    const QString &action = cmdLine.action();
    if (action.isEmpty() || action == QLatin1String("info")) {
        UpdaterCommandLine::printUsage();
        return true;
    }
    if (action == QLatin1String("version")) {
        UpdaterCommandLine::printVersion();
        return true;
    }
    return false;
}

// Installing, and downloading outside a product installation, write where
// only an administrator may.
bool NeedsAdministrator(const UpdaterCommandLine &cmdLine)
{
    const QString &action = cmdLine.action();
    return action == QLatin1String("install")
        || (action == QLatin1String("download") && !cmdLine.has(optUpdateDuringInstallation));
}

bool HasRequiredRights(const UpdaterCommandLine &cmdLine)
{
    if (!NeedsAdministrator(cmdLine) || IsUserAdmin())
        return true;
    ReportError("%s", qUtf8Printable(Messages::NeedsAdministrator(cmdLine.action())));
    return false;
}

// The product translation, and the framework's only along with it. Missing
// files are not an error: the built-in English texts stay.
void LoadTranslations(QCoreApplication &app, QTranslator &product, QTranslator &framework)
{
    SetDefaultLocale(QStringList());
    const QString dir = FindTranslationsDir(QString());
    // No directory found: do not go looking for "/vorlund.qm" at the root.
    if (dir.isEmpty() || !product.load(dir + QLatin1String("/vorlund.qm")))
        return;
    app.installTranslator(&product);
    if (framework.load(dir + QLatin1String("/qt.qm")))
        app.installTranslator(&framework);
}

bool IsFileMode(const UpdaterCommandLine &cmdLine)
{
    return cmdLine.value(optUpdate) == QLatin1String("file");
}

// Stops a background download recorded in the pid file, takes the
// single-instance guard and records a background run's pid, all in the
// private run directory; sets pidFilePath. Not run in update mode "file",
// where a plain file download runs beside anything.
// Returns Success to go on, else how the run ends.
ExitCode EnterInstanceControl(const UpdaterCommandLine &cmdLine, CProcessLock &guard, QString &pidFilePath)
{
    if (IsFileMode(cmdLine))
        return ExitCode::Success;
    const bool background = cmdLine.has(optBackgroundDownload);

    // Without a private run directory (said so already) a foreground run goes
    // on unguarded rather than let another user stop it by taking the place;
    // a background run, whose pid could not be found, ends.
    const QString runDir = OpenRunDir();
    if (runDir.isEmpty())
        return background ? ExitCode::PidFileNotWritten : ExitCode::Success;
    pidFilePath = GetBackgroundPidFilePath(runDir);

    // A foreground run takes over from a background download: the guard
    // that the stopped process held is then ours to wait for, not a reason
    // to refuse.
    bool attach = false;
    if (!background && SafeFiles::KindAt(pidFilePath) != SafeFiles::Kind::Missing) {
        if (!StopBackgroundDownload(pidFilePath))
            return ExitCode::BackgroundNotStopped;
        attach = true;
    }

    guard.Open(runDir, attach);
    if (guard.IsAlreadyRunning() && !cmdLine.has(optForkOfUpdater)) {
        ReportError("%s", Messages::kAlreadyRunning);
        return ExitCode::AnotherInstance;
    }

    if (background) {
        if (!WriteBackgroundPidFile(pidFilePath))
            return ExitCode::PidFileNotWritten;
    } else {
        // A pid file left behind goes; failing that is reported and ignored.
        // The message's prefix tells where: "1." before the run, "2." after it.
        DeleteBackgroundPidFile(pidFilePath, "1.");
    }
    return ExitCode::Success;
}

// After the event loop: a background run removes its pid file.
void LeaveInstanceControl(const UpdaterCommandLine &cmdLine, const QString &pidFilePath)
{
    if (!pidFilePath.isEmpty() && cmdLine.has(optBackgroundDownload))
        DeleteBackgroundPidFile(pidFilePath, "2.");
}

// Creates the one controller, schedules its state machine and runs the event
// loop; the loop's return value is the exit code. The pid file goes after the
// loop but before the controller, whose destructor still saves settings.
int RunController(QCoreApplication &app, UpdaterCommandLine &cmdLine, const QString &pidFilePath)
{
    CUpdater updater(ReadRunInputs(cmdLine));
    QTimer::singleShot(0, &updater, &CUpdater::StateMachine);
    const int exitCode = app.exec();
    LeaveInstanceControl(cmdLine, pidFilePath);
    return exitCode;
}

int RunApplication(int &argc, char **argv, UpdaterCommandLine &cmdLine)
{
    QCoreApplication app(argc, argv);
    // The program uses no Qt plugin. Without a plugin folder the network
    // layer does not load its connection-manager plugins, which would start
    // system-bus clients (and cost a third of the program's memory) to
    // answer a question it never asks.
    QCoreApplication::setLibraryPaths(QStringList());
    QTranslator productTranslator;
    QTranslator frameworkTranslator;
    LoadTranslations(app, productTranslator, frameworkTranslator);

    CProcessLock guard;
    QString pidFilePath;
    const ExitCode refused = EnterInstanceControl(cmdLine, guard, pidFilePath);
    if (refused != ExitCode::Success)
        return ToInt(refused);
    return RunController(app, cmdLine, pidFilePath);
}

} // namespace

int main(int argc, char **argv)
{
    // A caller that stops reading must not end the run: output errors are
    // ignored, from the usage text on.
    IgnoreBrokenPipe();
    RouteQtMessagesToLog();
    ConfigureHeap();
    UpdaterCommandLine cmdLine(argc, argv);
    if (!cmdLine.validate())
        return ToInt(ExitCode::InvalidCommandLine);
    if (AnswerAtOnce(cmdLine))
        return ToInt(ExitCode::Success);
    if (!HasRequiredRights(cmdLine))
        return ToInt(ExitCode::AccessDenied);
    return RunApplication(argc, argv, cmdLine);
}
