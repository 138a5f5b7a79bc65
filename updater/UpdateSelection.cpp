// Update selection: which update records concern the installed build, how a
// description is merged into the working configuration, which records a run
// downloads or installs and in which order, and how the configuration file
// stays the record of installed updates.
//
// An update applies when it was made for this locale, distributor and OS,
// names the current build key among its ancestors, is not that build itself
// and is not installed yet (the configuration lists it).
#include "updater/CUpdater.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QMap>

#include <cerrno>

#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "platform/Console.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"
#include "updater/Messages.h"

namespace {

// IsApplicable accepts only updates whose locale equals this name, and PickLocalizedText falls
// back to it when the asked or process locale yields no entry.
const char kDefaultLocale[] = "en_US";

// A version is identified by its four numbers.
struct VersionKey {
    quint32 major, minor, subMinor, subSubMinor;
    bool operator==(const VersionKey &other) const
    {
        return major == other.major && minor == other.minor && subMinor == other.subMinor &&
               subSubMinor == other.subSubMinor;
    }
};

// Packs major and minor into one 64-bit value and subMinor and subSubMinor into another, hashes
// each with the same seed and XORs the results, so equal keys hash equally as operator== requires;
// keys with the halves swapped, such as (1,2,3,4) and (3,4,1,2), merely collide. The calls go to
// the global overload through :: so they do not resolve back to this one.
uint qHash(const VersionKey &key, uint seed = 0)
{
    return ::qHash(quint64(key.major) << 32 | key.minor, seed) ^
           ::qHash(quint64(key.subMinor) << 32 | key.subSubMinor, seed);
}

// Only the four numbers matter, so two version entries with equal numbers but different string
// representations map to the same key.
VersionKey KeyOf(const CUpdProductVersion &version)
{
    return {version.getMajor(), version.getMinor(), version.getSubMinor(), version.getSubSubMinor()};
}

// Searches one version's list only; the first record with that uuid wins, and nullptr means none.
CUpdate *FindUpdateByUuid(const CUpdProductVersion &version, const QString &uuid)
{
    for (CUpdate *update : version.getUpdateList())
        if (update->getUuid() == uuid)
            return update;
    return nullptr;
}

// Copies every field of from into to; to keeps its place (item id) in its list.
void CopyUpdateFields(CUpdate &to, const CUpdate &from)
{
    // The whole-object assignment overwrites the item id as well, so it is saved first and put
    // back after.
    const int itemId = to.getItemId();
    to = from;
    to.setItemId(itemId);
}

} // namespace

// ---------------------------------------------------------------------------
// Products

bool CUpdater::IsOurProduct(const QString &productName) const
{
    // An empty served name matches nothing, not even a product whose name is empty.
    const QString served = QString::fromLatin1(m_in.product->servedProduct);
    return !served.isEmpty() && productName == served;
}

CUpdProduct *CUpdater::FindProduct(const CUpdates &products, const QString &name)
{
    for (CUpdProduct *product : products.getProductList())
        if (product->getProductName() == name)
            return product;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Applicability

bool CUpdater::ListsCurrentUuid(const CUpdate *update) const
{
    // A record without Ancestry never lists the installed build; only that Ancestry's ancestor
    // list is searched.
    const Ancestry *ancestry = update->getAncestry();
    return ancestry && ancestry->getAncestor().contains(m_in.currentUuid);
}

bool CUpdater::PassesUuidFilter(const CUpdate *update) const
{
    // An empty filter passes every record; otherwise the uuid must match an entry exactly.
    return m_in.uuidFilter.isEmpty() || m_in.uuidFilter.contains(update->getUuid());
}

void CUpdater::IndexConfigUuids()
{
    // Collects the uuids of every product in m_pConfig, not only ours. While m_bConfigUuidsIndexed
    // is set, ConfigHasUuid answers from this set alone, so it must stay in step with m_pConfig
    // until DropConfigUuidIndex is called.
    m_setConfigUuids.clear();
    if (const CUpdates *products = m_pConfig->getVorlundUpdates())
        for (const CUpdProduct *product : products->getProductList())
            for (const CUpdProductVersion *version : product->getVersionList())
                for (const CUpdate *update : version->getUpdateList())
                    m_setConfigUuids.insert(update->getUuid());
    m_bConfigUuidsIndexed = true;
}

void CUpdater::DropConfigUuidIndex()
{
    m_setConfigUuids.clear();
    m_bConfigUuidsIndexed = false;
}

bool CUpdater::ConfigHasUuid(const QString &uuid) const
{
    // Without the index, every version of every product in m_pConfig is walked for the uuid.
    if (m_bConfigUuidsIndexed)
        return m_setConfigUuids.contains(uuid);
    if (const CUpdates *products = m_pConfig->getVorlundUpdates())
        for (const CUpdProduct *product : products->getProductList())
            for (const CUpdProductVersion *version : product->getVersionList())
                if (FindUpdateByUuid(*version, uuid))
                    return true;
    return false;
}

bool CUpdater::IsApplicable(const CUpdate *update) const
{
    // Locale, distributor and OS are compared with fixed strings. The recorded check runs last and
    // looks at m_pConfig, not the working configuration, so any uuid the saved configuration holds
    // is never applicable again.
    return update->getUuid() != m_in.currentUuid && update->getLocaleName() == QLatin1String(kDefaultLocale) &&
           update->getDistributorName() == QLatin1String("vorlund") &&
           update->getOsType() == QLatin1String("win") && ListsCurrentUuid(update) &&
           !ConfigHasUuid(update->getUuid());
}

QList<CUpdate *> CUpdater::ListedUpdates(const CUpdaterConfig &config) const
{
    // The pointers refer to records owned by config; the list is empty when config has no update
    // section.
    QList<CUpdate *> listed;
    const CUpdates *products = config.getVorlundUpdates();
    if (!products)
        return listed;
    for (const CUpdProduct *product : products->getProductList()) {
        if (!IsOurProduct(product->getProductName()))
            continue;
        for (const CUpdProductVersion *version : product->getVersionList())
            for (CUpdate *update : version->getUpdateList())
                if (ListsCurrentUuid(update))
                    listed.append(update);
    }
    return listed;
}

// A full update wins over hotfixes as soon as the walk meets it.
int CUpdater::DetermineInstallKind(const CUpdates &description, const CUpdaterConfig &workConfig) const
{
    // Only our products that the working configuration also holds with updates enabled are walked.
    // With -ui the first applicable during-installation record returns at once; without it such
    // records are skipped, the first full record (HotfixSN 0) returns Full, and a hotfix only
    // marks Hotfixes so a later full record can still win: hotfix SN 3 then a full update gives
    // Full.
    int kind = InstallNothing;
    const CUpdates *targetProducts = workConfig.getVorlundUpdates();
    if (!targetProducts)
        return kind;
    for (const CUpdProduct *product : description.getProductList()) {
        if (!IsOurProduct(product->getProductName()))
            continue;
        const CUpdProduct *target = FindProduct(*targetProducts, product->getProductName());
        if (!target || !target->getUpdateEnabled())
            continue;
        for (const CUpdProductVersion *version : product->getVersionList()) {
            for (const CUpdate *update : version->getUpdateList()) {
                if (!PassesUuidFilter(update) || !IsApplicable(update))
                    continue;
                const bool duringInstallation = update->getUpdateType() == UpdateTypeDuringInstallation;
                if (m_in.duringInstallation) {
                    if (duringInstallation)
                        return InstallDuringInstallation;
                    continue;
                }
                if (duringInstallation)
                    continue;
                if (update->getHotfixSN() == 0)
                    return InstallFull;
                kind = InstallHotfixes;
            }
        }
    }
    return kind;
}

// ---------------------------------------------------------------------------
// The description

void CUpdater::ApplyDescription()
{
    *m_pWorkConfig = *m_pConfig;
    // The working configuration starts from config; installed records and records the filter
    // rejects are then deleted from it, with no report for each.
    RemoveUpdates(
        *m_pWorkConfig,
        [this](const CUpdate *update) {
            return update->getStatus() == StatusInstalled || !PassesUuidFilter(update);
        },
        [](const CUpdate *) {});

    // The index is built from m_pConfig so every IsApplicable in the merge is a set lookup, and it
    // is dropped right after so later checks walk the configuration instead of reading a stale
    // set.
    IndexConfigUuids();
    MergeProducts(*m_pUpdates, *m_pWorkConfig, true);
    DropConfigUuidIndex();
}

// From the description: the applicable updates of the install kind found go
// into the working configuration. Saving: the working configuration's
// records go back into the configuration (new ones appended, known ones
// updated); records still ready to download are not kept.
void CUpdater::MergeProducts(const CUpdates &source, CUpdaterConfig &target, bool fromDescription)
{
    // From a description the kind is settled first; Nothing leaves the working configuration
    // untouched. When saving with -c, the automatic-update settings (only when both sides have
    // them), remind period and buy link are taken from the working configuration.
    if (fromDescription) {
        m_nInstallKind = DetermineInstallKind(source, *m_pWorkConfig);
        if (m_nInstallKind == InstallNothing)
            return;
    } else if (!m_in.configSource.isEmpty()) {
        if (target.getAutomaticUpdate() && m_pWorkConfig->getAutomaticUpdate())
            *target.getAutomaticUpdate() = *m_pWorkConfig->getAutomaticUpdate();
        target.setRemindPeriod(m_pWorkConfig->getRemindPeriod());
        target.setBuyLink(m_pWorkConfig->getBuyLink());
    }

    CUpdates *targetProducts = target.getVorlundUpdates();
    if (!targetProducts)
        return;

    for (const CUpdProduct *product : source.getProductList()) {
        if (!IsOurProduct(product->getProductName()))
            continue;
        CUpdProduct *targetProduct = FindProduct(*targetProducts, product->getProductName());
        if (!targetProduct || !targetProduct->getUpdateEnabled())
            continue;

        // For duplicate version numbers in the target the first entry is kept, so merged records
        // always go to that one.
        QHash<VersionKey, CUpdProductVersion *> targetVersions;
        for (CUpdProductVersion *version : targetProduct->getVersionList())
            if (!targetVersions.contains(KeyOf(*version)))
                targetVersions.insert(KeyOf(*version), version);

        for (const CUpdProductVersion *version : product->getVersionList()) {
            // nullptr when the target lacks this version; it is created only once a record is
            // actually added.
            CUpdProductVersion *targetVersion = targetVersions.value(KeyOf(*version));
            for (const CUpdate *update : version->getUpdateList()) {
                // When saving, every uuid already in m_pConfig is not applicable, so known records
                // land here and get their fields, such as a new status, copied into the target's
                // matching version; only unknown records fall through to be appended.
                if (!IsApplicable(update)) {
                    if (!fromDescription && targetVersion)
                        if (CUpdate *known = FindUpdateByUuid(*targetVersion, update->getUuid()))
                            CopyUpdateFields(*known, *update);
                    continue;
                }
                if (fromDescription) {
                    if (!PassesUuidFilter(update))
                        continue;
                    const bool duringInstallation = update->getUpdateType() == UpdateTypeDuringInstallation;
                    const bool hotfix = update->getHotfixSN() != 0;
                    // A during-installation run takes only during-installation records; otherwise
                    // such records are left out and a record's hotfix-ness must match the kind, so
                    // with Full a description holding a full update and hotfix SN 2 merges only
                    // the full one.
                    const bool wanted = m_nInstallKind == InstallDuringInstallation
                                            ? duringInstallation
                                            : !duringInstallation &&
                                                  hotfix == (m_nInstallKind == InstallHotfixes);
                    if (!wanted)
                        continue;
                } else if (update->getStatus() == StatusReadyToDownload) {
                    continue;
                }

                // The copy is owned by the version it is added to; its ancestry becomes the
                // installed build alone, so ListsCurrentUuid later matches it and the other
                // ancestors are dropped.
                auto *copy = new CUpdate(*update);
                if (!copy->getAncestry())
                    copy->addAncestry(new Ancestry);
                copy->getAncestry()->setAncestor(QStringList(m_in.currentUuid));
                // A new version entry takes the description version's four numbers and string, and
                // is registered so later records of that version join it.
                if (!targetVersion) {
                    targetVersion = new CUpdProductVersion;
                    targetVersion->setMajor(version->getMajor());
                    targetVersion->setMinor(version->getMinor());
                    targetVersion->setSubMinor(version->getSubMinor());
                    targetVersion->setSubSubMinor(version->getSubSubMinor());
                    targetVersion->setStringRepresentation(version->getStringRepresentation());
                    targetProduct->addVersion(targetVersion);
                    targetVersions.insert(KeyOf(*version), targetVersion);
                }
                targetVersion->addUpdate(copy);
                // Only when records are added to m_pConfig itself while the index is live does the
                // set grow, so a repeated uuid later in the source is then seen as recorded.
                if (m_bConfigUuidsIndexed && &target == m_pConfig)
                    m_setConfigUuids.insert(copy->getUuid());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Selection

bool CUpdater::HasUpdateToDownload()
{
    // Records are checked in listed order: a downloaded or install-canceled record whose file
    // exists sets m_bAlreadyDownloaded, and the first record that is ready to download or
    // download-canceled returns true at once, so records after it are not looked at for files.
    for (const CUpdate *update : ListedUpdates(*m_pWorkConfig)) {
        const int status = update->getStatus();
        if ((status == StatusDownloaded || status == StatusCanceledInstall) &&
            QFile::exists(update->getFilePath()))
            m_bAlreadyDownloaded = true;
        if (status != StatusInstalled && status != StatusDownloaded && status != StatusCanceledInstall)
            return true;
    }
    return false;
}

// Installing a given file bypasses selection: a fresh record holding only that path replaces any
// earlier one and is appended to the queue, and the install kind is not touched.
bool CUpdater::SelectUpdates(bool forInstall)
{
    const QString installFile = m_in.sourceFile;
    if (m_in.IsAction(Action::Install) && !installFile.isEmpty()) {
        delete m_pOwnFileUpdate;
        m_pOwnFileUpdate = new CUpdate;
        m_pOwnFileUpdate->setFilePath(installFile);
        m_pCurrentUpdate = m_pOwnFileUpdate;
        m_lstDownloadQueue.append(m_pOwnFileUpdate);
        return true;
    }

    if (const CUpdates *products = m_pWorkConfig->getVorlundUpdates()) {
        for (const CUpdProduct *product : products->getProductList()) {
            if (!IsOurProduct(product->getProductName()))
                continue;
            for (const CUpdProductVersion *version : product->getVersionList()) {
                for (CUpdate *update : version->getUpdateList()) {
                    // Every update walked sets the kind, selected or not.
                    if (m_in.duringInstallation) {
                        if (update->getUpdateType() == UpdateTypeDuringInstallation)
                            m_nInstallKind = InstallDuringInstallation;
                    } else {
                        m_nInstallKind = update->getHotfixSN() != 0 ? InstallHotfixes : InstallFull;
                    }
                    if (!ListsCurrentUuid(update) || !PassesUuidFilter(update))
                        continue;
                    const int status = update->getStatus();
                    // Install takes only downloaded records; download takes ready-to-download and
                    // downloaded ones. Installed and canceled records are never queued.
                    const bool take = forInstall ? status == StatusDownloaded
                                                 : (status == StatusReadyToDownload || status == StatusDownloaded);
                    if (take)
                        m_lstDownloadQueue.append(update);
                }
            }
        }
    }

    // Download totals are set up from the queue before the empty check, even when nothing was
    // queued.
    if (!forInstall)
        InitProgressTotals();

    if (m_lstDownloadQueue.isEmpty()) {
        ShowMessage(MessageInfo, QLatin1String(Messages::kLatestVersion));
        return false;
    }
    // Only hotfix queues are ordered; a refused set shows an error, finishes the run with its own
    // exit code and leaves the queue as it was.
    if (m_nInstallKind == InstallHotfixes && !OrderByHotfixSN()) {
        ShowMessage(MessageError, QLatin1String(Messages::kCannotInstall), QLatin1String(Messages::kHintDownloadAgain));
        Finish(ExitCode::HotfixSetRefused);
        return false;
    }
    return true;
}

// Hotfixes install in ascending serial order; two with one serial number make
// the set ambiguous, so it is refused as a whole (false).
bool CUpdater::OrderByHotfixSN()
{
    // QMap keeps its keys ascending, so values() gives the queue in serial order: SNs 5, 2, 9
    // become 2, 5, 9, while 5, 2, 5 return false at the second 5 before the queue is replaced.
    const bool logging = LogVerbosity >= LOG_LEVEL_DEBUG;
    QMap<quint32, CUpdate *> bySerial;
    for (CUpdate *update : qAsConst(m_lstDownloadQueue)) {
        if (logging)
            LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_DEBUG, "Before mapping pUpdate = %s SN = %d",
                       LocalizedText(update->getUpdateName()).toUtf8().constData(), int(update->getHotfixSN()));
        if (bySerial.contains(update->getHotfixSN()))
            return false;
        bySerial.insert(update->getHotfixSN(), update);
    }
    m_lstDownloadQueue = bySerial.values();
    if (logging)
        for (const CUpdate *update : qAsConst(m_lstDownloadQueue))
            LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_DEBUG, "After mapping pUpdate = %s SN = %d",
                       LocalizedText(update->getUpdateName()).toUtf8().constData(), int(update->getHotfixSN()));
    return true;
}

// ---------------------------------------------------------------------------
// The configuration as the record of installed updates

void CUpdater::RemoveUpdates(CUpdaterConfig &config, const std::function<bool(const CUpdate *)> &remove,
                             const std::function<void(const CUpdate *)> &removed)
{
    // For each version the records are split into kept and dropped in their original order; the
    // list is replaced before each dropped record's callback and deletion, so the callback sees a
    // live record that is no longer listed. Emptied versions stay in place.
    CUpdates *products = config.getVorlundUpdates();
    if (!products)
        return;
    for (CUpdProduct *product : products->getProductList()) {
        for (CUpdProductVersion *version : product->getVersionList()) {
            QList<CUpdate *> &updates = version->getUpdateList();
            QList<CUpdate *> kept;
            QList<CUpdate *> dropped;
            for (CUpdate *update : qAsConst(updates))
                (remove(update) ? dropped : kept).append(update);
            if (dropped.isEmpty())
                continue;
            updates = kept;
            for (CUpdate *update : qAsConst(dropped)) {
                removed(update);
                delete update;
            }
        }
    }
}

void CUpdater::PruneConfig()
{
    // With -ui the dropped records are removed without any report.
    const bool quiet = m_in.duringInstallation;
    RemoveUpdates(
        *m_pConfig, [](const CUpdate *update) { return update->getStatus() != StatusInstalled; },
        [quiet](const CUpdate *update) {
            if (!quiet)
                ReportError("%s", Messages::RecordDropped(update->getStatus(), update->getUuid()).toUtf8().constData());
        });
}

// ---------------------------------------------------------------------------
// Localized texts: entries "locale#text"

QString CUpdater::PickLocalizedText(const QStringList &texts, const QString &locale)
{
    // An empty list gives an empty string, and a single entry is returned whole, prefix and all.
    // Otherwise the first entry starting with the locale has that locale's "locale#" prefix
    // removed: for {"de_DE#Hallo", "en_US#Hello"} and fr_FR nothing matches, the second pass with
    // en_US gives "Hello".
    if (texts.isEmpty())
        return QString();
    if (texts.size() == 1)
        return texts.first();

    QString wanted = locale;
    if (wanted.isEmpty())
        wanted = QLocale().name();
    if (wanted.isEmpty())
        wanted = QLatin1String(kDefaultLocale);

    for (;;) {
        for (const QString &entry : texts)
            if (entry.startsWith(wanted))
                return QString(entry).remove(wanted + QLatin1Char('#'));
        // At most two passes: once en_US has been tried, as asked or as fallback, the answer is
        // empty.
        if (wanted == QLatin1String(kDefaultLocale))
            return QString();
        wanted = QLatin1String(kDefaultLocale);
    }
}

QString CUpdater::LocalizedText(const QStringList &texts)
{
    return PickLocalizedText(texts, QString());
}
