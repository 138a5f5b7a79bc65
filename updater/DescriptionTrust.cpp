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
#include "updater/DescriptionTrust.h"

#include <QDateTime>
#include <QFile>
#include <QUrl>

#include <cerrno>

#include "VorlundObjects/Updates.h"
#include "VorlundObjects/XmlText.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"
#include "updater/Messages.h"
#include "updater/Reports.h"

namespace {

const char kSignatureSuffix[] = ".minisig";

QString SigningTime(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'"));
}

TrustVerdict Refused(const QString &why)
{
    TrustVerdict verdict;
    verdict.refusal = why;
    return verdict;
}

enum class FileRead { Ok, Missing, NotRegular, Unreadable };

// A description (or signature) file is read once, at most limit + 1 bytes, and
// then removed: only a regular file, or a link (itself, never what it
// names). Anything else at the name (a device, a FIFO, a folder) is refused
// before it is opened and left alone. Missing: an empty name for the caller
// to word.
FileRead ReadOnce(const QString &fileName, qint64 limit, QByteArray *bytes)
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

} // namespace

// ---------------------------------------------------------------------------
// The verdict

// An attacker who can answer for the update service must not be able to
// replay an older, signed description (one that leaves a machine on a build
// with known faults): a signing time before the newest one accepted is
// refused. The same time again is the same description, fetched once more.
TrustVerdict CheckSignature(const SignatureCheck &check, const QList<Minisign::PublicKey> &keys)
{
    if (!check.signatureRead)
        return Refused(Messages::SignatureMissing(check.shownName, check.shownSignature));
    const Minisign::Verification verification = Minisign::Verify(check.description, check.signature, keys);
    switch (verification.verdict) {
    case Minisign::Verdict::Valid:
        break;
    case Minisign::Verdict::Malformed:
        return Refused(Messages::SignatureDamaged(check.shownName, check.shownSignature));
    case Minisign::Verdict::UnknownKey:
        return Refused(Messages::SignatureUntrusted(check.shownName, Minisign::KeyIdText(verification.keyId)));
    case Minisign::Verdict::Mismatch:
        return Refused(Messages::SignatureMismatch(check.shownName, check.shownSignature));
    }
    if (!verification.hasTimestamp)
        return Refused(Messages::SignatureUndated(check.shownName, check.shownSignature));
    if (verification.timestamp < check.newestAccepted)
        return Refused(Messages::DescriptionRolledBack(check.shownName, SigningTime(verification.timestamp),
                                                       SigningTime(check.newestAccepted)));
    TrustVerdict verdict;
    verdict.accepted = true;
    verdict.signedAt = verification.timestamp;
    return verdict;
}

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

// With trusted keys installed a file is authentic only through its record's
// digest, which a signed description vouches for: a record without one would
// have us run whatever the network sent. A keys folder that cannot be trusted
// counts as keys installed. The keys folder is read once per run.
bool CUpdater::DigestsRequired()
{
    if (SignaturesRequired())
        return true;
    if (!m_digestsRequired) {
        const Minisign::TrustedKeys keys = Minisign::LoadTrustedKeys(GetTrustedKeysDir());
        m_digestsRequired = keys.status != Minisign::KeysStatus::Ok || !keys.keys.isEmpty();
    }
    return *m_digestsRequired;
}

QString SignatureUrlOf(const QString &descriptionUrl)
{
    QUrl url(descriptionUrl, QUrl::TolerantMode);
    url.setPath(url.path(QUrl::FullyEncoded) + QLatin1String(kSignatureSuffix), QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded);
}

QString SignatureFileOf(const QString &descriptionFile)
{
    return descriptionFile + QLatin1String(kSignatureSuffix);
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

CUpdater::DescriptionRead CUpdater::ReadDescription(const QString &path)
{
    const QString fileName = path.isEmpty() ? m_qsDownloadedFilePath : path;
    QByteArray bytes;
    switch (ReadOnce(fileName, VldXmlText::MaxDocumentSize, &bytes)) {
    case FileRead::Ok:
        break;
    case FileRead::NotRegular:
        ShowMessage(MessageError, Messages::DescriptionNotRegular(fileName));
        return DescriptionRead::Failed;
    case FileRead::Missing:
    case FileRead::Unreadable:
        ShowMessage(MessageError, Messages::DescriptionNotOpened(fileName));
        return DescriptionRead::Failed;
    }
    if (SignaturesRequired() && !IsTrusted(bytes, path))
        return DescriptionRead::Refused;
    if (m_pUpdates->loadFromData(bytes) < 0) {
        // The reader's text ends its sentence (and its line) itself.
        QString why = m_pUpdates->getErrorText().trimmed();
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        ShowMessage(MessageError, Messages::DescriptionNotLoaded(fileName, why));
        return DescriptionRead::Failed;
    }
    if (path.isEmpty())
        PrintLastModified(m_descriptionLastModified);
    m_bDescriptionRead = true;
    return DescriptionRead::Ok;
}

// ---------------------------------------------------------------------------
// Verifying

// The signature of -d FILE lies beside it; a fetched one was fetched beside
// the description's address. It is read once, as the description was.
bool CUpdater::IsTrusted(const QByteArray &description, const QString &path)
{
    const QString signatureName = path.isEmpty() ? m_qsDownloadedSignaturePath : SignatureFileOf(path);
    SignatureCheck check;
    check.description = description;
    check.signatureRead = ReadOnce(signatureName, Minisign::kMaxFileSize, &check.signature) == FileRead::Ok;
    check.newestAccepted = StoredSignedAt();
    check.shownName = path.isEmpty() ? m_qsDescriptionAddress : path;
    check.shownSignature = path.isEmpty() ? SignatureUrlOf(m_qsDescriptionAddress) : signatureName;

    const TrustVerdict verdict = CheckSignature(check, m_trustedKeys);
    if (!verdict.accepted) {
        RefuseDescription(verdict.refusal);
        return false;
    }
    if (verdict.signedAt > check.newestAccepted)
        StoreSignedAt(verdict.signedAt);
    LOG_IF(LOG_LEVEL_INFO, LOG_COMPONENT_UPDATER, "The updates description %s was signed on %s.",
           OneLine(check.shownName).toUtf8().constData(), SigningTime(verdict.signedAt).toUtf8().constData());
    return true;
}
