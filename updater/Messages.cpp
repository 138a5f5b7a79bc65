/*
 * Builds the texts that the controller shows the user: each function fills one fixed template and
 * returns it, and the caller passes the result to Show, which writes it to standard error and the
 * log through ReportError. Text that comes from outside goes through OneLine before it is
 * inserted. Result codes are shown in hexadecimal through Hex. Only Show writes anything; every
 * other function just returns a string.
 */
#include "updater/Messages.h"

#include "platform/Console.h"

namespace Messages {

// Arguments go in with one arg() call: a text from outside that holds "%2"
// must not take the place of the next argument.

namespace {

// The cast to unsigned makes a negative result print as its bit pattern rather than with a minus
// sign: -1 gives "ffffffff" where unsigned is 32 bits, not "-1". Any bits of a wider long above
// those are dropped. Callers print the digits after "0x", with no leading zeros.
QString Hex(long result)
{
    return QString::number(static_cast<unsigned>(result), 16);
}

} // namespace

void Show(const QString &text)
{
    // The text goes in as the argument of "%s", not as the format itself, so a '%' inside it is
    // printed as it is. The UTF-8 buffer is a temporary that lives until the end of this
    // statement, which covers the call.
    ReportError("%s", text.toUtf8().constData());
}

// ---- the run

QString NeedsAdministrator(const QString &action)
{
    // The action is whatever the caller was asked to do, so it is kept on one line before it takes
    // the place of %1.
    return QStringLiteral("vld_updater_ctl: The updater requires authentication to %1.").arg(OneLine(action));
}

QString IllegalAction(const QString &action)
{
    return QStringLiteral("Illegal command [%1] to statrt update.").arg(OneLine(action));
}

QString NotDownloadedCompletely(const QString &fileName)
{
    return QStringLiteral("The file \"%1\" was not downloaded completely.").arg(OneLine(fileName));
}

// ---- the configuration file

QString ConfigDirInvalid(const QString &dir)
{
    return QStringLiteral("Can't get valid a directory = [%1]").arg(OneLine(dir));
}

QString ConfigDirNotCreated(const QString &dir)
{
    return QStringLiteral("Can not create the %1 directory.").arg(OneLine(dir));
}

QString ConfigNotLoaded(const QString &path, long result)
{
    // Path and code fill %1 and %2 in one arg() call. The code shows in hexadecimal after the
    // literal "0x", so -1 appears as 0xffffffff.
    return QStringLiteral("Can not load an updater configuration file %1 : ReturnCode = 0x%2.")
        .arg(OneLine(path), Hex(result));
}

QString GivenConfigNotLoaded(const QString &path, long result)
{
    return QStringLiteral("Can not load a temporary updater configuration file %1 : ReturnCode = 0x%2.")
        .arg(OneLine(path), Hex(result));
}

QString ConfigNotSaved(const QString &path, long result)
{
    return QStringLiteral("Can not save the updater configuration file %1 : ReturnCode = 0x%2.")
        .arg(OneLine(path), Hex(result));
}

QString RecordDropped(int status, const QString &uuid)
{
    // The status is printed as a plain decimal number, not as the status text that StatusText
    // gives in the reports.
    return QStringLiteral("Update has insufficient status %1. Update record %2 has been deleted from updater config.")
        .arg(QString::number(status), OneLine(uuid));
}

// ---- the updates description and its signature

QString DescriptionNotRegular(const QString &path)
{
    return QStringLiteral("The updates description %1 is not a regular file; it is left as it is.").arg(OneLine(path));
}

QString DescriptionNotOpened(const QString &path)
{
    return QStringLiteral("Can not open an updates description file %1.").arg(OneLine(path));
}

QString DescriptionNotLoaded(const QString &path, const QString &why)
{
    return QStringLiteral("Can not load an updates description file %1 : %2.").arg(OneLine(path), OneLine(why));
}

QString DescriptionTooLarge(const QString &url, qint64 limit)
{
    // The limit is printed in decimal bytes, exactly as the caller passes it, with no unit
    // conversion.
    return QStringLiteral("The updates description %1 is larger than %2 bytes.").arg(OneLine(url), QString::number(limit));
}

QString ChecksumMissing(const QString &file)
{
    return QStringLiteral("The update file %1 has no checksum: with trusted keys installed, only files with a "
                          "SHA-256 or MD5 checksum are downloaded and installed.")
        .arg(OneLine(file));
}

QString MalformedChecksum(const QString &checkSum, const QString &file)
{
    return QStringLiteral("The checksum \"%1\" of %2 is neither an MD5 digest (32 hexadecimal digits) nor a SHA-256 "
                          "digest (64), so the file can not be verified.")
        .arg(OneLine(checkSum), OneLine(file));
}

namespace {

// Returns the tail of the sentence built by TrustedKeysRefused, so each text reads after "The
// trusted key <path>". None, and any value the switch does not list, falls through to the closing
// "can not be used".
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
        // qt_error_string turns the saved system error number into the platform's message for it.
        return QStringLiteral("can not be read (%1)").arg(qt_error_string(error));
    case Minisign::KeysProblem::None:
        break;
    }
    return QStringLiteral("can not be used");
}

} // namespace

QString TrustedKeysRefused(const Minisign::TrustedKeys &keys)
{
    // The subject is "keys folder" when the folder itself is unsafe, or when it is unreadable with
    // no entry problem named. For example, status Unreadable with problem None gives "The trusted
    // keys folder <path> can not be used; …". Any other combination names a key.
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
    // The template places %2 before %1. arg() fills the placeholders by number, not by position,
    // so the description still goes where %1 stands.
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
    // As above, the signature fills %2 even though it appears first in the sentence.
    return QStringLiteral("The signature %2 does not match the updates description %1.")
        .arg(OneLine(description), OneLine(signature));
}

QString SignatureUndated(const QString &description, const QString &signature)
{
    // The placeholders are numbered, so the description fills %1 and the signature %2 wherever
    // they stand in the sentence.
    return QStringLiteral("The signature %2 of the updates description %1 carries no signing time.")
        .arg(OneLine(description), OneLine(signature));
}

QString DescriptionRolledBack(const QString &description, const QString &signedAt, const QString &newest)
{
    // Both times go in as the caller formatted them; only the description passes through OneLine.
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
    // The template puts the path alone on its own line, between two line breaks. OneLine keeps the
    // path from adding any more.
    return QStringLiteral("A file to install \n%1\nis not found.").arg(OneLine(path));
}

QString FolderChangeable(const QString &folder, const QString &where)
{
    // where is the entry on the path that makes folder unsafe, and it may differ from folder
    // itself.
    return QStringLiteral("The folder %1 is not used: %2 can be changed by another user, who could redirect it.")
        .arg(OneLine(folder), OneLine(where));
}


// ---- downloads

QString AddressNotWeb(const QString &url)
{
    return QStringLiteral("Unable to download %1: only http and https addresses are downloaded.").arg(OneLine(url));
}

QString AddressWithoutFileName(const QString &url)
{
    return QStringLiteral("Unable to download %1: the address does not end in a file name that can be saved in the "
                          "download folder.")
        .arg(OneLine(url));
}

QString UpToDate(const QString &url)
{
    return QStringLiteral("The file %1 has not been downloaded because it is up to date.").arg(OneLine(url));
}

// On three lines, as the product has always shown it.
QString FileNotSaved(const QString &fileName, const QString &folder, const QString &detail)
{
    return QStringLiteral("Unable to save the file\n%1 in %2.\n%3").arg(OneLine(fileName), OneLine(folder), OneLine(detail));
}

QString FileBusy(const QString &path)
{
    return QStringLiteral("The file %1 is being downloaded by another run of the updater.").arg(OneLine(path));
}

QString DownloadFailed(int networkError, const QString &errorText, const QString &url, int state)
{
    // The network error and the updater state are printed as decimal numbers, so the reader must
    // look them up against the enums of their sources.
    return QStringLiteral("Download failed. NetworkError %1. %2. Download url %3. Updater state %4.")
        .arg(QString::number(networkError), OneLine(errorText), OneLine(url), QString::number(state));
}

QString WrongRange(const QString &partialFile, const QString &contentRange, qint64 start, qint64 size,
                   const QString &url)
{
    // All five values go in with one arg() call. start and size are byte counts printed in
    // decimal, giving the range that was asked for beside the header the server sent.
    return QStringLiteral("The server answered the range of %1 with \"Content-Range: %2\"; expected bytes from %3 of "
                          "%4. Download url %5.")
        .arg(OneLine(partialFile), OneLine(contentRange), QString::number(start), QString::number(size), OneLine(url));
}

QString UnreadableCoding(const QString &fileName, const QString &coding, const QString &url)
{
    return QStringLiteral("The server sent %1 in the coding \"%2\", which can not be read. Download url %3.")
        .arg(OneLine(fileName), OneLine(coding), OneLine(url));
}

QString ConnectionLost(int state)
{
    // The state is an int and goes in through arg(int) as a decimal number.
    return QStringLiteral("Updater lost connection timeout expired. State is %1").arg(state);
}

QString PartialNotRenamed(const QString &partialFile, const QString &file)
{
    return QStringLiteral("Cant rename %1 to %2").arg(OneLine(partialFile), OneLine(file));
}

QString LargerThanRecord(const QString &fileName)
{
    return QStringLiteral("The file is larger than the update description says: %1").arg(OneLine(fileName));
}

QString AlreadyDownloaded(const QString &path)
{
    return QStringLiteral("The file '%1' already exists.").arg(OneLine(path));
}

// ---- proxies

QString ProxyLookupFailed(const QString &url, const QString &scriptUrl)
{
    return QStringLiteral("Proxy auto configuration failed. URL : %1. PAC : %2").arg(OneLine(url), OneLine(scriptUrl));
}

// ---- installing

QString UpdateKeyInvalid(const QString &uuid)
{
    return QStringLiteral("Wrong installed Update ID = %1").arg(OneLine(uuid));
}

QString ResponseFileNotWritten(const QString &path)
{
    return QStringLiteral("%1 can not be written.").arg(OneLine(path));
}

QString InstallerChanged(const QString &file)
{
    return QStringLiteral("The file %1 was changed after it was downloaded and will not be installed.").arg(OneLine(file));
}

QString InstallerNotOurs(const QString &file)
{
    return QStringLiteral("The file %1 is not a file that only the updater can change and will not be installed.")
        .arg(OneLine(file));
}

QString InstallerFolderChangeable(const QString &file)
{
    return QStringLiteral("The file %1 lies in a folder that another user can redirect and will not be installed.")
        .arg(OneLine(file));
}

QString InstallerUnreadable(const QString &file)
{
    return QStringLiteral("The file %1 can not be read to verify it and will not be installed.").arg(OneLine(file));
}

QString InstallerNotStarted(const QString &installer, const QString &error)
{
    // error is the reason the process could not be started, kept on one line beside the
    // installer's name.
    return QStringLiteral("The installer %1 could not be started: %2").arg(OneLine(installer), OneLine(error));
}

QString InstallCommandFailed(const QString &command)
{
    return QStringLiteral("Install command is failed : %1").arg(OneLine(command));
}

QString InstallerExitCode(int code)
{
    return QStringLiteral("ExitCode : %1").arg(code);
}

QString InstallerErrorCode(int code)
{
    return QStringLiteral("ErrorCode : %1").arg(code);
}

// An installer's own output keeps its lines.
QString InstallerErrors(const QString &text)
{
    // Unlike the other arguments, text is not passed through OneLine, so an installer's output
    // keeps its line breaks.
    return QStringLiteral("ErrorStr : %1").arg(text);
}

QString InstallerOutput(const QString &text)
{
    return QStringLiteral("Output : %1").arg(text);
}

} // namespace Messages
