// Update selection as values: which records apply to the installed build,
// the kind a description makes a run install, the two merges (a description
// into the working configuration, the working configuration back on save),
// what is left after a description, the queue for a download or an install,
// the hotfix order, the pruning of the configuration and the localized texts.
// No controller and no event loop: models in, values out.
#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include "TestSupport.h"
#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "updater/Selection.h"

namespace {

// Product name that Rules() serves and that AddRecords files records under unless it is given
// another name.
const char kProduct[] = "Vorlund Home";
// Uuid of the installed build. It is the default ancestor of every Rec and the currentUuid of
// Rules(), so default records apply to it. A record whose own uuid equals it is not applicable.
const char kCurrent[] = "home.12.2.1-41615.en_US.vorlund.win";
// A different build. It appears as an ancestor that leaves a record not applicable unless kCurrent
// is listed as well.
const char kEarlier[] = "home.12.2.0-1.en_US.vorlund.win";

// One update record as a table row writes it. Unless a row says otherwise it
// is made for the installed build (en_US, vorlund, win, the build among its
// ancestors), ready to download, in version 12.2.2.
struct Rec {
    // Stays empty until Full sets it; every helper that makes a record goes through Full.
    QString uuid;
    // Full leaves this at 0; Hotfix sets the serial number that the hotfix ordering sorts by and
    // refuses on a repeat.
    quint32 hotfixSN = 0;
    // Stays 0 unless Setup sets UpdateTypeDuringInstallation, the kind that only a -ui run takes.
    int type = 0;
    // Contents and the expected strings write statuses as numbers: ready to download shows as 0,
    // installed as 1, downloaded as 2, cancelled install as 3 and cancelled download as 4, as the
    // rows pair them.
    int status = StatusReadyToDownload;
    // VersionIn files the record under the version with this exact string, so records that share
    // it land in one version in row order.
    QString version = QStringLiteral("12.2.2");
    // Only the installed build, so a default record is applicable; forBuild replaces the list.
    QStringList ancestors = {QLatin1String(kCurrent)};
    // Empty by default. The findPending rows put the markers "@present" and "@absent" here, which
    // the test replaces with real paths.
    QString file;

    // Each builder changes one field of a copy and returns it, so a base record such as full or a
    // can be reused with different statuses in several rows without changing it.
    Rec withStatus(int value) const
    {
        Rec rec = *this;
        rec.status = value;
        return rec;
    }
    Rec inVersion(const char *value) const
    {
        Rec rec = *this;
        rec.version = QLatin1String(value);
        return rec;
    }
    // Replaces the whole ancestry with one entry, so the installed build is no longer an ancestor
    // and the record stops being applicable.
    Rec forBuild(const char *value) const
    {
        Rec rec = *this;
        rec.ancestors = QStringList{QLatin1String(value)};
        return rec;
    }
    Rec withFile(const char *value) const
    {
        Rec rec = *this;
        rec.file = QLatin1String(value);
        return rec;
    }
};

// A full update with every default of Rec and the given uuid.
Rec Full(const char *uuid)
{
    Rec rec;
    rec.uuid = QLatin1String(uuid);
    return rec;
}

// Same as Full but with a hotfix serial number; serial 0 would make it indistinguishable from Full
// here.
Rec Hotfix(const char *uuid, quint32 serial)
{
    Rec rec = Full(uuid);
    rec.hotfixSN = serial;
    return rec;
}

// An update run by the product's installer (-ui).
Rec Setup(const char *uuid)
{
    Rec rec = Full(uuid);
    rec.type = UpdateTypeDuringInstallation;
    return rec;
}

// Builds a heap CUpdate from a row. The caller takes the pointer: AddRecords passes it to
// addUpdate, while the applicability and ordering tests hold it in a unique_ptr. Locale,
// distributor and OS are fixed to en_US, vorlund and win, the parts of kCurrent, so only Tweak or
// forBuild can make a record not applicable.
CUpdate *MakeUpdate(const Rec &rec)
{
    auto *update = new CUpdate;
    update->setUuid(rec.uuid);
    update->setHotfixSN(rec.hotfixSN);
    update->setUpdateType(rec.type);
    update->setStatus(rec.status);
    // One name entry in the "locale#text" form that PickLocalizedText reads, for example
    // "en_US#home.full", which the merged copy must keep.
    update->setUpdateName(QStringList{QStringLiteral("en_US#") + rec.uuid});
    update->setFilePath(rec.file);
    update->setLocaleName(QStringLiteral("en_US"));
    update->setDistributorName(QStringLiteral("vorlund"));
    update->setOsType(QStringLiteral("win"));
    update->getAncestry()->setAncestor(rec.ancestors);
    return update;
}

// Returns the product with this exact name if FindProduct finds it, else creates and adds it.
// Repeated AddRecords calls with one name therefore fill a single product, and
// mergeDescriptionLeavesProducts can set a flag on the product before records arrive.
CUpdProduct &ProductIn(CUpdates &products, const QString &name)
{
    if (CUpdProduct *known = FindProduct(products, name))
        return *known;
    auto *product = new CUpdProduct;
    product->setProductName(name);
    products.addProduct(product);
    return *product;
}

// The version named "a.b.c[.d]" of product, made when it is not there yet.
CUpdProductVersion &VersionIn(CUpdProduct &product, const QString &name)
{
    for (CUpdProductVersion *version : product.getVersionList())
        if (version->getStringRepresentation() == name)
            return *version;
    const QStringList numbers = name.split(QLatin1Char('.'));
    auto *version = new CUpdProductVersion;
    version->setMajor(numbers.value(0).toUInt());
    version->setMinor(numbers.value(1).toUInt());
    version->setSubMinor(numbers.value(2).toUInt());
    version->setSubSubMinor(numbers.value(3).toUInt());
    version->setStringRepresentation(name);
    product.addVersion(version);
    return *version;
}

// Appends each row to its version in row order, creating the product and versions as needed, so
// document order follows first appearance.
void AddRecords(CUpdates &products, const QList<Rec> &records, const QString &product = QLatin1String(kProduct))
{
    CUpdProduct &owner = ProductIn(products, product);
    for (const Rec &rec : records)
        VersionIn(owner, rec.version).addUpdate(MakeUpdate(rec));
}

// A configuration holding the rows under kProduct; with an empty list it holds that product with
// no versions.
std::unique_ptr<CUpdaterConfig> ConfigWith(const QList<Rec> &records)
{
    auto config = std::make_unique<CUpdaterConfig>();
    AddRecords(*config->getVorlundUpdates(), records);
    return config;
}

// A description holding the rows under the given product, by default the served one.
std::unique_ptr<CUpdates> DescriptionWith(const QList<Rec> &records, const QString &product = QLatin1String(kProduct))
{
    auto description = std::make_unique<CUpdates>();
    AddRecords(*description, records, product);
    return description;
}

// Every version of every product as "version: uuid=status ...", in document
// order (a version without records too).
QStringList Contents(const CUpdaterConfig &config)
{
    QStringList lines;
    for (const CUpdProduct *product : config.getVorlundUpdates()->getProductList()) {
        for (const CUpdProductVersion *version : product->getVersionList()) {
            // A version's line starts "12.2.2:" and gains " uuid=status" per record, so an emptied
            // version reads "12.3.0:" and still counts as a line.
            QString line = version->getStringRepresentation() + QLatin1Char(':');
            for (const CUpdate *update : version->getUpdateList())
                line += QStringLiteral(" %1=%2").arg(update->getUuid()).arg(update->getStatus());
            lines.append(line);
        }
    }
    return lines;
}

// Keeps the queue's order, since several selectQueue rows compare order.
QStringList UuidsOf(const QList<CUpdate *> &updates)
{
    QStringList uuids;
    for (const CUpdate *update : updates)
        uuids.append(update->getUuid());
    return uuids;
}

// Rules for the served product and installed build; every field not set here keeps the default of
// SelectionRules.
SelectionRules Rules(const QStringList &uuidFilter = QStringList(), bool duringInstallation = false)
{
    SelectionRules rules;
    rules.product = QLatin1String(kProduct);
    rules.currentUuid = QLatin1String(kCurrent);
    rules.uuidFilter = uuidFilter;
    rules.duringInstallation = duringInstallation;
    return rules;
}

// An empty filter, with which no row drops records by uuid.
const QStringList kNoFilter;
// Message the selectQueue rows expect when the queue comes out empty.
const QString kLatest = QStringLiteral("You have the latest version of the Vorlund Software.");
// Message expected when a hotfix set is refused for a repeated serial number.
const QString kCannotInstall = QStringLiteral("This update cannot be installed.");

} // namespace

using Tweak = std::function<void(CUpdate &)>;
// QTest columns and QFETCH need these types registered with the meta-type system; Tweak lets an
// applicability row change one field of a fresh update.
Q_DECLARE_METATYPE(Tweak)
Q_DECLARE_METATYPE(Rec)
Q_DECLARE_METATYPE(InstallKind)
Q_DECLARE_METATYPE(Pending)
Q_DECLARE_METATYPE(SelectFor)
Q_DECLARE_METATYPE(QueueSelection::Verdict)

// Names in failure messages instead of numbers.
char *toString(const InstallKind &kind)
{
    // QTest calls these overloads to print values in QCOMPARE failures and frees the result with
    // delete[], hence qstrdup. Each array is indexed by the enum value, so its names must stay in
    // the enum's order.
    static const char *const names[] = {"Full", "Hotfixes", "DuringInstallation", "Nothing"};
    return qstrdup(names[int(kind)]);
}

char *toString(const Pending &pending)
{
    static const char *const names[] = {"ToDownload", "OnDisk", "Nothing"};
    return qstrdup(names[int(pending)]);
}

char *toString(const QueueSelection::Verdict &verdict)
{
    static const char *const names[] = {"Ready", "Empty", "HotfixSetRefused"};
    return qstrdup(names[int(verdict)]);
}

class TestSelection : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test and prepares the file that the "@present" rows point at.
    void initTestCase();

    void ourProduct_data();
    void ourProduct();

    void applicability_data();
    void applicability();

    void mergeDescription_data();
    void mergeDescription();
    void mergeDescriptionLeavesProducts_data();
    void mergeDescriptionLeavesProducts();
    void mergedRecordNamesOnlyTheInstalledBuild();

    void mergeBack_data();
    void mergeBack();
    void mergeBackKeepsSettingsOfGivenConfig_data();
    void mergeBackKeepsSettingsOfGivenConfig();

    void findPending_data();
    void findPending();

    void selectQueue_data();
    void selectQueue();

    void orderByHotfixSN_data();
    void orderByHotfixSN();

    void pruneConfig_data();
    void pruneConfig();

    void pickLocalizedText_data();
    void pickLocalizedText();
    void pickLocalizedTextUsesDefaultLocale();

private:
    // Deleted with its contents when the test object goes away; holds the one file written, while
    // absent.exe is never created.
    QTemporaryDir m_dir;
    QString m_presentFile;
};

// Writes setup.exe so an OnDisk case has a real file; if the directory or the write fails, the run
// stops here.
void TestSelection::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_presentFile = m_dir.filePath(QStringLiteral("setup.exe"));
    QVERIFY(WriteFile(m_presentFile, "installer"));
}

// The served name must match exactly; an empty served name matches nothing, not even an empty
// product name.
void TestSelection::ourProduct_data()
{
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ours");

    QTest::newRow("the served product") << "Vorlund Home" << "Vorlund Home" << true;
    QTest::newRow("another product") << "Vorlund Home" << "Vorlund Pro" << false;
    QTest::newRow("names are case-sensitive") << "Vorlund Home" << "vorlund home" << false;
    // A key that serves no product (devkit) takes no updates, not even those
    // of a product without a name.
    QTest::newRow("nothing served") << "" << "" << false;
}

void TestSelection::ourProduct()
{
    QFETCH(QString, served);
    QFETCH(QString, name);
    QFETCH(bool, ours);
    // Starts from the usual rules so only the served product differs between rows.
    SelectionRules rules = Rules();
    rules.product = served;
    QCOMPARE(rules.IsOurProduct(name), ours);
}

// Every row changes one field of an otherwise applicable record "home.a" and may list uuids
// already recorded in the configuration.
void TestSelection::applicability_data()
{
    QTest::addColumn<Tweak>("tweak");
    QTest::addColumn<QStringList>("recorded");
    QTest::addColumn<bool>("applicable");

    // No change, so the row checks the baseline case.
    const Tweak none = [](CUpdate &) {};
    const QStringList nothingRecorded;
    QTest::newRow("made for the installed build") << none << nothingRecorded << true;
    QTest::newRow("another locale") << Tweak([](CUpdate &u) { u.setLocaleName(QStringLiteral("de_DE")); })
                                    << nothingRecorded << false;
    QTest::newRow("locale is case-sensitive")
        << Tweak([](CUpdate &u) { u.setLocaleName(QStringLiteral("en_us")); }) << nothingRecorded << false;
    QTest::newRow("another distributor")
        << Tweak([](CUpdate &u) { u.setDistributorName(QStringLiteral("oem")); }) << nothingRecorded << false;
    QTest::newRow("another OS") << Tweak([](CUpdate &u) { u.setOsType(QStringLiteral("lin")); }) << nothingRecorded
                                << false;
    QTest::newRow("ancestry names another build")
        << Tweak([](CUpdate &u) { u.getAncestry()->setAncestor({QLatin1String(kEarlier)}); }) << nothingRecorded
        << false;
    // An empty ancestry names no build, so nothing is applicable.
    QTest::newRow("empty ancestry") << Tweak([](CUpdate &u) { u.getAncestry()->setAncestor({}); })
                                    << nothingRecorded << false;
    QTest::newRow("the build among other ancestors")
        << Tweak([](CUpdate &u) { u.getAncestry()->setAncestor({QLatin1String(kEarlier), QLatin1String(kCurrent)}); })
        << nothingRecorded << true;
    // A record that is the installed build itself is refused although kCurrent is still its
    // ancestor.
    QTest::newRow("the installed build itself") << Tweak([](CUpdate &u) { u.setUuid(QLatin1String(kCurrent)); })
                                                << nothingRecorded << false;
    // A uuid already recorded blocks only the record with that uuid; another recorded uuid leaves
    // it applicable.
    QTest::newRow("recorded already") << none << QStringList{"home.a"} << false;
    QTest::newRow("another update recorded") << none << QStringList{"home.b"} << true;
}

void TestSelection::applicability()
{
    QFETCH(Tweak, tweak);
    QFETCH(QStringList, recorded);
    QFETCH(bool, applicable);

    // No version takes this update, so the unique_ptr frees it.
    const std::unique_ptr<CUpdate> update(MakeUpdate(Full("home.a")));
    tweak(*update);
    // The recorded uuids are passed as a set built from the row's list.
    const QSet<QString> recordedUuids(recorded.begin(), recorded.end());
    QCOMPARE(IsApplicable(*update, Rules(), recordedUuids), applicable);
}

// Rows give the saved configuration, the description, the -id filter and the -ui flag, and expect
// the kind found plus the working configuration's contents.
void TestSelection::mergeDescription_data()
{
    QTest::addColumn<QList<Rec>>("config");
    QTest::addColumn<QList<Rec>>("description");
    QTest::addColumn<QStringList>("uuidFilter");
    QTest::addColumn<bool>("duringInstallation");
    QTest::addColumn<InstallKind>("kind");
    QTest::addColumn<QStringList>("work"); // the working configuration afterwards

    const QList<Rec> noRecords;
    const Rec full = Full("home.full");
    const Rec fix1 = Hotfix("home.fix1", 1);
    const Rec fix2 = Hotfix("home.fix2", 2);
    const Rec setup = Setup("home.setup");

    QTest::newRow("empty description") << noRecords << noRecords << kNoFilter << false << InstallKind::Nothing
                                       << QStringList();
    // The only record names another build, so nothing applies and the working configuration stays
    // empty.
    QTest::newRow("nothing applies") << noRecords << QList<Rec>{full.forBuild("home.other")} << kNoFilter << false
                                     << InstallKind::Nothing << QStringList();
    // The merged record shows status 0 because the description's status is not taken.
    QTest::newRow("a full update") << noRecords << QList<Rec>{full} << kNoFilter << false << InstallKind::Full
                                   << QStringList{"12.2.2: home.full=0"};
    QTest::newRow("hotfixes only") << noRecords << QList<Rec>{fix1, fix2} << kNoFilter << false
                                   << InstallKind::Hotfixes << QStringList{"12.2.2: home.fix1=0 home.fix2=0"};
    // Only the kind found is merged: the hotfixes stay out.
    QTest::newRow("a full update after hotfixes wins") << noRecords << QList<Rec>{fix1, full, fix2} << kNoFilter
                                                      << false << InstallKind::Full
                                                      << QStringList{"12.2.2: home.full=0"};
    // Whether the full update comes before or after the hotfixes, only it is merged.
    QTest::newRow("a full update before hotfixes") << noRecords << QList<Rec>{full, fix1} << kNoFilter << false
                                                   << InstallKind::Full << QStringList{"12.2.2: home.full=0"};
    // Without -ui the during-installation record is skipped and the hotfix decides the kind.
    QTest::newRow("during-installation updates need -ui")
        << noRecords << QList<Rec>{setup, fix1} << kNoFilter << false << InstallKind::Hotfixes
        << QStringList{"12.2.2: home.fix1=0"};
    // With -ui both the full update and the hotfix are left out and only the during-installation
    // record is merged.
    QTest::newRow("-ui takes only during-installation updates")
        << noRecords << QList<Rec>{full, setup, fix1} << kNoFilter << true << InstallKind::DuringInstallation
        << QStringList{"12.2.2: home.setup=0"};
    // With -ui and no during-installation record the kind is Nothing and nothing is merged.
    QTest::newRow("-ui without one") << noRecords << QList<Rec>{full, fix1} << kNoFilter << true
                                     << InstallKind::Nothing << QStringList();
    // The configuration's record is not installed: it stays in the working
    // configuration, and the description's copy of it is not applicable.
    QTest::newRow("a full update recorded already")
        << QList<Rec>{full.withStatus(StatusDownloaded)} << QList<Rec>{full, fix1} << kNoFilter << false
        << InstallKind::Hotfixes << QStringList{"12.2.2: home.full=2 home.fix1=0"};
    // The installed full update is neither copied nor offered again. The downloaded hotfix is
    // copied first, and the description's new hotfix follows it, while its copy of the recorded
    // hotfix is skipped.
    QTest::newRow("installed records leave the working configuration")
        << QList<Rec>{full.withStatus(StatusInstalled), fix2.withStatus(StatusDownloaded)}
        << QList<Rec>{full, fix1, fix2} << kNoFilter << false << InstallKind::Hotfixes
        << QStringList{"12.2.2: home.fix2=2 home.fix1=0"};
    // The -id filter keeps only the named hotfix, so the full update that would otherwise win is
    // not found.
    QTest::newRow("-id leaves the full update out")
        << noRecords << QList<Rec>{full, fix1, fix2} << QStringList{"home.fix2"} << false << InstallKind::Hotfixes
        << QStringList{"12.2.2: home.fix2=0"};
    // The filter also drops the configuration's downloaded record, leaving only the named one.
    QTest::newRow("-id also filters the configuration's records")
        << QList<Rec>{fix1.withStatus(StatusDownloaded)} << QList<Rec>{fix2} << QStringList{"home.fix2"} << false
        << InstallKind::Hotfixes << QStringList{"12.2.2: home.fix2=0"};
    // A filter that names no record leaves Nothing even though the full update applies.
    QTest::newRow("-id naming nothing there") << noRecords << QList<Rec>{full} << QStringList{"home.none"} << false
                                              << InstallKind::Nothing << QStringList();
    // Both records of 12.3.0 go into one new version, placed after the configuration's 12.2.2.
    QTest::newRow("a new version is made once")
        << QList<Rec>{fix1.withStatus(StatusDownloaded)}
        << QList<Rec>{fix2.inVersion("12.3.0"), Hotfix("home.fix3", 3).inVersion("12.3.0")} << kNoFilter << false
        << InstallKind::Hotfixes << QStringList{"12.2.2: home.fix1=2", "12.3.0: home.fix2=0 home.fix3=0"};
    // Only this machine knows what it downloaded or installed.
    QTest::newRow("a status the description claims is not taken")
        << noRecords
        << QList<Rec>{full.withStatus(StatusDownloaded), Full("home.other").withStatus(StatusInstalled)} << kNoFilter
        << false << InstallKind::Full << QStringList{"12.2.2: home.full=0 home.other=0"};
    // The hotfix in 12.2.2 joins the version copied from the configuration instead of opening a
    // second one.
    QTest::newRow("a known version takes the update")
        << QList<Rec>{fix1.withStatus(StatusDownloaded)} << QList<Rec>{fix2.inVersion("12.3.0"), Hotfix("home.fix3", 3)}
        << kNoFilter << false << InstallKind::Hotfixes
        << QStringList{"12.2.2: home.fix1=2 home.fix3=0", "12.3.0: home.fix2=0"};
}

// The saved configuration and the description are only read; workConfig starts empty and receives
// the merge.
void TestSelection::mergeDescription()
{
    QFETCH(QList<Rec>, config);
    QFETCH(QList<Rec>, description);
    QFETCH(QStringList, uuidFilter);
    QFETCH(bool, duringInstallation);
    QFETCH(InstallKind, kind);
    QFETCH(QStringList, work);

    const auto recorded = ConfigWith(config);
    const auto updates = DescriptionWith(description);
    CUpdaterConfig workConfig;
    QCOMPARE(MergeDescription(*updates, *recorded, Rules(uuidFilter, duringInstallation), workConfig), kind);
    QCOMPARE(Contents(workConfig), work);
}

// Each row gives a case where the served product's records must not be merged.
void TestSelection::mergeDescriptionLeavesProducts_data()
{
    QTest::addColumn<QString>("product");  // of the description
    QTest::addColumn<bool>("enabled");     // its updates in the configuration

    QTest::newRow("another product") << "Vorlund Pro" << true;
    QTest::newRow("updates disabled") << kProduct << false;
}

// The configuration knows both products, and the served one's update flag comes from the row.
void TestSelection::mergeDescriptionLeavesProducts()
{
    QFETCH(QString, product);
    QFETCH(bool, enabled);

    auto config = ConfigWith({});
    // In the "another product" row the served product is enabled, so only the description's
    // product name makes the difference.
    ProductIn(*config->getVorlundUpdates(), QLatin1String(kProduct)).setUpdateEnabled(enabled);
    ProductIn(*config->getVorlundUpdates(), QStringLiteral("Vorlund Pro"));
    // In the "another product" row the description serves Vorlund Pro, which the configuration
    // knows but the rules do not serve.
    const auto updates = DescriptionWith({Full("home.full")}, product);
    CUpdaterConfig workConfig;
    QCOMPARE(MergeDescription(*updates, *config, Rules(), workConfig), InstallKind::Nothing);
    QCOMPARE(Contents(workConfig), QStringList());
}

// The working configuration's copy applies to the installed build only and
// keeps the rest of the record; the description is left as it was.
void TestSelection::mergedRecordNamesOnlyTheInstalledBuild()
{
    // A version with four numbers and a file path, so the copy can be checked for keeping both.
    Rec rec = Full("home.full").inVersion("12.3.0.7").withFile("http://updates.vorlund.example/setup.exe");
    // Two ancestors, so the test can tell a narrowed copy from an unchanged one.
    rec.ancestors = QStringList{QLatin1String(kEarlier), QLatin1String(kCurrent)};
    const auto updates = DescriptionWith({rec});
    const auto config = ConfigWith({});
    CUpdaterConfig workConfig;
    QCOMPARE(MergeDescription(*updates, *config, Rules(), workConfig), InstallKind::Full);

    // value(0) gives null when no version was made, which the QVERIFY below catches.
    const CUpdProductVersion *version =
        FindProduct(*workConfig.getVorlundUpdates(), QLatin1String(kProduct))->getVersionList().value(0);
    QVERIFY(version);
    QCOMPARE(QList<quint32>({version->getMajor(), version->getMinor(), version->getSubMinor(),
                             version->getSubSubMinor()}),
             QList<quint32>({12, 3, 0, 7}));
    QCOMPARE(version->getStringRepresentation(), QStringLiteral("12.3.0.7"));
    QCOMPARE(version->getUpdateList().size(), 1);
    const CUpdate *copy = version->getUpdateList().first();
    // The copy names only the installed build, not the earlier one.
    QCOMPARE(copy->getAncestry()->getAncestor(), QStringList{QLatin1String(kCurrent)});
    QCOMPARE(copy->getFilePath(), rec.file);
    QCOMPARE(copy->getUpdateName(), QStringList{QStringLiteral("en_US#home.full")});
    // The description's record still has both ancestors, so the merge changed a copy and not the
    // original.
    const CUpdate *original = updates->getProductList().first()->getVersionList().first()->getUpdateList().first();
    QCOMPARE(original->getAncestry()->getAncestor(), rec.ancestors);
}

// Rows give the saved configuration and the working one after a run, and expect the saved
// configuration's contents after MergeBack.
void TestSelection::mergeBack_data()
{
    QTest::addColumn<QList<Rec>>("config");
    QTest::addColumn<QList<Rec>>("work");
    QTest::addColumn<QStringList>("saved"); // the configuration afterwards

    const QList<Rec> noRecords;
    const Rec a = Full("home.a");
    const Rec b = Hotfix("home.b", 1);

    QTest::newRow("a downloaded record is appended") << noRecords << QList<Rec>{a.withStatus(StatusDownloaded)}
                                                     << QStringList{"12.2.2: home.a=2"};
    // The new record follows the configuration's existing one.
    QTest::newRow("an installed record is appended") << QList<Rec>{b.withStatus(StatusInstalled)}
                                                     << QList<Rec>{a.withStatus(StatusInstalled)}
                                                     << QStringList{"12.2.2: home.b=1 home.a=1"};
    // The ready record is dropped and the cancelled download is kept with status 4.
    QTest::newRow("ready to download is not kept, a cancelled download is")
        << noRecords << QList<Rec>{a, b.withStatus(StatusCanceledDownload)} << QStringList{"12.2.2: home.b=4"};
    // A known record takes the working status in place, so it keeps its position before home.b.
    QTest::newRow("a known record is updated")
        << QList<Rec>{a.withStatus(StatusDownloaded), b.withStatus(StatusInstalled)}
        << QList<Rec>{a.withStatus(StatusInstalled)} << QStringList{"12.2.2: home.a=1 home.b=1"};
    // A record of an installed update stays one, or the prune that follows
    // would drop it and the update would be offered again.
    QTest::newRow("an installed record keeps its status")
        << QList<Rec>{a.withStatus(StatusInstalled)} << QList<Rec>{a} << QStringList{"12.2.2: home.a=1"};
    // The 12.2.2 record keeps its downloaded status. The installed record filed under 12.3.0 is
    // not appended either, so no 12.3.0 version appears.
    QTest::newRow("a known record is looked for in its own version only")
        << QList<Rec>{a.withStatus(StatusDownloaded)} << QList<Rec>{a.withStatus(StatusInstalled).inVersion("12.3.0")}
        << QStringList{"12.2.2: home.a=2"};
    // The second copy of home.a updates the one appended just before, so one record remains with
    // the last status.
    QTest::newRow("a record named twice is appended once, then updated")
        << noRecords << QList<Rec>{a.withStatus(StatusDownloaded), a.withStatus(StatusInstalled)}
        << QStringList{"12.2.2: home.a=1"};
    // A record in a version the configuration lacks brings that version in after the existing
    // ones.
    QTest::newRow("a new version") << QList<Rec>{b.withStatus(StatusInstalled)}
                                   << QList<Rec>{a.withStatus(StatusInstalled).inVersion("12.3.0")}
                                   << QStringList{"12.2.2: home.b=1", "12.3.0: home.a=1"};
    // Not applicable: a record of another build is updated when known and
    // never appended.
    QTest::newRow("a record of another build")
        << QList<Rec>{b.withStatus(StatusDownloaded).forBuild("home.other")}
        << QList<Rec>{a.withStatus(StatusInstalled).forBuild("home.other"),
                      b.withStatus(StatusInstalled).forBuild("home.other")}
        << QStringList{"12.2.2: home.b=1"};
}

// The working configuration is the source and target is changed in place.
void TestSelection::mergeBack()
{
    QFETCH(QList<Rec>, config);
    QFETCH(QList<Rec>, work);
    QFETCH(QStringList, saved);

    const auto workConfig = ConfigWith(work);
    const auto target = ConfigWith(config);
    MergeBack(*workConfig, Rules(), *target);
    QCOMPARE(Contents(*target), saved);
}

void TestSelection::mergeBackKeepsSettingsOfGivenConfig_data()
{
    QTest::addColumn<bool>("configGiven");
    QTest::newRow("-c: its settings are kept") << true;
    QTest::newRow("no -c: the configuration's own") << false;
}

// The two configurations disagree on every setting checked, so each comparison shows which side
// MergeBack kept.
void TestSelection::mergeBackKeepsSettingsOfGivenConfig()
{
    QFETCH(bool, configGiven);

    CUpdaterConfig work;
    work.setRemindPeriod(7);
    work.setBuyLink(QStringLiteral("http://shop.vorlund.example/given"));
    work.getAutomaticUpdate()->setInstallEnabled(true);
    CUpdaterConfig config;
    config.setRemindPeriod(3);
    config.setBuyLink(QStringLiteral("http://shop.vorlund.example/own"));
    config.getAutomaticUpdate()->setInstallEnabled(false);

    SelectionRules rules = Rules();
    rules.configGiven = configGiven;
    MergeBack(work, rules, config);
    // With -c the working configuration's settings are copied; without it the target keeps its
    // own.
    QCOMPARE(config.getRemindPeriod(), configGiven ? 7u : 3u);
    QCOMPARE(config.getBuyLink(), configGiven ? work.getBuyLink() : QStringLiteral("http://shop.vorlund.example/own"));
    QCOMPARE(config.getAutomaticUpdate()->getInstallEnabled(), configGiven);
}

void TestSelection::findPending_data()
{
    QTest::addColumn<QList<Rec>>("work");
    QTest::addColumn<Pending>("pending");

    const Rec a = Full("home.a");
    const Rec b = Hotfix("home.b", 1);
    QTest::newRow("nothing") << QList<Rec>() << Pending::Nothing;
    QTest::newRow("ready to download") << QList<Rec>{a} << Pending::ToDownload;
    // A cancelled download counts as still to download.
    QTest::newRow("a cancelled download is downloaded again")
        << QList<Rec>{a.withStatus(StatusCanceledDownload)} << Pending::ToDownload;
    QTest::newRow("installed") << QList<Rec>{a.withStatus(StatusInstalled)} << Pending::Nothing;
    QTest::newRow("downloaded, on disk") << QList<Rec>{a.withStatus(StatusDownloaded).withFile("@present")}
                                         << Pending::OnDisk;
    QTest::newRow("cancelled install, on disk")
        << QList<Rec>{a.withStatus(StatusCanceledInstall).withFile("@present")} << Pending::OnDisk;
    // A downloaded record whose file is missing is not pending at all rather than downloaded
    // again.
    QTest::newRow("downloaded, the file is gone") << QList<Rec>{a.withStatus(StatusDownloaded).withFile("@absent")}
                                                  << Pending::Nothing;
    QTest::newRow("one on disk, one to download")
        << QList<Rec>{a.withStatus(StatusDownloaded).withFile("@present"), b} << Pending::ToDownload;
    QTest::newRow("one installed, one on disk")
        << QList<Rec>{a.withStatus(StatusInstalled), b.withStatus(StatusDownloaded).withFile("@present")}
        << Pending::OnDisk;
    // A record of another build is ignored even though it is ready.
    QTest::newRow("a record of another build is not listed") << QList<Rec>{a.forBuild("home.other")}
                                                             << Pending::Nothing;
}

void TestSelection::findPending()
{
    QFETCH(QList<Rec>, work);
    QFETCH(Pending, pending);

    // Each marker becomes a real path before the configuration is built; rec is a reference, so
    // the fetched list itself changes.
    for (Rec &rec : work) {
        if (rec.file == QLatin1String("@present"))
            rec.file = m_presentFile;
        else if (rec.file == QLatin1String("@absent"))
            rec.file = m_dir.filePath(QStringLiteral("absent.exe"));
    }
    QCOMPARE(FindPending(*ConfigWith(work), Rules()), pending);
}

// Rows give the working records, filter, -ui flag, purpose and the kind recorded earlier, and
// expect verdict, kind, queued uuids and message.
void TestSelection::selectQueue_data()
{
    QTest::addColumn<QList<Rec>>("work");
    QTest::addColumn<QStringList>("uuidFilter");
    QTest::addColumn<bool>("duringInstallation");
    QTest::addColumn<SelectFor>("purpose");
    QTest::addColumn<InstallKind>("recordedKind");
    QTest::addColumn<QueueSelection::Verdict>("verdict");
    QTest::addColumn<InstallKind>("kind");
    QTest::addColumn<QStringList>("queue");
    QTest::addColumn<QString>("message");

    using V = QueueSelection::Verdict;
    const Rec full = Full("home.full");
    const Rec fix7 = Hotfix("home.fix7", 7);
    const Rec fix9 = Hotfix("home.fix9", 9);
    const Rec setup = Setup("home.setup");
    // Short aliases keep the many rows readable.
    const int downloaded = StatusDownloaded;
    const int installed = StatusInstalled;
    const auto D = SelectFor::Download;
    const auto I = SelectFor::Install;
    const auto none = InstallKind::Nothing;

    // A download queue takes ready and downloaded records and skips the installed and both
    // cancelled ones.
    QTest::newRow("download: ready and downloaded")
        << QList<Rec>{full, Full("home.got").withStatus(downloaded), Full("home.done").withStatus(installed),
                      Full("home.stopped").withStatus(StatusCanceledInstall),
                      Full("home.dropped").withStatus(StatusCanceledDownload)}
        << kNoFilter << false << D << none << V::Ready << InstallKind::Full << QStringList{"home.full", "home.got"}
        << QString();
    // An install queue takes only downloaded records; the cancelled install is not queued again.
    QTest::newRow("install: downloaded only")
        << QList<Rec>{full, Full("home.got").withStatus(downloaded), full.withStatus(StatusCanceledInstall)}
        << kNoFilter << false << I << none << V::Ready << InstallKind::Full << QStringList{"home.got"} << QString();
    // Empty verdict with the latest-version message, while the walked record still sets the kind
    // to Full.
    QTest::newRow("nothing to install") << QList<Rec>{full} << kNoFilter << false << I << none << V::Empty
                                        << InstallKind::Full << QStringList() << kLatest;
    // With no record walked, the kind passed in comes back unchanged.
    QTest::newRow("no records: the recorded kind stays")
        << QList<Rec>() << kNoFilter << false << D << InstallKind::Hotfixes << V::Empty << InstallKind::Hotfixes
        << QStringList() << kLatest;
    // The queue is sorted by serial number, so 9 found first installs after 7.
    QTest::newRow("hotfixes in serial order") << QList<Rec>{fix9, fix7} << kNoFilter << false << D << none
                                              << V::Ready << InstallKind::Hotfixes
                                              << QStringList{"home.fix7", "home.fix9"}
                                              << QString();
    // A repeated serial number refuses the set and leaves the queue in the order found, for
    // example serials 9, 9, 7.
    QTest::newRow("two hotfixes with one serial number")
        << QList<Rec>{fix9, Hotfix("home.fix9b", 9), fix7} << kNoFilter << false << D << none
        << V::HotfixSetRefused << InstallKind::Hotfixes << QStringList{"home.fix9", "home.fix9b", "home.fix7"}
        << kCannotInstall;
    // The last record walked sets the kind, queued or not: a full one after
    // the hotfixes keeps them in the order found.
    QTest::newRow("the last record walked sets the kind")
        << QList<Rec>{fix9, fix7, full.withStatus(installed)} << kNoFilter << false << D << none << V::Ready
        << InstallKind::Full << QStringList{"home.fix9", "home.fix7"} << QString();
    // The hotfix of another build is not queued yet turns the kind to Hotfixes.
    QTest::newRow("a record of another build sets the kind too")
        << QList<Rec>{full, fix9.forBuild("home.other")} << kNoFilter << false << D << none << V::Ready
        << InstallKind::Hotfixes << QStringList{"home.full"} << QString();
    // The filter keeps only the named hotfix out of two.
    QTest::newRow("-id") << QList<Rec>{fix9, fix7} << QStringList{"home.fix7"} << false << D << none << V::Ready
                         << InstallKind::Hotfixes << QStringList{"home.fix7"} << QString();
    // With -ui the during-installation record sets the kind, and the hotfix is queued with it.
    QTest::newRow("-ui: a during-installation record sets the kind")
        << QList<Rec>{setup, fix9} << kNoFilter << true << D << none << V::Ready << InstallKind::DuringInstallation
        << QStringList{"home.setup", "home.fix9"} << QString();
    // The recorded Hotfixes survives the walk, and the downloaded hotfixes are sorted into 7, 9.
    QTest::newRow("-ui: without one the recorded kind stays")
        << QList<Rec>{fix9.withStatus(downloaded), fix7.withStatus(downloaded)} << kNoFilter << true << I
        << InstallKind::Hotfixes << V::Ready << InstallKind::Hotfixes << QStringList{"home.fix7", "home.fix9"}
        << QString();
}

void TestSelection::selectQueue()
{
    QFETCH(QList<Rec>, work);
    QFETCH(QStringList, uuidFilter);
    QFETCH(bool, duringInstallation);
    QFETCH(SelectFor, purpose);
    QFETCH(InstallKind, recordedKind);
    QFETCH(QueueSelection::Verdict, verdict);
    QFETCH(InstallKind, kind);
    QFETCH(QStringList, queue);
    QFETCH(QString, message);

    // Every row gets a second product whose ready records must neither be queued nor change the
    // kind.
    const auto config = ConfigWith(work);
    // Records of another product are neither queued nor set the kind.
    AddRecords(*config->getVorlundUpdates(), {Full("pro.full"), Hotfix("pro.fix", 1)},
               QStringLiteral("Vorlund Pro"));
    const QueueSelection selection =
        SelectQueue(*config, Rules(uuidFilter, duringInstallation), purpose, recordedKind);
    QCOMPARE(selection.verdict, verdict);
    QCOMPARE(selection.kind, kind);
    QCOMPARE(UuidsOf(selection.queue), queue);
    QCOMPARE(selection.message, message);
    // The detail text is filled exactly when the hotfix set is refused and empty for every other
    // verdict.
    const bool refused = verdict == QueueSelection::Verdict::HotfixSetRefused;
    QCOMPARE(selection.detail.isEmpty(), !refused);
}

// Rows give the serial numbers in queue order and expect either a refusal or the sorted order.
void TestSelection::orderByHotfixSN_data()
{
    QTest::addColumn<QList<quint32>>("serials");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QList<quint32>>("order");

    QTest::newRow("9 and 7 install as 7, 9") << QList<quint32>{9, 7} << false << QList<quint32>{7, 9};
    QTest::newRow("7 and 7 are refused") << QList<quint32>{7, 7} << true << QList<quint32>();
    // A repeat anywhere refuses the whole queue, not just the two records involved.
    QTest::newRow("a repeat among others is refused") << QList<quint32>{5, 3, 9, 3} << true << QList<quint32>();
    QTest::newRow("already ordered") << QList<quint32>{1, 2, 3} << false << QList<quint32>{1, 2, 3};
    // The largest quint32 value must still sort after 1.
    QTest::newRow("largest serial number") << QList<quint32>{4294967295u, 1} << false
                                           << QList<quint32>{1, 4294967295u};
    // An empty queue is ordered, not refused, and stays empty.
    QTest::newRow("empty queue") << QList<quint32>() << false << QList<quint32>();
}

// owned keeps the updates alive while queue holds raw pointers to them; all share one uuid, so
// only the serial tells them apart.
void TestSelection::orderByHotfixSN()
{
    QFETCH(QList<quint32>, serials);
    QFETCH(bool, refused);
    QFETCH(QList<quint32>, order);

    std::vector<std::unique_ptr<CUpdate>> owned;
    QList<CUpdate *> queue;
    for (quint32 serial : serials) {
        owned.emplace_back(MakeUpdate(Hotfix("home.fix", serial)));
        queue.append(owned.back().get());
    }
    // An empty optional stands for a refused set, so the order is compared only when one came
    // back.
    const std::optional<QList<CUpdate *>> ordered = OrderByHotfixSN(queue);
    QCOMPARE(!ordered, refused);
    if (!ordered)
        return;
    QList<quint32> got;
    for (const CUpdate *update : *ordered)
        got.append(update->getHotfixSN());
    QCOMPARE(got, order);
}

// Rows give the records and expect what stays in the configuration and the records dropped, in the
// order found.
void TestSelection::pruneConfig_data()
{
    QTest::addColumn<QList<Rec>>("records");
    QTest::addColumn<QStringList>("kept");
    // Each dropped entry is its status number and uuid, for example "2 home.b".
    QTest::addColumn<QStringList>("dropped"); // "status uuid", in the order found

    const Rec a = Full("home.a");
    const Rec b = Hotfix("home.b", 1);
    const Rec c = Hotfix("home.c", 2);
    QTest::newRow("installed records stay") << QList<Rec>{a.withStatus(StatusInstalled), b.withStatus(StatusInstalled)}
                                            << QStringList{"12.2.2: home.a=1 home.b=1"} << QStringList();
    // Only the installed record stays; ready, downloaded and both cancelled statuses are dropped.
    QTest::newRow("every other status goes")
        << QList<Rec>{a, b.withStatus(StatusDownloaded), c.withStatus(StatusInstalled),
                      Full("home.d").withStatus(StatusCanceledInstall),
                      Full("home.e").withStatus(StatusCanceledDownload)}
        << QStringList{"12.2.2: home.c=1"} << QStringList{"0 home.a", "2 home.b", "3 home.d", "4 home.e"};
    // The versions stay, also when they are left empty.
    QTest::newRow("version by version") << QList<Rec>{a.inVersion("12.3.0"), b.withStatus(StatusInstalled), c}
                                        << QStringList{"12.3.0:", "12.2.2: home.b=1"}
                                        << QStringList{"0 home.a", "0 home.c"};
}

void TestSelection::pruneConfig()
{
    QFETCH(QList<Rec>, records);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, dropped);

    // A fresh configuration for each row, filled with that row's records.
    const auto config = ConfigWith(records);
    // Every product is pruned, not only the one served.
    AddRecords(*config->getVorlundUpdates(), {Full("pro.a")}, QStringLiteral("Vorlund Pro"));
    dropped.append(QStringLiteral("0 pro.a"));
    kept.append(QStringLiteral("12.2.2:"));

    QStringList got;
    // Each dropped record is written as "status uuid" to match the expected list.
    for (const DroppedRecord &record : PruneConfig(*config))
        got.append(QStringLiteral("%1 %2").arg(record.status).arg(record.uuid));
    QCOMPARE(got, dropped);
    QCOMPARE(Contents(*config), kept);
}

// Entries use the "locale#text" form; the rows expect an exact locale match first, then en_US, and
// otherwise an empty result.
void TestSelection::pickLocalizedText_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    const QStringList deEn{QStringLiteral("de_DE#Titel"), QStringLiteral("en_US#Title")};
    QTest::newRow("empty list") << QStringList() << "de_DE" << "";
    // A lone entry comes back whole, marker included, whatever locale is asked.
    QTest::newRow("single entry is taken unchanged") << QStringList{"de_DE#Titel"} << "fr_FR" << "de_DE#Titel";
    QTest::newRow("exact locale") << deEn << "de_DE" << "Titel";
    QTest::newRow("unknown locale falls back to en_US") << deEn << "fr_FR" << "Title";
    QTest::newRow("en_US asked") << deEn << "en_US" << "Title";
    // Neither the asked locale nor en_US is present, so the result is empty.
    QTest::newRow("no locale and no en_US") << QStringList{"de_DE#a", "fr_FR#b"} << "ru_RU" << "";
    // "DE_de" does not match de_DE, so the en_US entry is taken.
    QTest::newRow("locale is case-sensitive") << QStringList{"DE_de#a", "en_US#b"} << "de_DE" << "b";
    QTest::newRow("first matching entry wins") << QStringList{"en_US#one", "en_US#two"} << "en_US" << "one";
    // Every "en_US#" inside the chosen entry is removed, so "en_US#a en_US#b" gives "a b".
    QTest::newRow("every occurrence of the marker goes")
        << QStringList{"en_US#a en_US#b", "de_DE#c"} << "en_US" << "a b";
    // An entry that has only the marker gives an empty text, not the next entry.
    QTest::newRow("entry without text") << QStringList{"en_US#", "de_DE#c"} << "en_US" << "";
}

void TestSelection::pickLocalizedText()
{
    QFETCH(QStringList, texts);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(PickLocalizedText(texts, locale), expected);
}

// An empty locale falls back to QLocale's default, and LocalizedText reads the default too; the
// saved default is restored at the end.
void TestSelection::pickLocalizedTextUsesDefaultLocale()
{
    const QLocale saved;
    const QStringList texts{QStringLiteral("de_DE#Titel"), QStringLiteral("en_US#Title")};
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    QCOMPARE(PickLocalizedText(texts, QString()), QStringLiteral("Titel"));
    QCOMPARE(LocalizedText(texts), QStringLiteral("Titel"));
    // The texts have no it_IT entry, so the en_US text is taken.
    QLocale::setDefault(QLocale(QStringLiteral("it_IT")));
    QCOMPARE(LocalizedText(texts), QStringLiteral("Title"));
    QLocale::setDefault(saved);
}

// Creates a QCoreApplication rather than a GUI one and runs every private slot of TestSelection,
// including each data row.
QTEST_GUILESS_MAIN(TestSelection)
#include "test_selection.moc"
