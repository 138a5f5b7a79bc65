#include "updater/Messages.h"

#include "platform/Console.h"

namespace Messages {

QString MalformedChecksum(const QString &checkSum, const QString &file)
{
    return QStringLiteral("The checksum \"%1\" of %2 is neither an MD5 digest (32 hexadecimal digits) nor a SHA-256 "
                          "digest (64), so the file can not be verified.")
        .arg(OneLine(checkSum), OneLine(file));
}

namespace {

QString KeysProblemText(Minisign::KeysProblem problem, int error)
{
    switch (problem) {
    case Minisign::KeysProblem::NotADirectory:
        return QStringLiteral("is not a folder");
    case Minisign::KeysProblem::NotOwned:
        return QStringLiteral("belongs to another user than root");
    case Minisign::KeysProblem::WritableByOthers:
        return QStringLiteral("can be written by others than root");
    case Minisign::KeysProblem::SymbolicLink:
        return QStringLiteral("is a symbolic link");
    case Minisign::KeysProblem::NotARegularFile:
        return QStringLiteral("is not a regular file");
    case Minisign::KeysProblem::TooLarge:
        return QStringLiteral("is too large to be a public key");
    case Minisign::KeysProblem::BadFormat:
        return QStringLiteral("is not a minisign public key");
    case Minisign::KeysProblem::ReadError:
        return QStringLiteral("can not be read (%1)").arg(qt_error_string(error));
    case Minisign::KeysProblem::None:
        break;
    }
    return QStringLiteral("can not be used");
}

} // namespace

QString TrustedKeysRefused(const Minisign::TrustedKeys &keys)
{
    const bool folder = keys.status == Minisign::KeysStatus::FolderUnsafe
        || (keys.status == Minisign::KeysStatus::Unreadable && keys.problem == Minisign::KeysProblem::None);
    return QStringLiteral("The trusted %1 %2 %3; no updates description is used until that is mended.")
        .arg(folder ? QStringLiteral("keys folder") : QStringLiteral("key"), OneLine(keys.path),
             KeysProblemText(keys.problem, keys.error));
}

QString SignatureMissing(const QString &description, const QString &signature)
{
    return QStringLiteral("The updates description %1 is not signed: its signature %2 is missing.")
        .arg(OneLine(description), OneLine(signature));
}

QString SignatureDamaged(const QString &description, const QString &signature)
{
    return QStringLiteral("The signature %2 does not match the updates description %1: the signature is damaged.")
        .arg(OneLine(description), OneLine(signature));
}

QString SignatureUntrusted(const QString &description, const QString &keyId)
{
    return QStringLiteral("The updates description %1 is not signed by a trusted key (it names the key %2).")
        .arg(OneLine(description), keyId);
}

QString SignatureMismatch(const QString &description, const QString &signature)
{
    return QStringLiteral("The signature %2 does not match the updates description %1.")
        .arg(OneLine(description), OneLine(signature));
}

QString SignatureUndated(const QString &description, const QString &signature)
{
    return QStringLiteral("The signature %2 of the updates description %1 carries no signing time.")
        .arg(OneLine(description), OneLine(signature));
}

QString DescriptionRolledBack(const QString &description, const QString &signedAt, const QString &newest)
{
    return QStringLiteral("The updates description %1 was signed on %2, before the newest one accepted (signed on "
                          "%3); an older description is not used again.")
        .arg(OneLine(description), signedAt, newest);
}

QString DescriptionRedirected(const QString &description)
{
    return QStringLiteral("The updates description %1 was redirected; a signed description is only taken from its "
                          "own address.")
        .arg(OneLine(description));
}

QString InstallFileMissing(const QString &path)
{
    return QStringLiteral("A file to install \n%1\nis not found.").arg(OneLine(path));
}

QString FolderChangeable(const QString &folder, const QString &where)
{
    return QStringLiteral("The folder %1 is not used: %2 can be changed by another user, who could redirect it.")
        .arg(OneLine(folder), OneLine(where));
}

} // namespace Messages

// Selection
namespace Messages {

QString RecordDropped(int status, const QString &uuid)
{
    return QStringLiteral("Update has insufficient status %1. Update record %2 has been deleted from updater config.")
        .arg(QString::number(status), OneLine(uuid));
}

} // namespace Messages
