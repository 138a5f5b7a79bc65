// The model classes: one golden round trip per root class, construction,
// copying and defaults, and the property paths of the proxy models.
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "ModelTestSupport.h"
#include "TestSupport.h"
#include "platform/Environment.h"

namespace {

// Fixture directory, taken from the source-tree macro at compile time so inputs are found whatever
// the working directory is; the trailing slash lets callers append a file name directly.
const QString kFixtures = QStringLiteral(VLD_SOURCE_DIR "/tests/fixtures/model/");

// A unified diff of two files, for the failure message.
QString Diff(const QString &expectedPath, const QString &actualPath)
{
    // Runs the external diff with unified output; if it cannot be started or does not finish
    // within 10 seconds, waitForFinished returns false and the whole actual file is shown instead.
    // diff exits non-zero when the files differ, but its output is read all the same.
    QProcess diff;
    diff.start(QStringLiteral("diff"), {QStringLiteral("-u"), expectedPath, actualPath});
    if (!diff.waitForFinished(10000))
        return QStringLiteral("(diff not available)\n") + QString::fromUtf8(ReadFile(actualPath));
    return QString::fromUtf8(diff.readAllStandardOutput());
}

// Wraps the ids as a QList<int> inside a QVariant, the form in which listItemIds paths are
// compared, e.g. Ids({3, 4, 5}).
QVariant Ids(std::initializer_list<int> ids)
{
    return QVariant::fromValue(QList<int>(ids));
}

} // namespace

// Data-driven tests share one temporary directory for the whole run; each slot builds its own
// models.
class TestXmlModels : public QObject
{
    Q_OBJECT

private:
    // Created once per test object and removed with it; every save goes here, and the default
    // download path of a new config points into it.
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Must run before any model is built, since a new CUpdaterConfig takes its download path
        // from these directories (checked as m_dir/config in freshConfigurationSavesAllChildren).
        UseLogAndConfigDirsIn(m_dir);
    }

    // Read a fixture, write it, compare with the reference; read the result
    // again and check that it is the same model and saves to the same bytes.
    void goldenRoundTrip_data()
    {
        // Each row gives the root class for MakeNode, the fixture base name (input <fixture>.xml,
        // reference <fixture>.expected.xml), the warnings expected after the first read in their
        // exact order, and values checked on the re-read model.
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QVariantMap>("values"); // property paths of the re-read model

        // Numbers in brackets are item ids, not positions: Product[3] is the first product because
        // listItemIds is {3, 4, 5}. maxItemId is compared as stored and need not equal the largest
        // listed id (7 against 3, 4, 5); multi-valued fields come back as QStringList.
        QTest::newRow("description")
            << "CUpdates" << "description"
            << QStringList{Warn("CUpdate", "UpdatePromoUrl"), Warn("CUpdate", "CheckSum"),
                           Warn("CUpdate", "HotfixSN"), Warn("CUpdProduct", "Version"),
                           Warn("CUpdProductVersion", "Update")}
            << QVariantMap{{"Product.listItemIds", Ids({3, 4, 5})},
                           {"Product.maxItemId", 7},
                           {"Product[3].Version[0].Update.listItemIds", Ids({6, 5})},
                           {"Product[3].Version[0].Update.maxItemId", 7},
                           {"Product[3].Version[0].Update[5].Uuid", "{00000000-1111-2222-3333-444444444444}"},
                           {"Product[3].Version[0].Update[6].UpdateName",
                            QStringList{"en_US#Vorlund Home 12.2.2", "de_DE#Vorlund Home 12.2.2 (deutsch)"}},
                           {"Product[3].Version[0].Update[6].Ancestry.Ancestor",
                            QStringList{"home.12.2.1.en_US.vorlund.win", "home.12.2.0.en_US.vorlund.win"}},
                           {"Product[5].UpdateEnabled", true},
                           {"Product[4].UpdateEnabled", false},
                           {"Product[5].Version.listItemIds", Ids({0})}};
        QTest::newRow("configuration")
            << "CUpdaterConfig" << "config" << QStringList{Warn("CUpdate", "UpdatePromoUrl")}
            << QVariantMap{{"AutomaticUpdate.UpdatePeriod", 3},
                           {"AutomaticUpdate.NotifyUser", false},
                           {"RemindPeriod", 14u},
                           {"VorlundUpdates.Product[0].Version[0].Update[0].Status", 2}};
        // The password holds an ampersand and double quotes, so it only comes back intact if XML
        // escaping survives the write and the second read.
        QTest::newRow("system proxy settings")
            << "CDispInternetExplorerSettings" << "systemsettings"
            << QStringList{Warn("CDispUserSettings", "UseCommonSettings"),
                           Warn("CDispUserSettings", "EnableHttpsAuth"), Warn("CDispUserSettings", "HttpsProxyUser"),
                           Warn("CDispUserSettings", "HttpsProxyPassword"), Warn("CDispUserSettings", "Save")}
            << QVariantMap{{"UserSettings.HttpProxyPassword", "s3cret & \"quoted\""},
                           {"UserSettings.HttpSslProxyPort", 3129u}};
        // Save is false in the fixture (see proxyPropertyRead) but true after the round trip, and
        // item -1 of the fixture comes back as id 8 once written.
        QTest::newRow("cached proxy credentials")
            << "CDispUserCachedData" << "usercacheddata"
            << QStringList{Warn("CDispUserCachedPasword", "ProxyServerPort")}
            << QVariantMap{{"UserCachedPasword.listItemIds", Ids({7, 8})},
                           {"UserCachedPasword.maxItemId", 9},
                           {"UserCachedPasword[8].ProxyServerPort", 0u},
                           {"Save", true}}; // read as 0, not written, so the default again
    }

    void goldenRoundTrip()
    {
        QFETCH(QString, className);
        QFETCH(QString, fixture);
        QFETCH(QStringList, warnings);
        QFETCH(QVariantMap, values);

        // Two separate saves let the second write be compared byte for byte with the first.
        const QString reference = kFixtures + fixture + QStringLiteral(".expected.xml");
        const QString firstSave = m_dir.filePath(fixture + QStringLiteral(".1.xml"));
        const QString secondSave = m_dir.filePath(fixture + QStringLiteral(".2.xml"));

        std::unique_ptr<CBaseNode> original = MakeNode(className);
        // loadFromFile and saveToFile return 0 on success.
        QCOMPARE(original->loadFromFile(kFixtures + fixture + QStringLiteral(".xml")), 0);
        QCOMPARE(original->getWarnings(), warnings);
        QCOMPARE(original->saveToFile(firstSave), 0);
        // Saving records the target as the node's file name.
        QCOMPARE(original->getFileName(), firstSave);

        if (qEnvironmentVariableIsSet("VLD_UPDATE_GOLDEN"))
            QVERIFY(QFile::copy(firstSave, reference) || (QFile::remove(reference) && QFile::copy(firstSave, reference)));
        const QByteArray written = ReadFile(firstSave);
        // The comparison is on raw bytes; on mismatch the failure message carries the unified
        // diff.
        if (written != ReadFile(reference))
            QFAIL(qPrintable(QStringLiteral("saved file differs from the reference:\n") + Diff(reference, firstSave)));
        // The header must be exact, newline included, and no bayUuid text may appear anywhere in
        // the output.
        QVERIFY(written.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
        QVERIFY(written.contains("schemaVersion=\"1.0\""));
        QVERIFY(!written.contains("bayUuid"));

        std::unique_ptr<CBaseNode> reread = MakeNode(className);
        QCOMPARE(reread->loadFromFile(firstSave), 0);
        QCOMPARE(reread->toString(), original->toString());
        QCOMPARE(reread->getItemId(), -1); // a saved root carries no id
        // Each key is a property path resolved on the re-read model; the first mismatch ends the
        // test row.
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            QCOMPARE(reread->getPropertyValue(it.key()), it.value());

        QCOMPARE(reread->saveToFile(secondSave), 0);
        // Saving the re-read model must give the same bytes, so the writer is stable on its own
        // output.
        QCOMPARE(ReadFile(secondSave), written);
    }

    // Construction: one default child per single child list and every default;
    // the environment-dependent ones are taken when assigned.
    void freshConfigurationSavesAllChildren()
    {
        // The default locale is German only while the object is built; switching back to C before
        // the checks shows the buy link keeps the locale of construction, and keeps later tests
        // independent of it.
        QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
        CUpdaterConfig config;
        QLocale::setDefault(QLocale::c());
        QCOMPARE(config.getUpdateUrl(), QStringLiteral("http://" VLD_VENDOR_UPDATE_HOST "/home/v12/vorlund_updates.xml"));
        QCOMPARE(config.getBuyLink(), QStringLiteral("http://" VLD_VENDOR_WEB_HOST "/buy-vhdm12-de_DE"));
        QCOMPARE(config.getDownloadPath(), m_dir.filePath(QStringLiteral("config")));
        QCOMPARE(config.getRemindPeriod(), 0u);

        const QString path = m_dir.filePath(QStringLiteral("fresh.xml"));
        QCOMPARE(config.saveToFile(path), 0);
        const QString text = QString::fromUtf8(ReadFile(path));
        // Defaults of a new config: UpdatePeriod 1 and NotifyUser 1, the other flags 0, three
        // spaces of indentation per level, and an empty dyn_lists on nodes without dynamic lists.
        const QString expectedStart = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<VorlundUpdaterConfig dyn_lists=\"\" schemaVersion=\"1.0\">\n"
            "   <AutomaticUpdate dyn_lists=\"\">\n"
            "      <UpdateEnabled>0</UpdateEnabled>\n"
            "      <UpdatePeriod>1</UpdatePeriod>\n"
            "      <NotifyUser>1</NotifyUser>\n"
            "      <DownloadEnabled>0</DownloadEnabled>\n"
            "      <InstallEnabled>0</InstallEnabled>\n"
            "   </AutomaticUpdate>\n"
            "   <UpdateUrl>http://" VLD_VENDOR_UPDATE_HOST "/home/v12/vorlund_updates.xml</UpdateUrl>\n"
            "   <RemindPeriod>0</RemindPeriod>\n");
        QVERIFY2(text.startsWith(expectedStart), qPrintable(text));
        // The empty product list is written as a self-closing element whose dyn_lists names the
        // list with next id 0; the elements between RemindPeriod and VorlundUpdates are not
        // checked.
        QVERIFY2(text.endsWith(QStringLiteral("   <VorlundUpdates dyn_lists=\"Product 0\"/>\n</VorlundUpdaterConfig>\n")),
                 qPrintable(text));
    }

    // A plain read resets the existing single children; one whose element is
    // missing keeps its defaults (and the same object).
    void readResetsSingleChildren()
    {
        CUpdaterConfig config;
        CAutomaticUpdate *automatic = config.getAutomaticUpdate();
        // Every change made here must be undone by the read below.
        automatic->setUpdateEnabled(true);
        automatic->setUpdatePeriod(9);
        automatic->setNotifyUser(false);
        config.getVorlundUpdates()->addProduct(new CUpdProduct);

        // The read still returns 0 although the AutomaticUpdate and VorlundUpdates elements are
        // absent; each missing element becomes one warning, in document order.
        QCOMPARE(config.fromString(QStringLiteral(
                     "<VorlundUpdaterConfig><UpdateUrl>u</UpdateUrl><RemindPeriod>1</RemindPeriod>"
                     "<BuyLink>b</BuyLink><DownloadPath>d</DownloadPath></VorlundUpdaterConfig>")),
                 0);
        QCOMPARE(config.getWarnings(), (QStringList{Warn("CUpdaterConfig", "AutomaticUpdate"),
                                                    Warn("CUpdaterConfig", "VorlundUpdates")}));
        // The child is reset in place, not replaced, so pointers held before the read stay valid.
        QCOMPARE(config.getAutomaticUpdate(), automatic);
        // Values are back at the constructor defaults: false, 1 and true.
        QCOMPARE(automatic->getUpdateEnabled(), false);
        QCOMPARE(automatic->getUpdatePeriod(), 1);
        QCOMPARE(automatic->getNotifyUser(), true);
        QVERIFY(automatic->isPendingRead());
        // The product added before the read is gone even though its parent element never appeared.
        QVERIFY(config.getVorlundUpdates()->getProductList().isEmpty());
        QVERIFY(config.toString().contains(QStringLiteral("<UpdatePeriod>1</UpdatePeriod>")));
    }

    // Copies are deep, unknown elements included; the tracked paths stay behind.
    void copyIsDeep()
    {
        CUpdaterConfig original;
        QCOMPARE(original.loadFromFile(kFixtures + QStringLiteral("config.xml")), 0);
        // Tracked paths are set on the original only, to show the copy does not take them.
        original.setTrackedPaths({QStringLiteral("RemindPeriod")});

        CUpdaterConfig copy(original);
        QCOMPARE(copy.toString(), original.toString());
        QVERIFY(copy.getTrackedPaths().isEmpty());
        QVERIFY(copy.getAutomaticUpdate() != original.getAutomaticUpdate());
        QCOMPARE(copy.getUnknownElementCount(), 1);

        // Changes at three depths of the copy (a single child, a field of a nested list item, a
        // multi-valued field) must leave the original's 3, 2 and single ancestor untouched.
        copy.getAutomaticUpdate()->setUpdatePeriod(42);
        CUpdate *update = copy.getVorlundUpdates()->getProductList().at(0)->getVersionList().at(0)->getUpdateList().at(0);
        update->setStatus(1);
        update->getAncestry()->addAncestor(QStringLiteral("extra"));
        const CUpdate *originalUpdate =
            original.getVorlundUpdates()->getProductList().at(0)->getVersionList().at(0)->getUpdateList().at(0);
        QCOMPARE(original.getAutomaticUpdate()->getUpdatePeriod(), 3);
        QCOMPARE(originalUpdate->getStatus(), 2);
        QCOMPARE(originalUpdate->getAncestry()->getAncestor().size(), 1);

        CUpdaterConfig assigned;
        assigned = copy;
        QCOMPARE(assigned.toString(), copy.toString());
        QVERIFY(assigned.toString().contains(QStringLiteral("<LastCheck at=\"2016-03-01 10:20:30\" result=\"ok\"/>")));
        const CUpdaterConfig &alias = original;
        // Assigning through a const reference to the same object exercises self-assignment.
        original = alias; // self-assignment keeps everything
        QCOMPARE(original.getAutomaticUpdate()->getUpdatePeriod(), 3);
    }

    void resetToDefaults()
    {
        CUpdaterConfig config;
        QCOMPARE(config.loadFromFile(kFixtures + QStringLiteral("config.xml")), 0);
        CUpdaterConfig fresh;
        // The fresh config is built in the same environment, so its environment-dependent defaults
        // match those resetToDefaults produces.
        config.resetToDefaults();
        QCOMPARE(config.toString(), fresh.toString());
    }

    // A new update gets a fresh braced identifier and the time of now, to the second.
    void updateDefaults()
    {
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        CUpdate first;
        CUpdate second;
        // A braced, lower-case 8-4-4-4-12 hex identifier.
        QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"))
                    .match(first.getUuid())
                    .hasMatch());
        QVERIFY(first.getUuid() != second.getUuid());
        QCOMPARE(first.getDateTime().time().msec(), 0);
        QVERIFY(first.getDateTime() >= before && first.getDateTime() <= QDateTime::currentDateTime());
        // Each update owns an Ancestry child from construction.
        QVERIFY(first.getAncestry() != nullptr);
    }

    // Times are kept in local time and written in UTC, without milliseconds.
    // Run in a zone of its own (UTC+5:30, a POSIX rule that needs no time zone
    // data): on a machine set to UTC local time and UTC are the same, and a
    // missing conversion would go unnoticed.
    void dateTimeInUtc()
    {
        const QByteArray oldZone = qgetenv("TZ");
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "VST-5:30");
        // The guard restores TZ, or removes it if it was unset, when the function returns,
        // including the early return of a failed QCOMPARE.
        const auto restoreZone = qScopeGuard([&] {
            if (hadZone)
                qputenv("TZ", oldZone);
            else
                qunsetenv("TZ");
        });
        // Checks that the zone took effect: 10:20:30 UTC is 15:50:30 at UTC+5:30; if the platform
        // ignored TZ the test stops here.
        QCOMPARE(QDateTime(QDate(2016, 3, 1), QTime(10, 20, 30), Qt::UTC).toLocalTime().time(), QTime(15, 50, 30));

        CUpdate update;
        QDateTime local = QDateTime(QDate(2016, 3, 1), QTime(10, 20, 30), Qt::UTC).toLocalTime();
        // 789 ms are added so the output shows they are dropped and the time converted back to
        // 10:20:30 UTC.
        local = local.addMSecs(789);
        update.setDateTime(local);
        const QString text = update.toString(false, true);
        QVERIFY2(text.contains(QStringLiteral("<DateTime>2016-03-01 10:20:30</DateTime>")), qPrintable(text));

        CUpdate reread;
        update.addUpdateName(QStringLiteral("n"));
        update.addUpdateDescription(QStringLiteral("d"));
        // The reread parses the update's full string, written after a name and a description were
        // added.
        QCOMPARE(reread.fromString(update.toString()), 0);
        QCOMPARE(reread.getDateTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(reread.getDateTime(), QDateTime(QDate(2016, 3, 1), QTime(10, 20, 30), Qt::UTC));
        QCOMPARE(reread.getDateTime().time(), QTime(15, 50, 30));
        QCOMPARE(reread.toString(false, true), update.toString(false, true));
    }

    // syncItemIds stores what the writer would assign, with the full paths.
    void syncItemIds()
    {
        CDispUserCachedData cache;
        // Ids 4, -1, 4, -1: the first 4 is kept, the -1 gets 5, the duplicate 4 gets 6, the last
        // -1 gets 7, and the next free id is 8.
        for (int id : {4, -1, 4, -1}) {
            auto *item = new CDispUserCachedPasword;
            item->setItemId(id);
            cache.addUserCachedPasword(item);
        }
        // Captured before syncItemIds, to show that syncing stores the writer's ids without
        // changing what is written.
        const QString written = cache.toString(false, true);
        cache.syncItemIds();
        QCOMPARE(cache.getPropertyValue(QStringLiteral("UserCachedPasword.listItemIds")), Ids({4, 5, 6, 7}));
        QCOMPARE(cache.getPropertyValue(QStringLiteral("UserCachedPasword.maxItemId")), QVariant(8));
        QCOMPARE(cache.getUserCachedPaswordList().at(2)->getFullPath(), QStringLiteral("UserCachedPasword[6]"));
        QCOMPARE(cache.toString(false, true), written);
        // dyn_lists names the list and its next free id.
        QVERIFY(written.startsWith(QStringLiteral("<UserCachedData dyn_lists=\"UserCachedPasword 8\">")));
    }

    // Property paths of the proxy models: reading.
    void proxyPropertyRead_data()
    {
        // An invalid expected QVariant means the path does not resolve.
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("root item id") << "CDispInternetExplorerSettings" << "itemId" << QVariant(-1);
        QTest::newRow("field") << "CDispInternetExplorerSettings" << "AutoPacScript"
                               << QVariant(QStringLiteral("http://wpad.example/proxy.pac"));
        QTest::newRow("boolean field") << "CDispInternetExplorerSettings" << "UseAutoPacScript" << QVariant(true);
        QTest::newRow("child field") << "CDispInternetExplorerSettings" << "UserSettings.HttpProxyName"
                                     << QVariant(QStringLiteral("proxy.example"));
        QTest::newRow("child port") << "CDispInternetExplorerSettings" << "UserSettings.HttpProxyPort"
                                    << QVariant(3128u);
        QTest::newRow("child item id") << "CDispInternetExplorerSettings" << "UserSettings.itemId" << QVariant(-1);
        // A known field without a stamp gives an empty but valid string, while an unknown field or
        // its stamp gives an invalid QVariant.
        QTest::newRow("no stamp yet") << "CDispInternetExplorerSettings" << "Enabled.patch_stamp"
                                      << QVariant(QString());
        QTest::newRow("unknown field") << "CDispInternetExplorerSettings" << "Proxy" << QVariant();
        QTest::newRow("stamp of unknown field") << "CDispInternetExplorerSettings" << "Proxy.patch_stamp" << QVariant();
        // A path that stops at a child node resolves to nothing.
        QTest::newRow("child without path") << "CDispInternetExplorerSettings" << "UserSettings" << QVariant();
        QTest::newRow("cache save") << "CDispUserCachedData" << "Save" << QVariant(false);
        QTest::newRow("item by id") << "CDispUserCachedData" << "UserCachedPasword[7].ProxyServerUser"
                                    << QVariant(QStringLiteral("alice"));
        QTest::newRow("item id of item") << "CDispUserCachedData" << "UserCachedPasword[7].itemId" << QVariant(7);
        // Item 3 does not exist, and a non-numeric index is refused the same way.
        QTest::newRow("missing item") << "CDispUserCachedData" << "UserCachedPasword[3].ProxyServerUser" << QVariant();
        QTest::newRow("bad index") << "CDispUserCachedData" << "UserCachedPasword[x].ProxyServerUser" << QVariant();
        QTest::newRow("max item id") << "CDispUserCachedData" << "UserCachedPasword.maxItemId" << QVariant(9);
        // The second fixture item has no id, so -1 is reported as read; writing assigns it 8.
        QTest::newRow("item ids") << "CDispUserCachedData" << "UserCachedPasword.listItemIds" << Ids({7, -1});
    }

    void proxyPropertyRead()
    {
        QFETCH(QString, className);
        QFETCH(QString, path);
        QFETCH(QVariant, expected);
        std::unique_ptr<CBaseNode> node = MakeNode(className);
        const QString fixture = className == QLatin1String("CDispUserCachedData") ? "usercacheddata.xml" : "systemsettings.xml";
        QCOMPARE(node->loadFromFile(kFixtures + fixture), 0);
        const QVariant value = node->getPropertyValue(path);
        // Validity is compared first so an unresolved path fails plainly; QVariant equality can
        // treat numerically equal values of different types as equal, so the type is checked
        // separately, e.g. HttpProxyPort must come back unsigned.
        QCOMPARE(value.isValid(), expected.isValid());
        QCOMPARE(value, expected);
        if (expected.isValid())
            QCOMPARE(value.userType(), expected.userType());
    }

    // Property paths: writing, with the changed flag and the stamps.
    void proxyPropertyWrite_data()
    {
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariant>("value");
        // accepted is the expected return of setPropertyValue, changed the expected flag, readBack
        // the value read afterwards.
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QVariant>("readBack");

        // The int 3128 equals the stored port, so the write is accepted without change; the string
        // "8080" is converted to 8080u.
        QTest::newRow("same port") << "CDispUserSettings" << "HttpProxyPort" << QVariant(3128) << true << false
                                   << QVariant(3128u);
        QTest::newRow("new port") << "CDispUserSettings" << "HttpProxyPort" << QVariant("8080") << true << true
                                  << QVariant(8080u);
        QTest::newRow("text") << "CDispUserSettings" << "HttpsProxyUser" << QVariant("carol") << true << true
                              << QVariant(QStringLiteral("carol"));
        // A stamp given as the int 17 reads back as the string "17".
        QTest::newRow("stamp") << "CDispUserSettings" << "HttpProxyPort.patch_stamp" << QVariant(17) << true << true
                               << QVariant(QStringLiteral("17"));
        // Refused writes leave the old value: itemId stays -1, maxItemId stays 9, and a missing
        // item still reads as invalid.
        QTest::newRow("item id is not writable") << "CDispUserSettings" << "itemId" << QVariant(3) << false << false
                                                 << QVariant(-1);
        QTest::newRow("unknown") << "CDispUserSettings" << "Port" << QVariant(1) << false << false << QVariant();
        QTest::newRow("through child") << "CDispInternetExplorerSettings" << "UserSettings.Save" << QVariant(true)
                                       << true << true << QVariant(true);
        QTest::newRow("child stamp") << "CDispInternetExplorerSettings" << "UserSettings.Enabled.patch_stamp"
                                     << QVariant("s1") << true << true << QVariant(QStringLiteral("s1"));
        QTest::newRow("cache save") << "CDispUserCachedData" << "Save" << QVariant(true) << true << true
                                    << QVariant(true);
        QTest::newRow("item field") << "CDispUserCachedData" << "UserCachedPasword[7].ProxyServerPassword"
                                    << QVariant("x") << true << true << QVariant(QStringLiteral("x"));
        QTest::newRow("missing item") << "CDispUserCachedData" << "UserCachedPasword[2].ProxyServerPassword"
                                      << QVariant("x") << false << false << QVariant();
        QTest::newRow("max item id is not writable") << "CDispUserCachedData" << "UserCachedPasword.maxItemId"
                                                     << QVariant(50) << false << false << QVariant(9);
    }

    void proxyPropertyWrite()
    {
        QFETCH(QString, className);
        QFETCH(QString, path);
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);
        QFETCH(bool, changed);
        QFETCH(QVariant, readBack);

        std::unique_ptr<CBaseNode> node;
        if (className == QLatin1String("CDispUserSettings")) {
            // Built directly and read from inline XML with HttpProxyPort 3128, the value the "same
            // port" row relies on.
            node.reset(new CDispUserSettings);
            QCOMPARE(node->fromString(QStringLiteral(
                         "<UserSettings><Enabled>1</Enabled><HttpSslProxyName/><HttpSslProxyPort>0</HttpSslProxyPort>"
                         "<HttpProxyName>p</HttpProxyName><HttpProxyPort>3128</HttpProxyPort></UserSettings>")),
                     0);
        } else {
            node = MakeNode(className);
            QCOMPARE(node->loadFromFile(kFixtures + (className == QLatin1String("CDispUserCachedData")
                                                         ? "usercacheddata.xml"
                                                         : "systemsettings.xml")),
                     0);
        }
        // Preset to the opposite of the expected value so the check only passes if
        // setPropertyValue writes the flag.
        bool changedFlag = !changed;
        QCOMPARE(node->setPropertyValue(path, value, &changedFlag), accepted);
        // The flag is checked only for accepted writes.
        if (accepted)
            QCOMPARE(changedFlag, changed);
        // Read back in every case, so refused writes must leave the previous value in place.
        QCOMPARE(node->getPropertyValue(path), readBack);
        // Stamps live in memory only.
        if (path.endsWith(QLatin1String(".patch_stamp")))
            QVERIFY(!node->toString().contains(QLatin1String("patch_stamp")));
    }

    // The cached data's Save is kept in memory, never written.
    void cachedDataSaveNotWritten()
    {
        CDispUserCachedData cache;
        // Save is set to false, which is never written, so the reread gets the default true.
        cache.setSave(false);
        const QString text = cache.toString();
        QVERIFY(!text.contains(QLatin1String("<Save>")));
        CDispUserCachedData reread;
        QCOMPARE(reread.fromString(text), 0);
        QCOMPARE(reread.getSave(), true);
    }
};

// Runs the tests under a QCoreApplication, without a GUI; the moc include below is needed because
// the Q_OBJECT class lives in this .cpp file.
QTEST_GUILESS_MAIN(TestXmlModels)
#include "test_xmlmodels.moc"
