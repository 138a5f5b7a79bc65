#pragma once
// The texts the controller shows the user (standard error and the log), each
// written once. Texts with arguments are functions.
#include <QString>

#include "platform/Minisign.h"

namespace Messages {

const char kDescriptionReadFailed[] = "Updating failed as there was an error reading the updates description file.";
const char kHintCheckConnection[] = "Please check your Internet connection and try again.";

// A record's checksum that is no digest at all: it can never match.
QString MalformedChecksum(const QString &checkSum, const QString &file);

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

// No installer at the path its record names.
QString InstallFileMissing(const QString &path);

// A folder the program would write into that another user could swap for a
// link (where: the entry on the way that is not safe).
QString FolderChangeable(const QString &folder, const QString &where);

} // namespace Messages

// Selection
namespace Messages {

const char kLatestVersion[] = "You have the latest version of the Vorlund Software.";
const char kCannotInstall[] = "This update cannot be installed.";
const char kHintDownloadAgain[] = "The update might have been downloaded not properly. Try to download it again.";

// A record the configuration no longer keeps: it is not installed.
QString RecordDropped(int status, const QString &uuid);

} // namespace Messages
