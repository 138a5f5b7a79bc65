/*
 * Decides which updates a run works on by comparing a description with the configuration that
 * records this machine's updates. MergeDescription copies the configuration into a working copy
 * and drops installed or filtered-out records from it. It then picks one install kind and appends
 * copies of the matching description updates, marked ready to download. FindPending and
 * SelectQueue read that working copy to tell what is left to do and which records form the queue,
 * with hotfixes ordered by serial number. MergeBack carries what the working copy learned back
 * into the configuration, and PruneConfig keeps only installed records. Records are matched by
 * uuid throughout.
 */
#include "updater/Selection.h"

#include <QFile>
#include <QHash>
#include <QLocale>
#include <QMap>

#include <functional>

#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "platform/Log.h"
#include "updater/Messages.h"

namespace {

// The only locale IsApplicable accepts, and the last fallback of PickLocalizedText.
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

uint qHash(const VersionKey &key, uint seed = 0)
{
    return ::qHash(quint64(key.major) << 32 | key.minor, seed) ^
           ::qHash(quint64(key.subMinor) << 32 | key.subSubMinor, seed);
}

VersionKey KeyOf(const CUpdProductVersion &version)
{
    return {version.getMajor(), version.getMinor(), version.getSubMinor(), version.getSubSubMinor()};
}

CUpdate *FindUpdateByUuid(const CUpdProductVersion &version, const QString &uuid)
{
    // The first match wins; nullptr when no update of the version has the uuid.
    for (CUpdate *update : version.getUpdateList())
        if (update->getUuid() == uuid)
            return update;
    return nullptr;
}

// Copies every field of from into to; to keeps its place (item id) in its list.
void CopyUpdateFields(CUpdate &to, const CUpdate &from)
{
    // The assignment overwrites the item id with from's, so it is saved first and put back
    // afterwards.
    const int itemId = to.getItemId();
    to = from;
    to.setItemId(itemId);
}

// A record of an installed update stays one: a working record of the same
// update that says otherwise (a given configuration may) would have the
// record pruned, and the update offered again.
void UpdateKnownRecord(CUpdate &record, const CUpdate &from)
{
    // For example, a record that is installed facing one that is ready to download stays
    // unchanged, while a downloaded record facing an installed one takes all its fields.
    if (record.getStatus() == StatusInstalled && from.getStatus() != StatusInstalled)
        return;
    CopyUpdateFields(record, from);
}

// The versions of the product a merge writes into, by their numbers. A
// version the source has and the target lacks is made when the first update
// goes into it.
class TargetVersions {
public:
    explicit TargetVersions(CUpdProduct &product) : m_product(product)
    {
        // Of two versions with the same numbers the first one takes updates.
        for (CUpdProductVersion *version : product.getVersionList())
            if (!m_versions.contains(KeyOf(*version)))
                m_versions.insert(KeyOf(*version), version);
    }

    // nullptr when the target has no version with those four numbers; the string representation
    // plays no part in the match.
    CUpdProductVersion *Find(const CUpdProductVersion &like) const { return m_versions.value(KeyOf(like)); }

    CUpdProductVersion &Get(const CUpdProductVersion &like)
    {
        if (CUpdProductVersion *known = Find(like))
            return *known;
        // The new version copies like's numbers and display string and is entered in the hash, so
        // a later update with the same numbers joins it instead of making another version.
        auto *version = new CUpdProductVersion;
        version->setMajor(like.getMajor());
        version->setMinor(like.getMinor());
        version->setSubMinor(like.getSubMinor());
        version->setSubSubMinor(like.getSubSubMinor());
        version->setStringRepresentation(like.getStringRepresentation());
        m_product.addVersion(version);
        m_versions.insert(KeyOf(like), version);
        return *version;
    }

private:
    CUpdProduct &m_product;
    QHash<VersionKey, CUpdProductVersion *> m_versions;
};

// A merged record applies to the installed build only, whatever builds the
// source named.
CUpdate &AppendCopy(CUpdProductVersion &version, const CUpdate &update, const QString &currentUuid)
{
    // The copy's ancestry, created when missing, is replaced by a one-entry list, so
    // ListsCurrentUuid holds for the copy from now on.
    auto *copy = new CUpdate(update);
    if (!copy->getAncestry())
        copy->addAncestry(new Ancestry);
    copy->getAncestry()->setAncestor(QStringList(currentUuid));
    version.addUpdate(copy);
    return *copy;
}

struct ProductPair {
    const CUpdProduct *source;
    CUpdProduct *target;
};

// The products of source that are ours and that target has with updates
// enabled, each with its counterpart in target.
QList<ProductPair> MergedProducts(const CUpdates &source, const CUpdates &target, const SelectionRules &rules)
{
    QList<ProductPair> pairs;
    // A source product that target lacks, or whose counterpart has updates disabled, is skipped.
    // The counterpart is the first target product with the name.
    for (const CUpdProduct *product : source.getProductList()) {
        if (!rules.IsOurProduct(product->getProductName()))
            continue;
        CUpdProduct *counterpart = FindProduct(target, product->getProductName());
        if (counterpart && counterpart->getUpdateEnabled())
            pairs.append({product, counterpart});
    }
    return pairs;
}

// The kind of run an update would make; Nothing for one the run leaves
// aside (during-installation updates are taken with -ui only, and then only
// they are).
InstallKind KindOf(const CUpdate &update, const SelectionRules &rules)
{
    // With -ui a during-installation update gives DuringInstallation and any other update gives
    // Nothing. Without -ui a during-installation update gives Nothing, hotfix serial 0 gives Full,
    // and serial 4 gives Hotfixes.
    const bool duringInstallation = update.getUpdateType() == UpdateTypeDuringInstallation;
    if (rules.duringInstallation)
        return duringInstallation ? InstallKind::DuringInstallation : InstallKind::Nothing;
    if (duringInstallation)
        return InstallKind::Nothing;
    return update.getHotfixSN() == 0 ? InstallKind::Full : InstallKind::Hotfixes;
}

bool IsWanted(const CUpdate &update, const SelectionRules &rules, const QSet<QString> &recordedUuids)
{
    return rules.PassesUuidFilter(update) && IsApplicable(update, rules, recordedUuids);
}

// A full update (or, with -ui, a during-installation one) wins as soon as
// the walk meets it.
InstallKind DetermineInstallKind(const CUpdates &description, const CUpdates &target, const SelectionRules &rules,
                                 const QSet<QString> &recordedUuids)
{
    // Wanted updates walked as hotfix, hotfix, full give Full; hotfixes alone give Hotfixes;
    // nothing wanted gives Nothing. MergeDescription then takes updates of this one kind only.
    InstallKind kind = InstallKind::Nothing;
    for (const ProductPair &pair : MergedProducts(description, target, rules)) {
        for (const CUpdProductVersion *version : pair.source->getVersionList()) {
            for (const CUpdate *update : version->getUpdateList()) {
                if (!IsWanted(*update, rules, recordedUuids))
                    continue;
                const InstallKind own = KindOf(*update, rules);
                if (own == InstallKind::Full || own == InstallKind::DuringInstallation)
                    return own;
                if (own == InstallKind::Hotfixes)
                    kind = own;
            }
        }
    }
    return kind;
}

// Removes the updates of config for which remove() holds, after the walk of
// each version, and tells which went in the order found.
QList<DroppedRecord> RemoveUpdates(CUpdaterConfig &config, const std::function<bool(const CUpdate &)> &remove)
{
    QList<DroppedRecord> dropped;
    CUpdates *products = config.getVorlundUpdates();
    // A configuration with no update tree drops nothing.
    if (!products)
        return dropped;
    for (CUpdProduct *product : products->getProductList()) {
        for (CUpdProductVersion *version : product->getVersionList()) {
            QList<CUpdate *> &updates = version->getUpdateList();
            QList<CUpdate *> kept;
            QList<CUpdate *> removed;
            // Each version's list is split first and replaced afterwards, so the loop never walks
            // a list it is changing. Each removed update is noted by status and uuid and then
            // deleted, so no caller may keep pointers to it.
            for (CUpdate *update : qAsConst(updates))
                (remove(*update) ? removed : kept).append(update);
            if (removed.isEmpty())
                continue;
            updates = kept;
            for (CUpdate *update : qAsConst(removed)) {
                dropped.append({int(update->getStatus()), update->getUuid()});
                delete update;
            }
        }
    }
    return dropped;
}

} // namespace

// ---------------------------------------------------------------------------
// The rules

SelectionRules SelectionRulesOf(const RunInputs &inputs)
{
    SelectionRules rules;
    rules.product = QString::fromLatin1(inputs.product->servedProduct);
    rules.currentUuid = inputs.currentUuid;
    rules.uuidFilter = inputs.uuidFilter;
    rules.duringInstallation = inputs.duringInstallation;
    // Only -c counts here. An install given -f alone still has configGiven false, and MergeBack
    // then leaves the settings fields alone.
    rules.configGiven = !inputs.configSource.isEmpty();
    return rules;
}

bool SelectionRules::IsOurProduct(const QString &productName) const
{
    // An empty served product matches nothing, not even an empty product name.
    return !product.isEmpty() && productName == product;
}

bool SelectionRules::ListsCurrentUuid(const CUpdate &update) const
{
    const Ancestry *ancestry = update.getAncestry();
    // An update without ancestry lists no build at all.
    return ancestry && ancestry->getAncestor().contains(currentUuid);
}

bool SelectionRules::PassesUuidFilter(const CUpdate &update) const
{
    // An empty filter lets every update through; otherwise the uuid must equal one entry exactly.
    return uuidFilter.isEmpty() || uuidFilter.contains(update.getUuid());
}

// ---------------------------------------------------------------------------
// Applicability

CUpdProduct *FindProduct(const CUpdates &products, const QString &name)
{
    for (CUpdProduct *product : products.getProductList())
        if (product->getProductName() == name)
            return product;
    return nullptr;
}

QSet<QString> RecordedUuids(const CUpdaterConfig &config)
{
    QSet<QString> uuids;
    // Takes the uuids of every product, ours or not, whatever their status.
    if (const CUpdates *products = config.getVorlundUpdates())
        for (const CUpdProduct *product : products->getProductList())
            for (const CUpdProductVersion *version : product->getVersionList())
                for (const CUpdate *update : version->getUpdateList())
                    uuids.insert(update->getUuid());
    return uuids;
}

bool IsApplicable(const CUpdate &update, const SelectionRules &rules, const QSet<QString> &recordedUuids)
{
    // All six conditions must hold. An update is not applicable when its uuid equals the installed
    // build's key, when its locale, distributor or OS differs, when it does not name the installed
    // build as ancestor, or when its uuid is already recorded.
    return update.getUuid() != rules.currentUuid && update.getLocaleName() == QLatin1String(kDefaultLocale) &&
           update.getDistributorName() == QLatin1String("vorlund") && update.getOsType() == QLatin1String("win") &&
           rules.ListsCurrentUuid(update) && !recordedUuids.contains(update.getUuid());
}

QList<CUpdate *> ListedUpdates(const CUpdaterConfig &config, const SelectionRules &rules)
{
    QList<CUpdate *> listed;
    const CUpdates *products = config.getVorlundUpdates();
    if (!products)
        return listed;
    // Unlike IsApplicable, this takes records of any status, locale or uuid, as long as the
    // product is ours and the installed build is an ancestor.
    for (const CUpdProduct *product : products->getProductList()) {
        if (!rules.IsOurProduct(product->getProductName()))
            continue;
        for (const CUpdProductVersion *version : product->getVersionList())
            for (CUpdate *update : version->getUpdateList())
                if (rules.ListsCurrentUuid(*update))
                    listed.append(update);
    }
    return listed;
}

// ---------------------------------------------------------------------------
// Merging

InstallKind MergeDescription(const CUpdates &description, const CUpdaterConfig &config, const SelectionRules &rules,
                             CUpdaterConfig &workConfig)
{
    // The working copy starts as the whole configuration. Installed records and those outside the
    // -id filter are then removed, so what remains are records still in progress.
    workConfig = config;
    RemoveUpdates(workConfig, [&rules](const CUpdate &update) {
        return update.getStatus() == StatusInstalled || !rules.PassesUuidFilter(update);
    });

    CUpdates *target = workConfig.getVorlundUpdates();
    if (!target)
        return InstallKind::Nothing;
    // The uuids come from the original configuration, read before the removal, so an installed
    // update stays known and is not offered again.
    const QSet<QString> recordedUuids = RecordedUuids(config);
    const InstallKind kind = DetermineInstallKind(description, *target, rules, recordedUuids);
    // With nothing wanted the working copy keeps its pruned records, and no description update is
    // added to it.
    if (kind == InstallKind::Nothing)
        return kind;

    for (const ProductPair &pair : MergedProducts(description, *target, rules)) {
        // One TargetVersions per product, so a version made for one update is reused by later
        // updates with the same numbers.
        TargetVersions versions(*pair.target);
        for (const CUpdProductVersion *version : pair.source->getVersionList())
            for (const CUpdate *update : version->getUpdateList())
                if (IsWanted(*update, rules, recordedUuids) && KindOf(*update, rules) == kind)
                    // What a description offers is to be downloaded, whatever
                    // status it claims: only this machine knows what it has
                    // downloaded or installed, and a claimed "downloaded"
                    // would have a local file named in its place run.
                    AppendCopy(versions.Get(*version), *update, rules.currentUuid).setStatus(StatusReadyToDownload);
    }
    return kind;
}

void MergeBack(const CUpdaterConfig &workConfig, const SelectionRules &rules, CUpdaterConfig &config)
{
    const CUpdates *source = workConfig.getVorlundUpdates();
    if (!source)
        return;
    // Only when -c gave the configuration are its automatic update, remind period and buy link
    // carried back. The automatic update is copied only when both sides have one.
    if (rules.configGiven) {
        if (config.getAutomaticUpdate() && workConfig.getAutomaticUpdate())
            *config.getAutomaticUpdate() = *workConfig.getAutomaticUpdate();
        config.setRemindPeriod(workConfig.getRemindPeriod());
        config.setBuyLink(workConfig.getBuyLink());
    }

    CUpdates *target = config.getVorlundUpdates();
    if (!target)
        return;
    // Grows with the records appended: a second record with a known uuid
    // updates the first instead of adding another.
    QSet<QString> recordedUuids = RecordedUuids(config);
    for (const ProductPair &pair : MergedProducts(*source, *target, rules)) {
        TargetVersions versions(*pair.target);
        for (const CUpdProductVersion *version : pair.source->getVersionList()) {
            for (const CUpdate *update : version->getUpdateList()) {
                // A known uuid also fails IsApplicable. Such an update refreshes the record with
                // that uuid in the matching version through UpdateKnownRecord, and nothing is
                // appended.
                if (!IsApplicable(*update, rules, recordedUuids)) {
                    if (const CUpdProductVersion *known = versions.Find(*version))
                        if (CUpdate *record = FindUpdateByUuid(*known, update->getUuid()))
                            UpdateKnownRecord(*record, *update);
                    continue;
                }
                // Records still ready to download stay out of the configuration; only records in
                // another status are added.
                if (update->getStatus() == StatusReadyToDownload)
                    continue;
                AppendCopy(versions.Get(*version), *update, rules.currentUuid);
                recordedUuids.insert(update->getUuid());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Selection

// Only records before the first one left to download are looked at for
// files on disk: once something is to be downloaded, that decides.
Pending FindPending(const CUpdaterConfig &workConfig, const SelectionRules &rules)
{
    bool onDisk = false;
    for (const CUpdate *update : ListedUpdates(workConfig, rules)) {
        const int status = update->getStatus();
        if ((status == StatusDownloaded || status == StatusCanceledInstall) && QFile::exists(update->getFilePath()))
            onDisk = true;
        if (status != StatusInstalled && status != StatusDownloaded && status != StatusCanceledInstall)
            return Pending::ToDownload;
    }
    return onDisk ? Pending::OnDisk : Pending::Nothing;
}

QueueSelection SelectQueue(const CUpdaterConfig &workConfig, const SelectionRules &rules, SelectFor purpose,
                           InstallKind recordedKind)
{
    QueueSelection selection;
    // The kind starts from the caller's recorded kind and is replaced as our products' updates are
    // walked. With -ui only a during-installation update replaces it.
    selection.kind = recordedKind;
    if (const CUpdates *products = workConfig.getVorlundUpdates()) {
        for (const CUpdProduct *product : products->getProductList()) {
            if (!rules.IsOurProduct(product->getProductName()))
                continue;
            for (const CUpdProductVersion *version : product->getVersionList()) {
                for (CUpdate *update : version->getUpdateList()) {
                    if (rules.duringInstallation) {
                        if (update->getUpdateType() == UpdateTypeDuringInstallation)
                            selection.kind = InstallKind::DuringInstallation;
                    } else {
                        selection.kind = update->getHotfixSN() != 0 ? InstallKind::Hotfixes : InstallKind::Full;
                    }
                    if (!rules.ListsCurrentUuid(*update) || !rules.PassesUuidFilter(*update))
                        continue;
                    const int status = update->getStatus();
                    // An install run takes downloaded records only. A download run also takes
                    // records ready to download, so an already downloaded record stays in its
                    // queue.
                    const bool take = purpose == SelectFor::Install
                                          ? status == StatusDownloaded
                                          : (status == StatusReadyToDownload || status == StatusDownloaded);
                    if (take)
                        selection.queue.append(update);
                }
            }
        }
    }

    if (selection.queue.isEmpty()) {
        selection.verdict = QueueSelection::Verdict::Empty;
        selection.message = QLatin1String(Messages::kLatestVersion);
        return selection;
    }
    // Only a hotfix queue is reordered; other kinds keep the walk order.
    if (selection.kind == InstallKind::Hotfixes) {
        const std::optional<QList<CUpdate *>> ordered = OrderByHotfixSN(selection.queue);
        if (!ordered) {
            selection.verdict = QueueSelection::Verdict::HotfixSetRefused;
            selection.message = QLatin1String(Messages::kCannotInstall);
            selection.detail = QLatin1String(Messages::kHintDownloadAgain);
            return selection;
        }
        selection.queue = *ordered;
    }
    selection.verdict = QueueSelection::Verdict::Ready;
    return selection;
}

std::optional<QList<CUpdate *>> OrderByHotfixSN(const QList<CUpdate *> &queue)
{
    const bool logging = LogVerbosity >= LOG_LEVEL_DEBUG;
    // QMap yields keys in ascending order, so serials 7, 3 and 5 come out as 3, 5 and 7. Two
    // updates with the same serial, such as 5 and 5, refuse the whole set.
    QMap<quint32, CUpdate *> bySerial;
    for (CUpdate *update : queue) {
        if (logging)
            LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_DEBUG, "Before mapping pUpdate = %s SN = %d",
                       LocalizedText(update->getUpdateName()).toUtf8().constData(), int(update->getHotfixSN()));
        if (bySerial.contains(update->getHotfixSN()))
            return std::nullopt;
        bySerial.insert(update->getHotfixSN(), update);
    }
    const QList<CUpdate *> ordered = bySerial.values();
    if (logging)
        for (const CUpdate *update : ordered)
            LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_DEBUG, "After mapping pUpdate = %s SN = %d",
                       LocalizedText(update->getUpdateName()).toUtf8().constData(), int(update->getHotfixSN()));
    return ordered;
}

// ---------------------------------------------------------------------------
// The configuration as the record of installed updates

QList<DroppedRecord> PruneConfig(CUpdaterConfig &config)
{
    // Keeps installed records only; every other record is deleted and reported in walk order.
    return RemoveUpdates(config, [](const CUpdate &update) { return update.getStatus() != StatusInstalled; });
}

// ---------------------------------------------------------------------------
// Localized texts: entries "locale#text"

QString PickLocalizedText(const QStringList &texts, const QString &locale)
{
    if (texts.isEmpty())
        return QString();
    // A single entry is returned whole, locale prefix and all.
    if (texts.size() == 1)
        return texts.first();

    QString wanted = locale;
    // Without a locale the system locale is used, and en_US when that is empty too.
    if (wanted.isEmpty())
        wanted = QLocale().name();
    if (wanted.isEmpty())
        wanted = QLatin1String(kDefaultLocale);

    // Matching is by prefix: with de_DE wanted, the entry de_DE#Hallo gives Hallo. A miss retries
    // once with en_US, and a miss there gives an empty string.
    for (;;) {
        for (const QString &entry : texts)
            if (entry.startsWith(wanted))
                return QString(entry).remove(wanted + QLatin1Char('#'));
        if (wanted == QLatin1String(kDefaultLocale))
            return QString();
        wanted = QLatin1String(kDefaultLocale);
    }
}

QString LocalizedText(const QStringList &texts)
{
    // Always picks by the system locale.
    return PickLocalizedText(texts, QString());
}
