#pragma once
// The texts the controller shows the user (standard error and the log), each
// written once. Texts with arguments are functions; every argument that comes
// from outside (addresses, paths, server texts) is kept on its line by them.
#include <QString>

#include "platform/Minisign.h"

namespace Messages {

// Shows text: standard error and the log, one call for its lines.
void Show(const QString &text);

// ---- hints shown beside a message (carried for front ends, not printed)
const char kHintCheckConnection[] = "Please check your Internet connection and try again.";
const char kHintDownloadAgain[] = "The update might have been downloaded not properly. Try to download it again.";
const char kHintExistingFolder[] = "Please select an existing folder and try again.";
const char kHintAnotherFolder[] = "Please select another folder and try again.";
const char kHintFreeSpace[] =
    "Please free some disk space or select another disk for the download folder and try again.";
const char kHintCheckSettings[] = "Check the settings.";

// ---- the run
const char kLatestVersion[] = "You have the latest version of the Vorlund Software.";
const char kCannotInstall[] = "This update cannot be installed.";
const char kAlreadyRunning[] = "Updater process is running already.";
QString NeedsAdministrator(const QString &action);
QString IllegalAction(const QString &action);
QString NotDownloadedCompletely(const QString &fileName);

// ---- the configuration file
const char kConfigReadFailed[] =
    "Updating failed as there was an error reading the Vorlund Updater configuration file.";
const char kAdminGroupUnknown[] = "CAuthHelper::LookupAliasFromRid() failed.";
const char kAdminRightsNotGranted[] = "CAuth::AddAccessRights() failed.";
QString ConfigDirInvalid(const QString &dir);
QString ConfigDirNotCreated(const QString &dir);
QString ConfigNotLoaded(const QString &path, long result);
QString GivenConfigNotLoaded(const QString &path, long result);
QString ConfigNotSaved(const QString &path, long result);
// A record the configuration no longer keeps: it is not installed.
QString RecordDropped(int status, const QString &uuid);

// ---- the updates description and its signature
const char kDescriptionReadFailed[] = "Updating failed as there was an error reading the updates description file.";
QString DescriptionNotRegular(const QString &path);
QString DescriptionNotOpened(const QString &path);
QString DescriptionNotLoaded(const QString &path, const QString &why);
QString DescriptionTooLarge(const QString &url, qint64 limit);
// Why no updates description is used: the trusted keys are not safe, or the
// description's signature (shown by name or address) does not vouch for it.
QString TrustedKeysRefused(const Minisign::TrustedKeys &keys);
QString SignatureMissing(const QString &description, const QString &signature);
QString SignatureDamaged(const QString &description, const QString &signature);
QString SignatureUntrusted(const QString &description, const QString &keyId);
QString SignatureMismatch(const QString &description, const QString &signature);
QString SignatureUndated(const QString &description, const QString &signature);
QString DescriptionRolledBack(const QString &description, const QString &signedAt, const QString &newest);
QString DescriptionRedirected(const QString &description);

// ---- downloads
const char kCannotConnect[] = "Unable to connect to the Vorlund Update site.";
const char kEmptyContentLength[] = "Content-Length is empty. Download will not succeeded";
const char kRangesUnsupportedInBackground[] =
    "Server doesn't support range download. Backgroud flag (-bd) will be ignored. Download bandwidth won't be "
    "reduced.";
QString AddressNotWeb(const QString &url);
QString AddressWithoutFileName(const QString &url);
QString UpToDate(const QString &url);
QString FileNotSaved(const QString &fileName, const QString &folder, const QString &detail);
QString FileBusy(const QString &path);
QString DownloadFailed(int networkError, const QString &errorText, const QString &url, int state);
QString WrongRange(const QString &partialFile, const QString &contentRange, qint64 start, qint64 size,
                   const QString &url);
QString UnreadableCoding(const QString &fileName, const QString &coding, const QString &url);
QString ConnectionLost(int state);
QString PartialNotRenamed(const QString &partialFile, const QString &file);
// The server announced or sent more than the file's record allows.
QString LargerThanRecord(const QString &fileName);
QString AlreadyDownloaded(const QString &path);
// A record's checksum that is no digest at all: it can never match.
QString MalformedChecksum(const QString &checkSum, const QString &file);
// With trusted keys installed, a record without a checksum (file: its
// address or its path).
QString ChecksumMissing(const QString &file);
// A folder the program would write into that another user could swap for a
// link (where: the entry on the way that is not safe).
QString FolderChangeable(const QString &folder, const QString &where);

// ---- room in the download folder
const char kFolderMissing[] = "Updating failed as the download folder you specified does not exist.";
const char kFolderNotAccessible[] = "Updating failed as you don't have access permissions to the download folder.";
const char kFreeSpaceUnknown[] =
    "Updating failed as Vorlund Updater is unable to get the amount of free space to download updates.";
const char kNotEnoughSpace[] = "Updating failed as there is not enough free disk space.";

// ---- proxies
const char kProxyAutoConfigFailed[] = "Automatic configuration of the proxy settings failed.";
const char kProxyAuthFailed[] = "Proxy authentication failed.";
QString ProxyLookupFailed(const QString &url, const QString &scriptUrl);

// ---- installing
const char kResponseFileMissing[] = "One or more files necessary to update the software are missing.";
const char kInstallFailed[] = "Unable to install the update.";
const char kInstallSucceeded[] = "The installation completed successfully.";
const char kRestartNeeded[] = "Your computer needs to be restarted.";
// No installer at the path its record names.
QString InstallFileMissing(const QString &path);
QString UpdateKeyInvalid(const QString &uuid);
QString ResponseFileNotWritten(const QString &path);
// The last look before an installer runs found it changed, not ours alone,
// in a folder another user can redirect, or unreadable.
QString InstallerChanged(const QString &file);
QString InstallerNotOurs(const QString &file);
QString InstallerFolderChangeable(const QString &file);
QString InstallerUnreadable(const QString &file);
// The lines of a failed installer run.
QString InstallerNotStarted(const QString &installer, const QString &error);
QString InstallCommandFailed(const QString &command);
QString InstallerExitCode(int code);
QString InstallerErrorCode(int code);
QString InstallerErrors(const QString &text);
QString InstallerOutput(const QString &text);

} // namespace Messages
