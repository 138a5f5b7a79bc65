// Whether an updates description may be used at all: read once, and, when
// the administrator has installed trusted keys, signed by one of them and
// not older than the newest description accepted before.
//
//   no key in the keys folder      -> used as it is (signatures not checked)
//   keys folder not safe           -> refused (9) before anything is fetched
//   <description>.minisig          -> fetched beside the description (-l, the
//                                     default address) or read beside -d FILE
//   missing, damaged, by another key, not matching, without or with an older
//   signing time                   -> refused (9), one line says which;
//                                     nothing merged, the configuration kept
//
// The description is parsed from the very bytes that were verified.
#include "updater/CUpdater.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QUrl>

#include <cerrno>

#include "VorlundObjects/Updates.h"
#include "VorlundObjects/XmlText.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"
#include "updater/Messages.h"

namespace {

const char kSignatureSuffix[] = ".minisig";
const char kKeySignedAt[] = "User Preferences/Update/Description Signed At";

QString SigningTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
}

} // namespace

// ---------------------------------------------------------------------------
// Keys

bool CUpdater::LoadTrustedKeys()
{
    const QString dir = GetTrustedKeysDir();
    const Minisign::TrustedKeys keys = Minisign::LoadTrustedKeys(dir);
    if (keys.status != Minisign::KeysStatus::Ok) {
        RefuseDescription(Messages::TrustedKeysRefused(keys));
        return false;
    }
    m_trustedKeys = keys.keys;
    if (m_trustedKeys.isEmpty())
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER,
               "No trusted key in %s: signatures of updates descriptions are not checked.", dir.toUtf8().constData());
    return true;
}

bool CUpdater::SignaturesRequired() const
{
    return !m_trustedKeys.isEmpty();
}

// The signature lies beside the description: the address with ".minisig"
// added to its path (a query stays a query).
QString CUpdater::SignatureUrlOf(const QString &descriptionUrl)
{
    QUrl url(descriptionUrl, QUrl::TolerantMode);
    url.setPath(url.path(QUrl::FullyEncoded) + QLatin1String(kSignatureSuffix), QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded);
}

// Nothing of the description is used, and the configuration stays as it was
// on disk: it is not saved at the end of this run.
void CUpdater::RefuseDescription(const QString &text)
{
    ShowMessage(MessageError, text);
    m_bConfigLoaded = false;
    Finish(ExitCode::DescriptionUnusable);
}

// ---------------------------------------------------------------------------
// Reading

// A description (or signature) file is read once, at most limit + 1 bytes, and
// then removed: only a regular file, or a link (itself, never what it
// names). Anything else at the name (a device, a FIFO, a folder) is refused
// before it is opened and left alone. Missing: an empty name for the caller
// to word.
CUpdater::FileRead CUpdater::ReadOnce(const QString &fileName, qint64 limit, QByteArray *bytes)
{
    const SafeFiles::Kind kind = SafeFiles::KindAt(fileName);
    if (kind == SafeFiles::Kind::Missing)
        return FileRead::Missing;
    if (kind != SafeFiles::Kind::Regular && kind != SafeFiles::Kind::Link)
        return FileRead::NotRegular;
    QFile file(fileName);
    if (!SafeFiles::OpenRegular(file, SafeFiles::Access::Read, SafeFiles::FollowLink))
        return errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
    // (read() takes the buffer for the whole count at once.)
    *bytes = file.read(qMin(file.size(), limit) + 1);
    file.close();
    if (!SafeFiles::RemoveEntry(fileName))
        LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_UPDATER, "Can not delete %s: %s", fileName.toUtf8().constData(),
               qt_error_string(errno).toUtf8().constData());
    return FileRead::Ok;
}

CUpdater::DescriptionRead CUpdater::ReadDescription(const QString &path)
{
    const QString fileName = path.isEmpty() ? m_qsDownloadedFilePath : path;
    QByteArray bytes;
    switch (ReadOnce(fileName, VldXmlText::MaxDocumentSize, &bytes)) {
    case FileRead::Ok:
        break;
    case FileRead::NotRegular:
        ReportError("The updates description %s is not a regular file; it is left as it is.",
                    fileName.toUtf8().constData());
        return DescriptionRead::Failed;
    case FileRead::Missing:
    case FileRead::Unreadable:
        ReportError("Can not open an updates description file %s.", fileName.toUtf8().constData());
        return DescriptionRead::Failed;
    }
    if (SignaturesRequired()) {
        const QString shownName = path.isEmpty() ? m_qsDescriptionAddress : path;
        const QString signatureName =
            path.isEmpty() ? m_qsDownloadedSignaturePath : path + QLatin1String(kSignatureSuffix);
        const QString shownSignature = path.isEmpty() ? SignatureUrlOf(m_qsDescriptionAddress) : signatureName;
        if (!IsAuthentic(bytes, signatureName, shownName, shownSignature))
            return DescriptionRead::Refused;
    }
    if (m_pUpdates->loadFromData(bytes) < 0) {
        // The reader's text ends its sentence (and its line) itself.
        QString why = m_pUpdates->getErrorText().trimmed();
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        ReportError("Can not load an updates description file %s : %s.", fileName.toUtf8().constData(),
                    why.toUtf8().constData());
        return DescriptionRead::Failed;
    }
    m_bDescriptionRead = true;
    return DescriptionRead::Ok;
}

// ---------------------------------------------------------------------------
// Verifying

bool CUpdater::IsAuthentic(const QByteArray &description, const QString &signatureName, const QString &shownName,
                           const QString &shownSignature)
{
    QByteArray signature;
    const FileRead read = ReadOnce(signatureName, Minisign::kMaxFileSize, &signature);
    if (read != FileRead::Ok) {
        RefuseDescription(Messages::SignatureMissing(shownName, shownSignature));
        return false;
    }
    const Minisign::Verification verification = Minisign::Verify(description, signature, m_trustedKeys);
    switch (verification.verdict) {
    case Minisign::Verdict::Valid:
        break;
    case Minisign::Verdict::Malformed:
        RefuseDescription(Messages::SignatureDamaged(shownName, shownSignature));
        return false;
    case Minisign::Verdict::UnknownKey:
        RefuseDescription(Messages::SignatureUntrusted(shownName, Minisign::KeyIdText(verification.keyId)));
        return false;
    case Minisign::Verdict::Mismatch:
        RefuseDescription(Messages::SignatureMismatch(shownName, shownSignature));
        return false;
    }
    if (!verification.hasTimestamp) {
        RefuseDescription(Messages::SignatureUndated(shownName, shownSignature));
        return false;
    }
    return IsNotOlderThanAccepted(verification.timestamp, shownName);
}

// An attacker who can answer for the update service must not be able to
// replay an older, signed description (one that leaves a machine on a build
// with known faults): the newest signing time accepted is kept in the user
// settings, and an earlier one is refused. The same time again is the same
// description, fetched once more.
bool CUpdater::IsNotOlderThanAccepted(qint64 signedAt, const QString &shownName)
{
    QSettings settings;
    const qint64 newest = settings.value(QLatin1String(kKeySignedAt), qint64(0)).toLongLong();
    if (signedAt < newest) {
        RefuseDescription(Messages::DescriptionRolledBack(shownName, SigningTime(signedAt), SigningTime(newest)));
        return false;
    }
    if (signedAt > newest)
        settings.setValue(QLatin1String(kKeySignedAt), signedAt);
    LOG_IF(LOG_LEVEL_INFO, LOG_COMPONENT_UPDATER, "The updates description %s was signed on %s.",
           OneLine(shownName).toUtf8().constData(), SigningTime(signedAt).toUtf8().constData());
    return true;
}
