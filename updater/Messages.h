#pragma once
// The texts the controller shows the user (standard error and the log), each
// written once. Texts with arguments are functions.
#include <QString>

namespace Messages {

const char kDescriptionReadFailed[] = "Updating failed as there was an error reading the updates description file.";
const char kHintCheckConnection[] = "Please check your Internet connection and try again.";

// A record's checksum that is no digest at all: it can never match.
QString MalformedChecksum(const QString &checkSum, const QString &file);

} // namespace Messages
