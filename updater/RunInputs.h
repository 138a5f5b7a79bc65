#pragma once
// What a run is asked to do, worked out once at start-up from the command
// line and the stored settings. The controller reads these values and never
// the command line itself.
#include <QString>
#include <QStringList>

#include "network/engine/ProxySetup.h"
#include "updater/Products.h"

class UpdaterCommandLine;

enum class Action { Check, Download, Install, Other };

// -m: how much the user is to be asked; only silent changes the output (the
// install dots).
enum InteractiveMode { ModeLoud = 0, ModeLow = 1, ModeMuffle = 2, ModeSilent = 3 };

struct RunInputs {
    Action action = Action::Other;
    QString actionWord;             // as given, for messages
    QString productKey;             // -u: a product key or "file"
    bool fileMode = false;          // -u file: one address to one folder
    const Product *product = nullptr;
    int interactiveMode = ModeLoud;

    bool justInstall = false;        // -j
    bool duringInstallation = false; // -ui
    bool background = false;         // -bd
    bool formatOutput = false;       // -fo
    bool updateInfo = false;         // -i
    bool updateDescription = false;  // -ud
    bool keepInstallers = false;     // -np

    // Where the updates come from: -c (download and install only), else -l,
    // else -d; at most one of them is set.
    QString configSource;
    QString descriptionUrl;
    QString descriptionFile;
    QString downloadPath;            // -p
    QString sourceFile;              // -f: the address (file mode) or the installer (install)
    QString installedVersion;        // -v as given (empty: this program's version)
    QString currentUuid;             // the installed build's key
    bool hasLastModified = false;    // -lm, sent as given (also when empty)
    QString lastModified;
    QStringList uuidFilter;          // -id split at ";" (empty: every update)

    Vorlund::ProxyOptions proxyOptions;
    QString proxyUser;               // -pu
    int proxyTries = 3;              // -pc; 1 with -ui

    int logVerbosity = 0;            // the log's threshold for this process

    // From the user settings; read by ReadStoredSettings once the
    // application name (which selects them) is set.
    Vorlund::ProxyChoice proxyChoice;
    QString storedDownloadDir;

    bool IsAction(Action a) const { return action == a; }
    // The action works on updates selected from a configuration (-c, or
    // install -f) instead of a description.
    bool SelectsFromConfig() const;
};

// Key of the installed build: product.version.en_US.vorlund.win.
QString ComputeCurrentUuid(const QString &productKey, const QString &version);

// The run's inputs from the command line, then from the user settings of
// the product it names (this sets the application's identity, which selects
// them): the proxy choice with its precedence (command line, system, user
// script, user proxy, none) and the download folder of the last run.
RunInputs ReadRunInputs(const UpdaterCommandLine &cmdLine);
// Remembers the download folder for the next run and, after a description
// was read, when updates were last looked for.
void SaveStoredSettings(const QString &downloadDir, bool descriptionRead);

// The signing time of the newest signed description accepted (seconds since
// 1970; 0: none yet), kept so that an older one is never used again.
qint64 StoredSignedAt();
void StoreSignedAt(qint64 signedAt);
