/*
 * Turns the command line into a RunInputs value and keeps the few values that outlive a run in the
 * user settings. ReadRunInputs first fills every command-line field. It then sets the application
 * identity from the chosen product, and only after that reads the proxy choice and the stored
 * download folder, because QSettings picks its store from that identity. SaveStoredSettings,
 * StoredSignedAt and StoreSignedAt read and write the same store, so they too rely on the identity
 * being set first.
 */
#include "updater/RunInputs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSettings>

#include "platform/Environment.h"
#include "platform/Log.h"
#include "updater/UpdaterCommandLine.h"

namespace {

// Keys in the user settings; QSettings treats each slash as a group separator, so these three
// share one group.
const char kKeyDownloadPath[] = "User Preferences/Update/Download Path";
const char kKeyLastCheckedOn[] = "User Preferences/Update/Last Checked On";
const char kKeySignedAt[] = "User Preferences/Update/Description Signed At";
// The -u value that switches to file mode instead of naming a product.
const char kFileMode[] = "file";
const int kDefaultProxyTries = 3;
// While the product is being installed, one typed password only.
const int kProxyTriesDuringInstallation = 1;

// Only the exact lowercase words match. Anything else, an empty word included, gives Other, and
// Other is neither download nor install for SelectsFromConfig or for reading -c.
Action ActionOf(const QString &word)
{
    if (word == QLatin1String("check"))
        return Action::Check;
    if (word == QLatin1String("download"))
        return Action::Download;
    if (word == QLatin1String("install"))
        return Action::Install;
    return Action::Other;
}

// Any other word, an absent -m included, gives the loudest mode.
int InteractiveModeOf(const QString &word)
{
    if (word == QLatin1String("silent"))
        return ModeSilent;
    if (word == QLatin1String("muffle"))
        return ModeMuffle;
    if (word == QLatin1String("low"))
        return ModeLow;
    return ModeLoud;
}

// The folder of the last run, else the user's Downloads folder, else home.
QString StoredDownloadDir()
{
    // With a home of /h the fallback is /h/Downloads when that folder exists, else /h, in native
    // separators; a stored path wins over both.
    const QString downloads = QStringLiteral("%1/Downloads").arg(QDir::homePath());
    const QString fallback = QDir::toNativeSeparators(QDir(downloads).exists() ? downloads : QDir::homePath());
    return QSettings().value(QLatin1String(kKeyDownloadPath), fallback).toString();
}

} // namespace

QString ComputeCurrentUuid(const QString &productKey, const QString &version)
{
    return QStringLiteral("%1.%2.%3.%4.%5")
        .arg(productKey, version, QStringLiteral("en_US"), QStringLiteral("vorlund"), QStringLiteral("win"));
}

bool RunInputs::SelectsFromConfig() const
{
    // check and Other never select from a configuration, download does only with -c, and install
    // also does when -f names an installer.
    if (action == Action::Download)
        return !configSource.isEmpty();
    if (action == Action::Install)
        return !configSource.isEmpty() || !sourceFile.isEmpty();
    return false;
}

namespace {

RunInputs FromCommandLine(const UpdaterCommandLine &cmdLine)
{
    RunInputs in;
    in.actionWord = cmdLine.action();
    in.action = ActionOf(in.actionWord);
    in.productKey = cmdLine.value(optUpdate);
    in.fileMode = in.productKey == QLatin1String(kFileMode);
    in.product = &ProductOf(in.productKey);
    in.interactiveMode = InteractiveModeOf(cmdLine.value(optMode));

    in.justInstall = cmdLine.has(optJustInstall);
    in.duringInstallation = cmdLine.has(optUpdateDuringInstallation);
    in.background = cmdLine.has(optBackgroundDownload);
    in.formatOutput = cmdLine.has(optFormatOutput);
    in.updateInfo = cmdLine.has(optUpdateInfo);
    in.updateDescription = cmdLine.has(optUpdateDescription);
    in.keepInstallers = cmdLine.has(optNotCheckPostinstall);

    // check ignores -c: it always reports against the description.
    if (in.action == Action::Download || in.action == Action::Install)
        in.configSource = cmdLine.value(optConfig);
    // Each source is read only when the ones before it are empty, so a given -c hides -l and -d,
    // and a given -l hides -d.
    if (in.configSource.isEmpty()) {
        in.descriptionUrl = cmdLine.value(optUrl);
        if (in.descriptionUrl.isEmpty())
            in.descriptionFile = cmdLine.value(optDescr);
    }
    in.downloadPath = cmdLine.value(optPath);
    in.sourceFile = cmdLine.value(optFile);
    in.installedVersion = cmdLine.value(optVersion);
    // Without -v the key names this program's own build.
    in.currentUuid = ComputeCurrentUuid(
        in.productKey, in.installedVersion.isEmpty() ? QStringLiteral(PROGRAM_VERSION) : in.installedVersion);
    in.hasLastModified = cmdLine.has(optLastModified);
    // The caller goes by hasLastModified, not by the text. A null value becomes an empty one so
    // that -lm given without a value still counts as given.
    if (in.hasLastModified) {
        in.lastModified = cmdLine.value(optLastModified);
        if (in.lastModified.isNull())
            in.lastModified = QLatin1String(""); // sent as given, also when empty
    }
    const QString uuidList = cmdLine.value(optUuidList);
    // KeepEmptyParts keeps blanks: "a;;b" gives three entries, one of them empty. An absent or
    // empty -id leaves the list empty.
    if (!uuidList.isEmpty())
        in.uuidFilter = uuidList.split(QLatin1Char(';'), Qt::KeepEmptyParts);

    in.proxyOptions.hasServer = cmdLine.has(optProxyServer);
    in.proxyOptions.server = cmdLine.value(optProxyServer);
    in.proxyOptions.hasPort = cmdLine.has(optProxyPort);
    in.proxyOptions.port = cmdLine.value(optProxyPort);
    in.proxyOptions.duringInstallation = in.duringInstallation;
    in.proxyUser = cmdLine.value(optProxyAuthUser);
    in.proxyTries = kDefaultProxyTries;
    if (cmdLine.has(optProxyTryCount))
        in.proxyTries = cmdLine.value(optProxyTryCount).toInt(nullptr, 10); // 0 when not a number
    // This comes after -pc, so -ui wins whatever order the two were given in.
    if (in.duringInstallation)
        in.proxyTries = kProxyTriesDuringInstallation;

    // Copies the global threshold as it stands at this moment.
    in.logVerbosity = LogVerbosity;
    return in;
}

// The organisation and application names select where the user settings
// live.
void SetApplicationIdentity(const Product &product)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlund Software"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(VLD_VENDOR_DOMAIN));
    QCoreApplication::setApplicationName(QString::fromLatin1(product.applicationName));
}

} // namespace

RunInputs ReadRunInputs(const UpdaterCommandLine &cmdLine)
{
    // The order matters. The identity has to be set before the proxy choice and the stored folder
    // are read, or they would come from another application's settings.
    RunInputs inputs = FromCommandLine(cmdLine);
    SetApplicationIdentity(*inputs.product);
    inputs.proxyChoice = Vorlund::ChooseProxy(inputs.proxyOptions);
    inputs.storedDownloadDir = StoredDownloadDir();
    return inputs;
}

void SaveStoredSettings(const QString &downloadDir, bool descriptionRead)
{
    QSettings settings;
    // The download folder is saved on every call; the check time is saved only after a description
    // was read, as local time in the pattern shown.
    settings.setValue(QLatin1String(kKeyDownloadPath), downloadDir);
    if (descriptionRead)
        settings.setValue(QLatin1String(kKeyLastCheckedOn),
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

qint64 StoredSignedAt()
{
    // Gives 0 when the key was never stored or its value does not convert to a number.
    return QSettings().value(QLatin1String(kKeySignedAt), qint64(0)).toLongLong();
}

void StoreSignedAt(qint64 signedAt)
{
    QSettings().setValue(QLatin1String(kKeySignedAt), signedAt);
}
