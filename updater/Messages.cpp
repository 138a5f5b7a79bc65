#include "updater/Messages.h"

#include "platform/Console.h"

namespace Messages {

QString MalformedChecksum(const QString &checkSum, const QString &file)
{
    return QStringLiteral("The checksum \"%1\" of %2 is neither an MD5 digest (32 hexadecimal digits) nor a SHA-256 "
                          "digest (64), so the file can not be verified.")
        .arg(OneLine(checkSum), OneLine(file));
}

} // namespace Messages
