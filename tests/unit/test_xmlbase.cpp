// The shared model base: reading rules on a table of malformed fragments,
// the text form, the atomic save under faults, the screen's limits, ids at
// the end of their range, and hostile input.
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>
#include <memory>

#include "ModelTestSupport.h"
#include "TestSupport.h"
#include "VorlundObjects/XmlText.h"
#include "platform/Log.h"

namespace {

// Fragments that complete an element with every mandatory field.
const char *const kUpdateFields =
    "<UpdateName>n</UpdateName><UpdateDescription>d</UpdateDescription><FilePath>f</FilePath>"
    "<FileSize>1</FileSize><Status>0</Status><DateTime>2016-03-01 10:20:30</DateTime><Chargeable>0</Chargeable>"
    "<LocaleName>en_US</LocaleName><DistributorName>vorlund</DistributorName><OsType>win</OsType>";
// The four fields a configuration must have besides its children; rows that need a configuration
// to read without error add them, so that only the fragment under test decides the result.
const char *const kConfigFields =
    "<UpdateUrl>u</UpdateUrl><RemindPeriod>1</RemindPeriod><BuyLink>b</BuyLink><DownloadPath>d</DownloadPath>";

// Wraps updateBody in a whole updates document with one product (id 1), one version (id 2) and one
// update (id 3). This is why the table's property paths read Product[1].Version[2].Update[3].
QString Description(const QString &updateBody)
{
    return QStringLiteral("<VorlundUpdates><Product id=\"1\"><ProductName>p</ProductName><UpdateEnabled>1</UpdateEnabled>"
                          "<Version id=\"2\"><Major>1</Major><Minor>2</Minor><SubMinor>3</SubMinor><SubSubMinor>4</SubSubMinor>"
                          "<StringRepresentation>1.2</StringRepresentation><Update id=\"3\">%1</Update></Version></Product>"
                          "</VorlundUpdates>")
        .arg(updateBody);
}

// A configuration of some size, so that saving it takes a while. The two
// variants differ all along, so that a torn write cannot pass for either.
const int kLargeUpdates = 1000;
// The two update counts differ, so after a load the number of updates tells which variant was last
// written. Any other count would mean a file mixing the two.
const int kSmallUpdates = 300;

// Builds one product with one version holding `updates` updates, each with a name, a description,
// a file path and one ancestor. A second call on the same configuration adds a second product, so
// each configuration here is filled once.
void FillConfiguration(CUpdaterConfig &config, int updates)
{
    auto *product = new CUpdProduct;
    product->setProductName(QStringLiteral("Vorlund Home"));
    auto *version = new CUpdProductVersion;
    product->addVersion(version);
    // The filler character comes from the count: 1000 gives 'L' and any other count gives 's'. The
    // text of the two variants therefore differs in nearly every name and description.
    const QChar filler = updates == kLargeUpdates ? QLatin1Char('L') : QLatin1Char('s');
    for (int i = 0; i < updates; ++i) {
        auto *update = new CUpdate;
        // Name lengths cycle through 20 to 26 filler characters (i % 7) and descriptions through
        // 150 to 162 (i % 13). This gives the file an uneven size, so that the moment of a kill
        // lands at many different offsets.
        update->addUpdateName(QStringLiteral("en_US#Update %1 ").arg(i) + QString(20 + i % 7, filler));
        update->addUpdateDescription(QStringLiteral("en_US#") + QString(150 + i % 13, filler));
        update->setFilePath(QStringLiteral("http://updates.vorlund.example/home/update-%1.exe").arg(i));
        update->getAncestry()->addAncestor(QStringLiteral("home.12.2.1.en_US.vorlund.win"));
        version->addUpdate(update);
    }
    config.getVorlundUpdates()->addProduct(product);
}

// Saves the two variants in turn until killed.
int SaveLoop(const QString &path)
{
    // Both variants are built once, before the loop, so that each round spends its time in
    // saveToFile and not in building objects.
    CUpdaterConfig variants[2];
    FillConfiguration(variants[0], kLargeUpdates);
    FillConfiguration(variants[1], kSmallUpdates);
    // Rounds start at 1 and round % 2 alternates the variants: round 1 saves the small one, round
    // 2 the large one, and so on. Because the remind period is set to the round, every file the
    // loop completes carries a non-zero period. atomicSaveSurvivesKill uses that to tell the
    // loop's saves from the initial file.
    for (quint32 round = 1;; ++round) {
        CUpdaterConfig &config = variants[round % 2]; // saved as the program saves it
        config.setRemindPeriod(round);
        // A failed save ends the child normally with code 2. The parent expects a crash exit, so a
        // save error shows up there as a failed check rather than going unnoticed.
        if (config.saveToFile(path) != 0)
            return 2;
    }
}

// A tmpfs of its own for the fault cases, unmounted again at scope end.
class ScratchVolume
{
public:
    // Creates the mount point and then tries to mount a fresh tmpfs on it. m_mounted stays false
    // if mount fails, for example without the right to mount, and callers skip the test in that
    // case.
    explicit ScratchVolume(const QString &path) : m_path(path)
    {
        QDir().mkpath(path);
        // The volume is 64 KiB, so the 100 KiB download path that saveFaults writes later cannot
        // fit and the save must run out of space.
        m_mounted = Run({"-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", path});
    }
    // Unmounts only what this object mounted. The lazy unmount (-l) detaches the volume even if a
    // file on it is still open, and its exit code is not checked.
    ~ScratchVolume()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_path});
    }
    bool mounted() const { return m_mounted; }
    // Remounts the same volume read-only. saveFaults calls it only after a first save has put a
    // file there.
    bool makeReadOnly() { return Run({"-o", "remount,ro", m_path}); }

private:
    // Runs mount with the given arguments and counts it as done only if it finished within 20
    // seconds, exited normally and returned code 0. mount's error output goes straight to the
    // test's own output, so a refusal is visible in the log.
    static bool Run(const QStringList &arguments)
    {
        QProcess mount;
        mount.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mount.start(QStringLiteral("mount"), arguments);
        return mount.waitForFinished(20000) && mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0;
    }
    QString m_path;
    bool m_mounted = false;
};

// Lists files in directory whose names match *.tmp.*. Hidden files are included so that names
// starting with a dot, like the configuration file's own name, are listed too.
QStringList TempFilesIn(const QString &directory)
{
    return QDir(directory).entryList({QStringLiteral("*.tmp.*")}, QDir::Files | QDir::Hidden);
}

// count elements <e a0="" a1="" .../> with the given number of attributes,
// each followed by between.
QByteArray Elements(int count, int attributes = 0, const QByteArray &between = QByteArray())
{
    // Example: Elements(2, 2, "t") gives <e a0="" a1=""/>t<e a0="" a1=""/>t. With no attributes
    // and nothing between, each element is the four bytes <e/>, which the column arithmetic in
    // screenLimits_data relies on.
    QByteArray element = "<e";
    for (int i = 0; i < attributes; ++i)
        element += " a" + QByteArray::number(i) + "=\"\"";
    element += "/>" + between;
    // repeated() copies the whole element, including the between text, count times, so the between
    // text also follows the last element.
    return element.repeated(count);
}

// A document whose root holds body: the root counts one element.
QByteArray Document(const QByteArray &body)
{
    return "<VorlundUpdates>" + body + "</VorlundUpdates>";
}

// A configuration with chains of unknown elements nested depth deep. The
// writer indents each level by 3 blanks, so that its text grows with the
// square of the depth: some hundred kilobytes become tens of megabytes.
QString NestedConfiguration(int chains, int depth)
{
    // One chain is depth opening <u> tags, a single x, then depth closing tags. It takes 7
    // characters per level plus one as read. The writer puts each level on its own indented line
    // instead.
    const QString chain = QStringLiteral("<u>").repeated(depth) + QStringLiteral("x") + QStringLiteral("</u>").repeated(depth);
    // The mandatory configuration fields come first, so the document reads without error and only
    // its written size matters. Example: 380 chains of depth 250 take about 665,000 characters as
    // read.
    return QStringLiteral("<VorlundUpdaterConfig>%1%2</VorlundUpdaterConfig>").arg(kConfigFields, chain.repeated(chains));
}

} // namespace

// Runs the model base's reading, writing, saving and screening checks as data-driven Qt Test
// slots. main also lets the same binary act as the child saver process.
class TestXmlBase : public QObject
{
    Q_OBJECT

private:
    // One temporary directory for the whole run. Each test picks its own file or subdirectory
    // inside it, and initTestCase points the log and the configuration directory there.
    QTemporaryDir m_dir;

private slots:
    // Runs once before any test. The log and configuration folders must be inside m_dir before the
    // first model object logs anything, because nulPatched later reads the current log file.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        UseLogAndConfigDirsIn(m_dir);
    }

    // The reading rules, one malformed (or odd) fragment per row.
    void readRules_data()
    {
        // Each row names the class to build, the text to read, the expected return code, error
        // text and warnings, and the property values to check afterwards.
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QVariantMap>("values"); // property path -> value after the read

        // Every malformed row expects this single code; the rows tell their failures apart by
        // errorText alone.
        const int failed = RC_XML_PARSE_ERROR;
        const QStringList none;
        const QVariantMap noValues;

        // Not well-formed: the parser's message, line and column.
        QTest::newRow("truncated") << "CUpdates" << "<VorlundUpdates>" << failed
                                   << "Error: unexpected end of file, line: 1, column: 17.\n" << none << noValues;
        QTest::newRow("tag mismatch") << "CUpdates" << "<a><b></a>" << failed
                                      << "Error: tag mismatch, line: 1, column: 10.\n" << none << noValues;
        QTest::newRow("empty") << "CUpdaterConfig" << "" << failed
                               << "Error: unexpected end of file, line: 1, column: 1.\n" << none << noValues;

        // Wrong root, per class.
        for (const char *name : {"CUpdates", "CUpdProduct", "CUpdProductVersion", "CUpdate", "Ancestry", "CUpdaterConfig",
                                 "CAutomaticUpdate", "CDispInternetExplorerSettings", "CDispUserSettings",
                                 "CDispUserCachedData", "CDispUserCachedPasword"}) {
            // The same wrong root is tried on each model class. The message must name the class
            // that was asked to read, not the root it found.
            QTest::addRow("wrong root %s", name)
                << name << "<Vorlund><x/></Vorlund>" << failed
                << QStringLiteral("Error in class '%1': wrong root element with tag name 'Vorlund'").arg(QLatin1String(name))
                << none << noValues;
        }

        // The first missing mandatory field in each class's check order, with
        // the warnings of the optional ones checked before it.
        QTest::newRow("config: children first, then RemindPeriod")
            << "CUpdaterConfig"
            << "<VorlundUpdaterConfig><UpdateUrl>u</UpdateUrl><BuyLink>b</BuyLink><DownloadPath>d</DownloadPath>"
               "</VorlundUpdaterConfig>"
            << failed << Missing("CUpdaterConfig", "RemindPeriod")
            << QStringList{Warn("CUpdaterConfig", "AutomaticUpdate"), Warn("CUpdaterConfig", "VorlundUpdates")} << noValues;
        // NotifyUser is missing while the other four fields are there. No warning comes first, so
        // no optional field of this class is checked before NotifyUser.
        QTest::newRow("automatic update: NotifyUser")
            << "CAutomaticUpdate"
            << "<AutomaticUpdate><UpdateEnabled>1</UpdateEnabled><UpdatePeriod>1</UpdatePeriod>"
               "<DownloadEnabled>0</DownloadEnabled><InstallEnabled>0</InstallEnabled></AutomaticUpdate>"
            << failed << Missing("CAutomaticUpdate", "NotifyUser") << none << noValues;
        // A document with no product is still read with result 0; the missing list is only a
        // warning.
        QTest::newRow("updates: no product") << "CUpdates" << "<VorlundUpdates/>" << 0 << ""
                                             << QStringList{Warn("CUpdates", "Product")} << noValues;
        // The missing Version list is warned about before the read stops at the missing
        // UpdateEnabled. The warning is kept in getWarnings even though the read fails.
        QTest::newRow("product: Version first, then UpdateEnabled")
            << "CUpdProduct" << "<Product><ProductName>x</ProductName></Product>" << failed
            << Missing("CUpdProduct", "UpdateEnabled") << QStringList{Warn("CUpdProduct", "Version")} << noValues;
        // Same pattern one level down: the missing Update list gives a warning, then the read
        // fails on StringRepresentation, although the four version numbers are present.
        QTest::newRow("version: Update first, then StringRepresentation")
            << "CUpdProductVersion"
            << "<Version><Major>1</Major><Minor>2</Minor><SubMinor>3</SubMinor><SubSubMinor>4</SubSubMinor></Version>"
            << failed << Missing("CUpdProductVersion", "StringRepresentation")
            << QStringList{Warn("CUpdProductVersion", "Update")} << noValues;
        // UpdateName and FilePath are present, yet the first missing field reported is
        // UpdateDescription. The three optional fields Ancestry, Uuid and UpdateType are warned
        // about before it, in that order.
        QTest::newRow("update: Ancestry first, then the rows")
            << "CUpdate" << "<Update><UpdateName>n</UpdateName><FilePath>f</FilePath></Update>" << failed
            << Missing("CUpdate", "UpdateDescription")
            << QStringList{Warn("CUpdate", "Ancestry"), Warn("CUpdate", "Uuid"), Warn("CUpdate", "UpdateType")}
            << noValues;
        // Here the name itself is missing. The same three warnings come first, so the name is
        // checked only after those optional fields.
        QTest::newRow("update: no name") << "CUpdate" << "<Update><UpdateDescription>d</UpdateDescription></Update>"
                                         << failed << Missing("CUpdate", "UpdateName")
                                         << QStringList{Warn("CUpdate", "Ancestry"), Warn("CUpdate", "Uuid"),
                                                        Warn("CUpdate", "UpdateType")}
                                         << noValues;
        // An empty ancestry reads with result 0 and one warning for its Ancestor list.
        QTest::newRow("ancestry: empty") << "Ancestry" << "<Ancestry/>" << 0 << ""
                                         << QStringList{Warn("Ancestry", "Ancestor")} << noValues;
        // The missing UserSettings child is only a warning; the read fails on AutoPacScript, the
        // first mandatory field that is absent.
        QTest::newRow("system settings: UserSettings first, then AutoPacScript")
            << "CDispInternetExplorerSettings"
            << "<SystemSettings><Enabled>1</Enabled><UseAutoSettings>1</UseAutoSettings>"
               "<UseAutoPacScript>0</UseAutoPacScript></SystemSettings>"
            << failed << Missing("CDispInternetExplorerSettings", "AutoPacScript")
            << QStringList{Warn("CDispInternetExplorerSettings", "UserSettings")} << noValues;
        // No warnings are expected: the read stops at the missing HttpProxyPort before any
        // optional row of this class is checked.
        QTest::newRow("user settings: mandatory rows before optional ones")
            << "CDispUserSettings"
            << "<UserSettings><Enabled>1</Enabled><HttpSslProxyName>s</HttpSslProxyName>"
               "<HttpSslProxyPort>1</HttpSslProxyPort><HttpProxyName>h</HttpProxyName></UserSettings>"
            << failed << Missing("CDispUserSettings", "HttpProxyPort") << none << noValues;
        // With nothing inside, the read succeeds, warns about both children and still reports Save
        // as true.
        QTest::newRow("cached data: nothing") << "CDispUserCachedData" << "<UserCachedData/>" << 0 << ""
                                              << QStringList{Warn("CDispUserCachedData", "UserCachedPasword"),
                                                             Warn("CDispUserCachedData", "Save")}
                                              << QVariantMap{{"Save", true}};
        // ProxyServerPort is optional and warned about, while ProxyServerUser is mandatory and
        // ends the read.
        QTest::newRow("cached password: port warning, then user")
            << "CDispUserCachedPasword"
            << "<UserCachedPasword><ProxyServerName>p</ProxyServerName><ProxyServerPassword>x</ProxyServerPassword>"
               "</UserCachedPasword>"
            << failed << Missing("CDispUserCachedPasword", "ProxyServerUser")
            << QStringList{Warn("CDispUserCachedPasword", "ProxyServerPort")} << noValues;
        // With the name missing, the read fails at once with no warning. ProxyServerName is
        // checked before the optional port.
        QTest::newRow("cached password: name fails at once")
            << "CDispUserCachedPasword" << "<UserCachedPasword><ProxyServerUser>u</ProxyServerUser></UserCachedPasword>"
            << failed << Missing("CDispUserCachedPasword", "ProxyServerName") << none << noValues;

        // The attribute form.
        const QString automaticRest = QStringLiteral(
            "<NotifyUser>1</NotifyUser><DownloadEnabled>0</DownloadEnabled><InstallEnabled>0</InstallEnabled>");
        // Attributes alone do not count: with no child element the read fails on UpdateEnabled,
        // although every value is given as an attribute.
        QTest::newRow("attributes only, no child element")
            << "CAutomaticUpdate"
            << "<AutomaticUpdate UpdateEnabled=\"1\" UpdatePeriod=\"1\" NotifyUser=\"1\" DownloadEnabled=\"0\" "
               "InstallEnabled=\"0\"/>"
            << failed << Missing("CAutomaticUpdate", "UpdateEnabled") << none << noValues;
        // One unknown child element is enough for the attributes to be read. The values checked
        // afterwards come only from the attributes.
        QTest::newRow("attributes with one child element")
            << "CAutomaticUpdate"
            << "<AutomaticUpdate UpdateEnabled=\"1\" UpdatePeriod=\"4\" NotifyUser=\"0\" DownloadEnabled=\"1\" "
               "InstallEnabled=\"1\"><Other/></AutomaticUpdate>"
            << 0 << "" << none << QVariantMap{{"UpdatePeriod", 4}, {"NotifyUser", false}, {"InstallEnabled", true}};
        // The attribute sets UpdatePeriod to 5, and the UpdatePeriod element that comes after
        // UpdateEnabled overwrites it with 7.
        QTest::newRow("later element overwrites attribute")
            << "CAutomaticUpdate"
            << "<AutomaticUpdate UpdatePeriod=\"5\"><UpdateEnabled>1</UpdateEnabled><UpdatePeriod>7</UpdatePeriod>" +
                   automaticRest + "</AutomaticUpdate>"
            << 0 << "" << none << QVariantMap{{"UpdatePeriod", 7}};
        // When the UpdatePeriod element is the first child, the attribute's 5 is what remains, not
        // the element's 7.
        QTest::newRow("attribute wins over the first child element")
            << "CAutomaticUpdate"
            << "<AutomaticUpdate UpdatePeriod=\"5\"><UpdatePeriod>7</UpdatePeriod><UpdateEnabled>1</UpdateEnabled>" +
                   automaticRest + "</AutomaticUpdate>"
            << 0 << "" << none << QVariantMap{{"UpdatePeriod", 5}};
        // An attribute on the first child is read as if it stood on the parent. UpdatePeriod gets
        // 9 from it, and no UpdatePeriod element is given at all.
        QTest::newRow("attribute of a child element")
            << "CAutomaticUpdate"
            << "<AutomaticUpdate><UpdateEnabled UpdatePeriod=\"9\">1</UpdateEnabled>" + automaticRest +
                   "</AutomaticUpdate>"
            << 0 << "" << none << QVariantMap{{"UpdatePeriod", 9}, {"UpdateEnabled", true}};
        // A lowercase uuid attribute on the update sets Uuid. The warning list therefore has no
        // Uuid entry, unlike the rows without it.
        QTest::newRow("uuid attribute of the update")
            << "CUpdate" << QStringLiteral("<Update uuid=\"{a}\">%1</Update>").arg(kUpdateFields) << 0 << ""
            << QStringList{Warn("CUpdate", "Ancestry"), Warn("CUpdate", "UpdateType"), Warn("CUpdate", "UpdatePromoUrl"),
                           Warn("CUpdate", "CheckSum"), Warn("CUpdate", "HotfixSN")}
            << QVariantMap{{"Uuid", "{a}"}};
        // The uuid attribute may also sit on the first child, here an empty Ancestry. That child
        // then reads as an empty ancestor list with its own warning.
        QTest::newRow("uuid attribute of the first child")
            << "CUpdate"
            << QStringLiteral("<Update><Ancestry uuid=\"{b}\"/>%1</Update>").arg(kUpdateFields) << 0
            << "" << QStringList{Warn("Ancestry", "Ancestor"), Warn("CUpdate", "UpdateType"),
                                 Warn("CUpdate", "UpdatePromoUrl"), Warn("CUpdate", "CheckSum"), Warn("CUpdate", "HotfixSN")}
            << QVariantMap{{"Uuid", "{b}"}, {"Ancestry.Ancestor", QStringList()}};
        // A capitalised Uuid attribute beside a Uuid element: the value the read keeps is the
        // element's {e}.
        QTest::newRow("Uuid attribute is lower case")
            << "CUpdate" << QStringLiteral("<Update Uuid=\"{u}\"><Uuid>{e}</Uuid>%1</Update>").arg(kUpdateFields) << 0
            << "" << QStringList{Warn("CUpdate", "Ancestry"), Warn("CUpdate", "UpdateType"), Warn("CUpdate", "UpdatePromoUrl"),
                                 Warn("CUpdate", "CheckSum"), Warn("CUpdate", "HotfixSN")}
            << QVariantMap{{"Uuid", "{e}"}};

        // Errors inside a nested element fail the whole document with its text.
        QTest::newRow("update without a name deep inside a description")
            << "CUpdates" << Description(QString::fromLatin1(kUpdateFields).remove("<UpdateName>n</UpdateName>")) << failed
            << Missing("CUpdate", "UpdateName") << none << noValues;
        // A failure deep inside the nested updates fails the whole configuration, and the
        // configuration's error text is the nested update's message.
        QTest::newRow("update without a file path inside a configuration")
            << "CUpdaterConfig"
            << QStringLiteral("<VorlundUpdaterConfig>%1%2</VorlundUpdaterConfig>")
                   .arg(kConfigFields, Description(QString::fromLatin1(kUpdateFields).remove("<FilePath>f</FilePath>")))
            << failed << Missing("CUpdate", "FilePath") << none << noValues;
        // An empty AutomaticUpdate child fails the configuration with the child's own first
        // missing field.
        QTest::newRow("wrong automatic update inside a configuration")
            << "CUpdaterConfig"
            << QStringLiteral("<VorlundUpdaterConfig><AutomaticUpdate/>%1</VorlundUpdaterConfig>").arg(kConfigFields)
            << failed << Missing("CAutomaticUpdate", "UpdateEnabled") << none << noValues;
        // Only the first AutomaticUpdate is read. The empty second one would fail on its own but
        // is kept as an unknown element, so the read succeeds and UpdatePeriod is 2 from the
        // first.
        QTest::newRow("second single child stays unknown")
            << "CUpdaterConfig"
            << QStringLiteral("<VorlundUpdaterConfig><AutomaticUpdate>%1</AutomaticUpdate><AutomaticUpdate/>%2"
                              "<VorlundUpdates/></VorlundUpdaterConfig>")
                   .arg("<UpdateEnabled>1</UpdateEnabled><UpdatePeriod>2</UpdatePeriod>" + automaticRest, kConfigFields)
            << 0 << "" << QStringList{Warn("CUpdates", "Product")} << QVariantMap{{"AutomaticUpdate.UpdatePeriod", 2}};

        // Numbers never fail a read.
        QTest::newRow("bad numbers read as 0")
            << "CUpdProductVersion"
            << "<Version><Major>abc</Major><Minor>-1</Minor><SubMinor>4294967296</SubMinor><SubSubMinor> 7 </SubSubMinor>"
               "<StringRepresentation/></Version>"
            << 0 << "" << QStringList{Warn("CUpdProductVersion", "Update")}
            << QVariantMap{{"Major", 0u}, {"Minor", 0u}, {"SubMinor", 0u}, {"SubSubMinor", 7u}, {"StringRepresentation", ""}};
        // Status 4294967297 is 2^32 + 1, so its low 32 bits give 1. UpdateType keeps -2, HotfixSN
        // "x" reads as 0, and Chargeable -3 is non-zero and so true. None of these is an error or
        // a warning.
        QTest::newRow("enumerations keep the low 32 bits")
            << "CUpdates"
            << Description(QString::fromLatin1(kUpdateFields).replace("<Status>0</Status>", "<Status>4294967297</Status>") +
                           "<UpdateType>-2</UpdateType><HotfixSN>x</HotfixSN><Chargeable>-3</Chargeable>")
            << 0 << "" << QStringList{Warn("CUpdate", "Ancestry"), Warn("CUpdate", "Uuid"), Warn("CUpdate", "UpdatePromoUrl"),
                                      Warn("CUpdate", "CheckSum")}
            << QVariantMap{{"Product[1].Version[2].Update[3].Status", 1},
                           {"Product[1].Version[2].Update[3].UpdateType", -2},
                           {"Product[1].Version[2].Update[3].HotfixSN", 0u},
                           {"Product[1].Version[2].Update[3].Chargeable", true}};
        // Enabled 2 reads as true, while "yes" is not an integer and reads as false. CDATA keeps
        // its '<' in the value. HttpsProxyPassword is expected to be empty: the x after the
        // comment is not part of the value read.
        QTest::newRow("booleans: any non-zero integer")
            << "CDispUserSettings"
            << "<UserSettings><Enabled>2</Enabled><HttpSslProxyName/><HttpSslProxyPort>1</HttpSslProxyPort>"
               "<HttpProxyName/><HttpProxyPort>2</HttpProxyPort><UseCommonSettings>yes</UseCommonSettings>"
               "<EnableHttpAuth>0</EnableHttpAuth><EnableHttpsAuth>1</EnableHttpsAuth><HttpsProxyUser/>"
               "<HttpProxyUser><![CDATA[cd<ata]]></HttpProxyUser><HttpsProxyPassword><!--c-->x</HttpsProxyPassword>"
               "<HttpProxyPassword/><Save>1</Save></UserSettings>"
            << 0 << "" << none
            << QVariantMap{{"Enabled", true}, {"UseCommonSettings", false}, {"EnableHttpsAuth", true},
                           {"HttpProxyUser", "cd<ata"}, {"HttpsProxyPassword", ""}};
        // A date with a T between date and time does not match the expected form. It gives an
        // invalid QDateTime with neither an error nor a DateTime warning.
        QTest::newRow("date-time that does not match")
            << "CUpdates"
            << Description(QString::fromLatin1(kUpdateFields).replace("2016-03-01 10:20:30", "2016-03-01T10:20:30"))
            << 0 << "" << QStringList{Warn("CUpdate", "Ancestry"), Warn("CUpdate", "Uuid"), Warn("CUpdate", "UpdateType"),
                                      Warn("CUpdate", "UpdatePromoUrl"), Warn("CUpdate", "CheckSum"),
                                      Warn("CUpdate", "HotfixSN")}
            << QVariantMap{{"Product[1].Version[2].Update[3].DateTime", QDateTime()}};

        // Ids and "dyn_lists".
        QTest::newRow("dyn_lists counters")
            << "CDispUserCachedData"
            << "<UserCachedData dyn_lists=\"Other 3  UserCachedPasword 7 x\" id=\"12\"><UserCachedPasword id=\"abc\">"
               "<ProxyServerName>p</ProxyServerName><ProxyServerUser>u</ProxyServerUser>"
               "<ProxyServerPassword/></UserCachedPasword></UserCachedData>"
            << 0 << "" << QStringList{Warn("CDispUserCachedPasword", "ProxyServerPort"), Warn("CDispUserCachedData", "Save")}
            << QVariantMap{{"itemId", 12},
                           {"UserCachedPasword.maxItemId", 7},
                           {"UserCachedPasword.listItemIds", QVariant::fromValue(QList<int>{0})}};
    }

    // Each row builds a fresh node of the named class, so no state carries over between rows. A
    // class name the factory does not know fails at the QVERIFY.
    void readRules()
    {
        QFETCH(QString, className);
        QFETCH(QString, xml);
        QFETCH(int, result);
        QFETCH(QString, errorText);
        QFETCH(QStringList, warnings);
        QFETCH(QVariantMap, values);

        std::unique_ptr<CBaseNode> node = MakeNode(className);
        QVERIFY(node);
        // fromString's return value and getLastResult must agree, and both must equal the row's
        // code.
        QCOMPARE(node->fromString(xml), result);
        QCOMPARE(node->getErrorText(), errorText);
        QCOMPARE(node->getWarnings(), warnings);
        QCOMPARE(node->getLastResult(), result);
        // Keys are property paths as getPropertyValue takes them: a plain name, a dotted child
        // path, or a list item addressed by its id in brackets.
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            QCOMPARE(node->getPropertyValue(it.key()), it.value());
    }

    // The parser's findings reach the optional outputs and the node.
    void parseErrorOutputs()
    {
        CUpdates updates;
        QString message;
        int line = -1;
        int column = -1;
        // The second argument false is the same flag unitingRead passes as true. The three
        // pointers receive the parser's message, line and column.
        QCOMPARE(updates.fromString(QStringLiteral("<VorlundUpdates>\n  <Product>\n</VorlundUpdates>"), false, &message,
                                    &line, &column),
                 RC_XML_PARSE_ERROR);
        QCOMPARE(message, QStringLiteral("tag mismatch"));
        QCOMPARE(line, 3);
        QCOMPARE(updates.getParseErrorMessage(), message);
        QCOMPARE(updates.getParseErrorLine(), line);
        QCOMPARE(updates.getParseErrorColumn(), column);
        // The error text combines message, line and column in the same form the readRules table
        // expects.
        QCOMPARE(updates.getErrorText(), QStringLiteral("Error: tag mismatch, line: 3, column: %1.\n").arg(column));

        CUpdaterConfig config;
        // A missing file fails with the parse error code, and the message quotes the path and the
        // system's error text.
        QCOMPARE(config.loadFromFile(m_dir.filePath(QStringLiteral("no-such-file.xml"))), RC_XML_PARSE_ERROR);
        QCOMPARE(config.getErrorText(), QStringLiteral("Error: cannot open XML file '%1', err='No such file or directory'!")
                                            .arg(m_dir.filePath(QStringLiteral("no-such-file.xml"))));
        // A null QFile pointer is caught with its own message, both for loading and for saving.
        QCOMPARE(config.loadFromFile(static_cast<QFile *>(nullptr)), RC_XML_PARSE_ERROR);
        QCOMPARE(config.getErrorText(), QStringLiteral("Error: loadFromFile - File pointer is NULL!"));
        QCOMPARE(config.saveToFile(static_cast<QFile *>(nullptr)), RC_FILE_WRITE_ERROR);
        QCOMPARE(config.getErrorText(), QStringLiteral("Error: saveToFile - File pointer is NULL!"));
        QCOMPARE(config.saveToFile(), RC_FILE_WRITE_ERROR); // nothing loaded or saved yet: no name
    }

    // Unknown elements keep their places; the dropped one is not counted.
    void unknownElementPositions()
    {
        // The element name built from these two literals is one the reader drops; it is not kept
        // as an unknown element and not written back.
        const QString dropped = QStringLiteral("Tor") + QStringLiteral("bayUuid");
        Ancestry ancestry;
        QCOMPARE(ancestry.fromString(QStringLiteral("<Ancestry><A/><Ancestor>1</Ancestor><%1/><B>b</B><Ancestor>2</Ancestor>"
                                                    "<C/><D/></Ancestry>")
                                         .arg(dropped)),
                 0);
        // A, B, C and D are the four unknown elements kept; the dropped one is not counted.
        QCOMPARE(ancestry.getUnknownElementCount(), 4);
        // Each unknown element comes back at its place among the Ancestor items, indented by 3
        // blanks. The writer adds dyn_lists naming the Ancestor list.
        QCOMPARE(ancestry.toString(false, true),
                 QStringLiteral("<Ancestry dyn_lists=\"Ancestor\">\n   <A/>\n   <Ancestor>1</Ancestor>\n   <B>b</B>\n"
                                "   <Ancestor>2</Ancestor>\n   <C/>\n   <D/>\n</Ancestry>\n"));
        // More unknown elements than the writer has places for: none is lost.
        QCOMPARE(ancestry.fromString(QStringLiteral("<Ancestry><Ancestor>1</Ancestor><Ancestor>2</Ancestor><Ancestor>3</Ancestor>"
                                                    "<X/></Ancestry>")),
                 0);
        // With only one ancestor left, the writer has fewer places than there are unknown elements
        // before it. X is still written, after the remaining ancestor.
        ancestry.setAncestor({QStringLiteral("only")});
        QCOMPARE(ancestry.toString(false, true),
                 QStringLiteral("<Ancestry dyn_lists=\"Ancestor\">\n   <Ancestor>only</Ancestor>\n   <X/>\n</Ancestry>\n"));
    }

    // A uniting read merges into what is there: a replaced item starts from its
    // old content, a list that "dyn_lists" does not name keeps its items.
    void unitingRead()
    {
        CDispUserCachedData cache;
        // The path is fixed at build time from the source tree, so the fixture is read from the
        // sources rather than from a copy.
        QCOMPARE(cache.loadFromFile(QStringLiteral(VLD_SOURCE_DIR "/tests/fixtures/model/usercacheddata.xml")), 0);
        // Syncing ids first gives the loaded items the ids that the uniting reads below address,
        // such as 7.
        cache.syncItemIds();
        // The item with id 7 replaces the old item with that id. Its ProxyServerPort, which the
        // new text does not give, stays 3128 from the old content. Because dyn_lists names the
        // list, the list afterwards holds only the items of this document.
        QCOMPARE(cache.fromString(QStringLiteral("<UserCachedData dyn_lists=\"UserCachedPasword 9\"><UserCachedPasword id=\"7\">"
                                                 "<ProxyServerName>n</ProxyServerName><ProxyServerUser>u</ProxyServerUser>"
                                                 "<ProxyServerPassword>p</ProxyServerPassword></UserCachedPasword>"
                                                 "</UserCachedData>"),
                                  true),
                 0);
        QCOMPARE(cache.getUserCachedPaswordList().size(), 1);
        QCOMPARE(cache.getPropertyValue(QStringLiteral("UserCachedPasword[7].ProxyServerPort")), QVariant(3128u));
        QCOMPARE(cache.getPropertyValue(QStringLiteral("UserCachedPasword[7].ProxyServerName")), QVariant("n"));

        // An empty dyn_lists names no list, so the item with id 20 is added and the earlier item 7
        // stays, giving ids 7 and 20.
        QCOMPARE(cache.fromString(QStringLiteral("<UserCachedData dyn_lists=\"\"><UserCachedPasword id=\"20\">"
                                                 "<ProxyServerName>m</ProxyServerName><ProxyServerUser>u</ProxyServerUser>"
                                                 "<ProxyServerPassword>p</ProxyServerPassword></UserCachedPasword>"
                                                 "</UserCachedData>"),
                                  true),
                 0);
        QCOMPARE(cache.getPropertyValue(QStringLiteral("UserCachedPasword.listItemIds")),
                 QVariant::fromValue(QList<int>{7, 20}));
    }

    // Our writer gives the bytes the DOM's own writer gives (one attribute per
    // element, where the DOM's order does not matter).
    void serializerMatchesDom()
    {
        // The source covers escapes in an attribute value, including tab, line feed and carriage
        // return. It also has a text with ]]>, mixed content, a comment, a processing instruction,
        // nested elements, a CDATA section split around ]]> and a text that is only a blank.
        const QString source = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--top-->\n<r a=\"q&quot;&lt;&amp;&#9;&#10;&#13;]]&gt;\">"
            "<e/><t>x &amp; &lt; ]]&gt; \" ' &#13;</t><m>a<b/>c<![CDATA[d]]>e</m><!-- c- --><?pi data?>"
            "<n><o><p k=\"v\">deep</p></o></n><cd><![CDATA[x]]]]><![CDATA[>y]]></cd><w> </w></r>");
        QDomDocument document;
        QVERIFY(document.setContent(source));
        // Compared at indents 3 and 0 against QDomDocument::toString, so any difference in
        // escaping or layout shows as a byte mismatch.
        QCOMPARE(VldXmlText::Serialize(document, 3), document.toString(3));
        QCOMPARE(VldXmlText::Serialize(document, 0), document.toString(0));
    }

    // A NUL in a value is logged with the raw text and written as a blank.
    void nulPatched()
    {
        CUpdProduct product;
        // A QChar(0) inside the name; a NUL is not allowed in XML text.
        product.setProductName(QStringLiteral("Vorlund") + QChar(0) + QStringLiteral("Home"));
        const QString text = product.toString();
        QVERIFY(!text.contains(QChar(0)));
        QVERIFY(text.contains(QStringLiteral("<ProductName>Vorlund Home</ProductName>")));
        const QByteArray log = ReadFile(QString::fromUtf8(LogCurrentPath()));
        QVERIFY(log.contains("WARNING: problem document was generated contains null symbols - will be patched"));
        // The log keeps the raw text with the NUL byte, while the written document has a blank in
        // its place.
        QVERIFY(log.contains(QByteArray("<ProductName>Vorlund") + '\0' + QByteArray("Home</ProductName>")));

        const QString path = m_dir.filePath(QStringLiteral("nul.xml"));
        // The patched text is what reaches the file, so the re-read name has a blank where the NUL
        // was.
        QCOMPARE(product.saveToFile(path), 0);
        CUpdProduct reread;
        QCOMPARE(reread.loadFromFile(path), 0);
        QCOMPARE(reread.getProductName(), QStringLiteral("Vorlund Home"));
    }

    // A saver killed at random moments never leaves a file that does not load.
    void atomicSaveSurvivesKill()
    {
        // A subdirectory of its own, so that only this test's files are there. The file name
        // starts with a dot.
        const QString path = m_dir.filePath(QStringLiteral("killed/.vorlund_updater.xml"));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        CUpdaterConfig initial;
        FillConfiguration(initial, kLargeUpdates);
        // A large configuration is saved before any child runs, so a file exists at every kill.
        // Its remind period is not set here, so only the child's saves give a non-zero period.
        QCOMPARE(initial.saveToFile(path), 0);

        int changed = 0;
        for (int round = 0; round < 30; ++round) {
            QProcess saver;
            saver.setProcessChannelMode(QProcess::ForwardedChannels);
            // Runs this same binary with --save-loop; main sends that to SaveLoop before the test
            // framework starts.
            saver.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--save-loop"), path});
            QVERIFY(saver.waitForStarted());
            // The wait is 20 to 319 ms, since bounded(300) returns 0 to 299. This spreads the kill
            // over different moments of a save.
            QTest::qSleep(20 + QRandomGenerator::global()->bounded(300));
            saver.kill(); // SIGKILL
            QVERIFY(saver.waitForFinished());
            // SaveLoop returns only when a save fails, so a normal exit here means a failed save
            // rather than a kill.
            QCOMPARE(saver.exitStatus(), QProcess::CrashExit);

            CUpdaterConfig loaded;
            // Every one of the 30 kills must leave a file that loads.
            QCOMPARE(loaded.loadFromFile(path), 0);
            const int updates =
                loaded.getVorlundUpdates()->getProductList().at(0)->getVersionList().at(0)->getUpdateList().size();
            // Exactly one variant's count: a file mixing parts of both would have another count or
            // not load.
            QVERIFY(updates == kLargeUpdates || updates == kSmallUpdates);
            if (loaded.getRemindPeriod() != 0)
                ++changed;
        }
        // If no child ever finished a save, every round would have read the initial file and
        // proved nothing about a kill during a save.
        QVERIFY2(changed > 0, "the saver never completed a save before it was killed");
    }

    // Faults of the volume: nothing is left half-written, no temporary file stays.
    void saveFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("throughTempFile");
        QTest::addColumn<int>("result");
        // A full volume maps to the out-of-space code, with and without a temporary file;
        // read-only and directory targets give the write error code.
        QTest::newRow("full volume, temporary file") << "full" << true << int(RC_NOT_ENOUGH_DISK_SPACE);
        QTest::newRow("full volume, in place") << "full" << false << int(RC_NOT_ENOUGH_DISK_SPACE);
        QTest::newRow("read-only volume, temporary file") << "readonly" << true << int(RC_FILE_WRITE_ERROR);
        QTest::newRow("read-only volume, in place") << "readonly" << false << int(RC_FILE_WRITE_ERROR);
        QTest::newRow("target is a directory") << "directory" << true << int(RC_FILE_WRITE_ERROR);
    }

    void saveFaults()
    {
        QFETCH(QString, fault);
        QFETCH(bool, throughTempFile);
        QFETCH(int, result);

        // One directory per row, named from the fault and the temporary-file flag, so rows never
        // share a mount point.
        const QString directory = m_dir.filePath(QStringLiteral("volume-%1-%2").arg(fault).arg(throughTempFile));
        std::unique_ptr<ScratchVolume> volume;
        if (fault != QLatin1String("directory")) {
            volume.reset(new ScratchVolume(directory));
            // The rows that need a tmpfs are skipped rather than failed where mounting is not
            // allowed.
            if (!volume->mounted())
                QSKIP("mounting a tmpfs is not permitted here");
        } else {
            // The directory case needs no volume: the target path itself is made a directory
            // below.
            QVERIFY(QDir().mkpath(directory));
        }
        const QString path = directory + QStringLiteral("/.vorlund_updater.xml");

        CUpdaterConfig config;
        config.setSaveThroughTempFile(throughTempFile);
        if (fault == QLatin1String("directory")) {
            // The target path becomes a non-empty directory, so no file can take its place.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/occupied")));
        } else {
            // This first save fits in the 64 KiB volume. It provides the bytes that must survive
            // the failing save.
            QCOMPARE(config.saveToFile(path), 0);
        }
        const QByteArray before = ReadFile(path);
        // The volume turns read-only only after the first save, so the file exists but cannot be
        // replaced.
        if (fault == QLatin1String("readonly"))
            QVERIFY(volume->makeReadOnly());

        config.setDownloadPath(QString(100 * 1024, QLatin1Char('x'))); // more than the volume holds
        // The failing save returns the row's code and also sets an error text.
        QCOMPARE(config.saveToFile(path), result);
        QVERIFY(!config.getErrorText().isEmpty());
        // The old bytes stay unchanged after the failed save.
        QCOMPARE(ReadFile(path), before);
        // No temporary file is left, whichever way the save ran.
        QCOMPARE(TempFilesIn(directory), QStringList());
        // On a full volume the old file must also still load, not just match byte for byte.
        if (fault == QLatin1String("full")) {
            CUpdaterConfig reread;
            QCOMPARE(reread.loadFromFile(path), 0);
        }
    }

    // The screen's limits on a table of documents, at and just over each
    // limit, through both inputs (bytes and text) where the text is UTF-8.
    void screenLimits_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("alsoAsText");
        QTest::addColumn<QString>("message"); // empty: passes
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");

        // The three limits come from VldXmlText, so the rows follow the limits wherever they are
        // set.
        const int perElement = VldXmlText::MaxElementAttributes;
        const int nodes = static_cast<int>(VldXmlText::MaxDocumentNodes);
        const int attributes = static_cast<int>(VldXmlText::MaxDocumentAttributes);
        const QString tooManyNodes = QStringLiteral("more than %1 elements, texts and comments").arg(nodes);

        // Exactly the limit of attributes on one element passes, through bytes and text alike.
        QTest::newRow("attributes on one element at the limit")
            << Document(Elements(1, perElement)) << true << "" << 0 << 0;
        // Example: with a limit of 256, the 257th attribute is a256. Its index plus 1 is the
        // column of its leading blank, so plus 2 is the column of the 'a' the screen reports.
        const QByteArray overOnOne = Document(Elements(1, perElement + 1));
        QTest::newRow("one attribute over on one element")
            << overOnOne << true << QStringLiteral("more than %1 attributes on one element").arg(perElement) << 1
            << overOnOne.indexOf(" a" + QByteArray::number(perElement) + "=") + 2;
        QTest::newRow("attribute given twice") << QByteArray("<r a=\"1\" b=\"2\"\n   a='3'/>") << true
                                               << "attribute 'a' redefined" << 2 << 4;
        // chopped(2) removes the closing "/>" so a17 can be given a second time after a0 to a39.
        // The column is that of the second a17's name.
        const QByteArray repeatedLate = Elements(1, 40).chopped(2) + " a17=\"\"/>";
        QTest::newRow("attribute given twice among many")
            << repeatedLate << true << "attribute 'a17' redefined" << 1 << repeatedLate.lastIndexOf(" a17=") + 2;
        // Attribute names are counted per element: the same name on two elements is not a repeat.
        QTest::newRow("one name on two elements") << Document("<a x=\"1\"/><b x=\"2\"/>") << true << "" << 0 << 0;

        // nodes - 1 empty elements plus the root make exactly nodes nodes and pass. Only the bytes
        // are screened for the node rows.
        QTest::newRow("elements at the limit") << Document(Elements(nodes - 1)) << false << "" << 0 << 0;
        // One more element makes nodes + 1 nodes. Each <e/> is 4 bytes after column 17, so the
        // last element starts at column 17 + 4 * (nodes - 1).
        QTest::newRow("one element over") << Document(Elements(nodes)) << false << tooManyNodes << 1
                                          << 17 + 4 * (nodes - 1);
        // Each element is followed by one text character t, 5 bytes a pair. The node found over
        // the limit is the final t, at column 17 + 5 * (nodes / 2) - 1.
        QTest::newRow("texts count") << Document(Elements(nodes / 2, 0, "t")) << false << tooManyNodes << 1
                                     << 17 + 5 * (nodes / 2) - 1;
        // Texts made only of blanks, carriage returns, line feeds and tabs are not counted, so
        // nodes - 1 elements with them still pass.
        QTest::newRow("white space between elements does not")
            << Document(Elements(nodes - 1, 0, " \r\n\t")) << false << "" << 0 << 0;
        // Each empty comment is 7 bytes, and nodes of them plus the root are one over. The last
        // comment's start gives the column.
        QTest::newRow("comments count") << Document(QByteArray("<!---->").repeated(nodes)) << false << tooManyNodes
                                        << 1 << 17 + 7 * (nodes - 1);
        // Processing instructions count like comments; each <?p?> is 5 bytes.
        QTest::newRow("processing instructions count")
            << Document(QByteArray("<?p?>").repeated(nodes)) << false << tooManyNodes << 1 << 17 + 5 * (nodes - 1);
        // Two attributes on each of attributes / 2 elements reach the document-wide attribute
        // limit exactly.
        QTest::newRow("attributes at the limit") << Document(Elements(attributes / 2, 2)) << false << "" << 0 << 0;
        // One more element with one attribute goes over. Plus 4 moves from the index of its '<' to
        // the column of the name b.
        const QByteArray overInDocument = Document(Elements(attributes / 2, 2) + "<e b=\"\"/>");
        QTest::newRow("one attribute over")
            << overInDocument << false << QStringLiteral("more than %1 attributes").arg(attributes) << 1
            << overInDocument.lastIndexOf("<e b=") + 4;

        // Markup-like text inside comments, CDATA, attribute values and instructions is neither
        // counted nor checked, so the repeated names and the DOCTYPEs in them do not fail.
        QTest::newRow("markup inside comments, CDATA, values and instructions")
            << Document("<!-- <!DOCTYPE x> <a b='1' b='2'> --><![CDATA[<!DOCTYPE y><c d='' d=''>]]>"
                        "<e f=\"<!DOCTYPE z>\" g='\"'/><?p <!DOCTYPE w>?>")
            << true << "" << 0 << 0;
        QTest::newRow("document type after a comment")
            << QByteArray("<!-- c -->\r\n<!DOCTYPE x [<!ENTITY e \"e\">]><x>&e;</x>") << true
            << "document type declarations are not accepted" << 2 << 1;
        // Each ä takes two bytes in UTF-8 but counts as one column, so the second ä is reported at
        // column 10, not 11.
        QTest::newRow("column counts characters, not bytes")
            << QByteArray("<r \xc3\xa4=\"1\" \xc3\xa4=\"2\"/>") << true
            << QStringLiteral("attribute '\u00e4' redefined") << 1 << 10;

        // Another encoding, by byte-order mark or declaration, is screened in
        // the characters the parser reads.
        const QString overInUtf16 = QString::fromLatin1(Document(Elements(1, perElement + 1)));
        // The expected column comes from the decoded characters. Neither the byte-order mark nor
        // the two bytes per character count toward it.
        QTest::newRow("UTF-16 with a byte-order mark")
            << QByteArray("\xff\xfe") +
                   QByteArray(reinterpret_cast<const char *>(overInUtf16.utf16()), overInUtf16.size() * 2)
            << false << QStringLiteral("more than %1 attributes on one element").arg(perElement) << 1
            << overInUtf16.indexOf(QStringLiteral(" a%1=").arg(perElement)) + 2;
        // The decoded form of the row's bytes; the expected column is taken from it, not from the
        // bytes.
        const QString utf7 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-7\"?><r a=\"\" a=\"\"/>");
        // Here the < and > of the element are in their encoded form. The screen reports the repeat
        // at the column it has in the decoded text.
        QTest::newRow("declared UTF-7")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-r a=\"\" a=\"\"/+AD4-") << false
            << "attribute 'a' redefined" << 1 << utf7.lastIndexOf(QStringLiteral(" a=")) + 2;
    }

    void screenLimits()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, alsoAsText);
        QFETCH(QString, message);
        QFETCH(int, line);
        QFETCH(int, column);

        // One UTF-8 decoding serves every text pass. Rows whose bytes are not UTF-8 set alsoAsText
        // to false and never use it.
        const QString text = QString::fromUtf8(input);
        for (const bool asText : {false, true}) {
            if (asText && !alsoAsText)
                continue;
            QString found;
            int foundLine = -1;
            int foundColumn = -1;
            // Screen takes either a text or a byte array, with the other pointer null. Both paths
            // must give the same verdict, message and position.
            const bool passed = asText ? VldXmlText::Screen(&text, nullptr, &found, &foundLine, &foundColumn)
                                       : VldXmlText::Screen(nullptr, &input, &found, &foundLine, &foundColumn);
            QCOMPARE(passed, message.isEmpty());
            QCOMPARE(found, message);
            // Line and column are checked only on a refusal; a document that passes leaves them
            // unchecked.
            if (!passed) {
                QCOMPARE(foundLine, line);
                QCOMPARE(foundColumn, column);
            }
        }
    }

    // A document that loading would refuse is not written: the old file
    // stays byte for byte, the error is in the model and in the log, and no
    // temporary file is left. Deeply nested unknown elements grow over the
    // size limit through the writer's indentation alone.
    void refusedSaveKeepsFile_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<bool>("throughTempFile");
        QTest::addColumn<QString>("reason");

        // Depth 250 stays under the 256-level nesting limit, so the document reads. Written with 3
        // blanks per level on both the opening and closing lines, one chain gains about 3 * 2 * (1
        // + ... + 250) = 188,250 blanks. 380 chains come to about 71.5 million bytes, over the
        // 67,108,864-byte limit.
        const QString nested = NestedConfiguration(380, 250);
        const QString sizeLimit = QStringLiteral("document larger than %1 bytes").arg(VldXmlText::MaxDocumentSize);
        QTest::newRow("indentation over the size limit") << nested << true << sizeLimit;
        QTest::newRow("indentation over the size limit, in place") << nested << false << sizeLimit;
        // Just under the limit as read; the fields the writer adds take it over.
        QTest::newRow("a long value and the defaults written beside it")
            << QStringLiteral("<VorlundUpdaterConfig>%1<Note>%2</Note></VorlundUpdaterConfig>")
                   .arg(kConfigFields, QString(VldXmlText::MaxDocumentSize - 256, QLatin1Char('n')))
            << true << sizeLimit;
    }

    void refusedSaveKeepsFile()
    {
        QFETCH(QString, document);
        QFETCH(bool, throughTempFile);
        QFETCH(QString, reason);

        // Each row saves into a directory named after its data tag, so that rows see no files of
        // other rows.
        const QString directory = m_dir.filePath(QStringLiteral("refused-%1").arg(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(directory));
        const QString path = directory + QStringLiteral("/.vorlund_updater.xml");
        // A small configuration with only the mandatory fields. It must still be there byte for
        // byte and still load after the refused save.
        const QByteArray before = "<VorlundUpdaterConfig>" + QByteArray(kConfigFields) + "</VorlundUpdaterConfig>\n";
        QVERIFY(WriteFile(path, before));

        CUpdaterConfig config;
        // The document is under the limit as read, so any refusal comes from what the writer
        // produces.
        QVERIFY(document.size() < VldXmlText::MaxDocumentSize);
        QCOMPARE(config.fromString(document), 0);
        config.setSaveThroughTempFile(throughTempFile);
        // The capture must exist before the save, so that the logged error can be checked below.
        LogCapture log;
        QCOMPARE(config.saveToFile(path), RC_FILE_WRITE_ERROR);
        // The error text starts with the path and the reason the screen would give. The rest of
        // the text, after the opening parenthesis, is not fixed here.
        QVERIFY2(config.getErrorText().startsWith(QStringLiteral("Error: XML file '%1' is not saved, loading the document "
                                                                 "would fail (%2")
                                                      .arg(path, reason)),
                 qPrintable(config.getErrorText()));
        QVERIFY(log.contains(config.getErrorText().toUtf8()));
        // The refused save neither touches the old file nor leaves a temporary file, and the old
        // file still loads.
        QCOMPARE(ReadFile(path), before);
        QCOMPARE(TempFilesIn(directory), QStringList());
        CUpdaterConfig reread;
        QCOMPARE(reread.loadFromFile(path), 0);
    }

    // Ids of a dynamic list at the end of the int range: fresh ones never
    // wrap to negative numbers (which read as "no id"), stay unique, and read
    // back as written; the list counter stops at INT_MAX.
    void itemIdsNearIntMax_data()
    {
        QTest::addColumn<QList<int>>("given");
        QTest::addColumn<QList<int>>("assigned");
        QTest::addColumn<int>("counter");

        // The product without an id (-1) gets 0 rather than INT_MAX + 1, which would wrap to a
        // negative number. The counter stays at INT_MAX.
        QTest::newRow("new item after INT_MAX") << QList<int>{INT_MAX, -1} << QList<int>{INT_MAX, 0} << INT_MAX;
        // A repeated INT_MAX counts as taken, so the second product gets a fresh id, 0.
        QTest::newRow("INT_MAX given twice") << QList<int>{INT_MAX, INT_MAX} << QList<int>{INT_MAX, 0} << INT_MAX;
        // Fresh ids skip ids held later in the list: the first fresh one passes over the later 0
        // and gets 1, the second passes over 2 and gets 3.
        QTest::newRow("fresh ids pass over ids held later in the list")
            << QList<int>{INT_MAX, -1, 0, 2, -1} << QList<int>{INT_MAX, 1, 0, 2, 3} << INT_MAX;
        // Above INT_MAX - 1 there is room for exactly one fresh id, INT_MAX. The next fresh one
        // starts again from the bottom at 0.
        QTest::newRow("INT_MAX is the last fresh id above")
            << QList<int>{INT_MAX - 1, -1, -1} << QList<int>{INT_MAX - 1, INT_MAX, 0} << INT_MAX;
        // Away from the end, a repeated 5 and a missing id get 6 and 7, the next numbers above the
        // highest. The counter is then one above the last, 8.
        QTest::newRow("below the end: above the highest")
            << QList<int>{5, 5, -1} << QList<int>{5, 6, 7} << 8;
    }

    void itemIdsNearIntMax()
    {
        QFETCH(QList<int>, given);
        QFETCH(QList<int>, assigned);
        QFETCH(int, counter);

        CUpdates updates;
        // Each id goes to its own product; -1 leaves the product with no id.
        for (int id : given) {
            auto *product = new CUpdProduct;
            product->setProductName(QStringLiteral("p%1").arg(id));
            product->setItemId(id);
            updates.addProduct(product);
        }
        // Written before syncItemIds, so the writer's own choice of ids is captured.
        const QString written = updates.toString(false, true);
        updates.syncItemIds();
        QCOMPARE(updates.getPropertyValue(QStringLiteral("Product.listItemIds")), QVariant::fromValue(assigned));
        QCOMPARE(updates.getPropertyValue(QStringLiteral("Product.maxItemId")), QVariant(counter));
        // Writing again after the sync gives the same text. The writer therefore assigns the same
        // ids as syncItemIds.
        QCOMPARE(updates.toString(false, true), written); // the writer assigns the same

        const QString path = m_dir.filePath(QStringLiteral("ids.xml"));
        // Saving and loading must keep both the assigned ids and the counter, including INT_MAX.
        QCOMPARE(updates.saveToFile(path), 0);
        CUpdates reread;
        QCOMPARE(reread.loadFromFile(path), 0);
        QCOMPARE(reread.getPropertyValue(QStringLiteral("Product.listItemIds")), QVariant::fromValue(assigned));
        QCOMPARE(reread.getPropertyValue(QStringLiteral("Product.maxItemId")), QVariant(counter));
    }

    // A file in another encoding than UTF-8 is decoded by the screen, which
    // hands the parser the text it screened: the same characters arrive.
    void otherEncodings_data()
    {
        QTest::addColumn<QByteArray>("input");

        // The é characters are outside ASCII, so each encoding below stores them differently.
        const QString document = QStringLiteral("<VorlundUpdates><Odd>\u00e9t\u00e9</Odd></VorlundUpdates>");
        // Writes the byte-order mark for the chosen order, then each UTF-16 unit as two bytes in
        // that order.
        const auto utf16 = [](const QString &text, bool bigEndian) {
            QByteArray bytes(bigEndian ? "\xfe\xff" : "\xff\xfe");
            for (const QChar c : text) {
                const char high = static_cast<char>(c.unicode() >> 8);
                const char low = static_cast<char>(c.unicode() & 0xff);
                bytes += bigEndian ? QByteArray(1, high) + low : QByteArray(1, low) + high;
            }
            return bytes;
        };
        QTest::newRow("UTF-8") << document.toUtf8();
        QTest::newRow("UTF-8 with a byte-order mark") << QByteArray("\xef\xbb\xbf") + document.toUtf8();
        QTest::newRow("UTF-16, little end first") << utf16(document, false);
        QTest::newRow("UTF-16, big end first") << utf16(document, true);
        // The declaration names ISO-8859-1, and toLatin1 stores each é as a single byte.
        QTest::newRow("declared ISO-8859-1")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>") + document.toLatin1();
    }

    void otherEncodings()
    {
        QFETCH(QByteArray, input);

        const QString path = m_dir.filePath(QStringLiteral("encoded.xml"));
        QVERIFY(WriteFile(path, input));
        CUpdates updates;
        // Each row overwrites the same file, since the rows run one after another.
        QCOMPARE(updates.loadFromFile(path), 0);
        const QString written = updates.toString();
        // The text written after the load must hold the same two é characters whatever the file's
        // encoding was.
        QVERIFY2(written.contains(QStringLiteral("<Odd>\u00e9t\u00e9</Odd>")), qPrintable(written));
    }

    // Input meant to hurt: refused or read, in bounded time and memory.
    void hostileInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("errorStart");

        // 100,000 levels inside the root, far over the 256-level limit. The error keeps the usual
        // line and column form.
        const QByteArray deep = QByteArray("<VorlundUpdates>") + QByteArray("<x>").repeated(100000) +
                                QByteArray("</x>").repeated(100000) + "</VorlundUpdates>";
        QTest::newRow("deep nesting") << deep << false << int(RC_XML_PARSE_ERROR)
                                      << "Error: elements nested deeper than 256 levels, line: 1, column: ";
        // 250 levels plus the root stay within the 256-level limit and read.
        const QByteArray nestedOk = QByteArray("<VorlundUpdates>") + QByteArray("<x>").repeated(250) +
                                    QByteArray("</x>").repeated(250) + "</VorlundUpdates>";
        QTest::newRow("nesting within the limit") << nestedOk << false << 0 << "";

        // Ten entities, each after the first made of ten references to the one before. l9 would
        // expand to 10^9 copies of l0; it is refused at the DOCTYPE before any expansion.
        QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lol\">";
        for (int i = 1; i < 10; ++i)
            laughs += QStringLiteral("<!ENTITY l%1 \"%2\">").arg(i).arg(QStringLiteral("&l%1;").arg(i - 1).repeated(10)).toUtf8();
        laughs += "]><VorlundUpdates><Product>&l9;</Product></VorlundUpdates>";
        QTest::newRow("billion laughs") << laughs << false << int(RC_XML_PARSE_ERROR)
                                        << "Error: document type declarations are not accepted, line: 1, column: ";
        // One 4000-character entity used 20,000 times would grow to 80 million characters. Read
        // from a file, it too is refused at its DOCTYPE.
        const QByteArray quadratic = "<!DOCTYPE v [<!ENTITY e \"" + QByteArray(4000, 'a') + "\">]><VorlundUpdates>" +
                                     QByteArray("&e;").repeated(20000) + "</VorlundUpdates>";
        QTest::newRow("quadratic blow-up") << quadratic << true << int(RC_XML_PARSE_ERROR)
                                           << "Error: document type declarations are not accepted";
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE v [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><VorlundUpdates>&e;</VorlundUpdates>")
            << false << int(RC_XML_PARSE_ERROR) << "Error: document type declarations are not accepted";

        // A single 30 MiB text node is under the 64 MiB size limit and has no many-node cost, so
        // it reads and writes back.
        const QByteArray hugeText = "<VorlundUpdates><Note>" + QByteArray(30 * 1024 * 1024, 'n') + "</Note></VorlundUpdates>";
        QTest::newRow("huge text node") << hugeText << true << 0 << "";
        // Bytes that are not valid UTF-8 in a file do not fail the read.
        QTest::newRow("bytes that are not UTF-8")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><VorlundUpdates><Odd>\xff\xfe\xc3</Odd></VorlundUpdates>")
            << true << 0 << "";
        // The explicit length 47 keeps the NUL and everything after it in the byte array.
        const QByteArray withNul("<VorlundUpdates><Odd>a\0b</Odd></VorlundUpdates>", 47);
        QTest::newRow("NUL inside text, from a file") << withNul << true << 0 << "";
        // From a string, the read ends with an unexpected end at column 23, one past the 'a'
        // before the NUL. Nothing after the NUL is read.
        QTest::newRow("NUL inside text, from a string") << withNul << false << int(RC_XML_PARSE_ERROR)
                                                        << "Error: unexpected end of file, line: 1, column: 23.\n";
        // A file of only NUL bytes fails; only the error prefix is fixed.
        QTest::newRow("NUL bytes in a file") << QByteArray(1000, '\0') << true << int(RC_XML_PARSE_ERROR) << "Error: ";
        // 22 bytes plus 65 MiB of blanks go over the 64 MiB limit and are refused by size alone,
        // before the missing closing tags matter.
        QTest::newRow("larger than the limit")
            << QByteArray("<VorlundUpdates><Note>") + QByteArray(65 * 1024 * 1024, ' ') << false << int(RC_XML_PARSE_ERROR)
            << "Error: document larger than 67108864 bytes";

        // Cheap to write, dear to parse: refused before the DOM parser, with
        // the usual parse error form.
        QTest::newRow("100,000 attributes on one element")
            << Document(Elements(1, 100000)) << true << int(RC_XML_PARSE_ERROR)
            << "Error: more than 256 attributes on one element, line: 1, column: ";
        // 4 Mi empty elements are 16 MiB of input, well under the size limit, but over the
        // 4,000,000-node limit.
        QTest::newRow("16 MB of empty elements")
            << Document(Elements(4 * 1024 * 1024)) << true << int(RC_XML_PARSE_ERROR)
            << "Error: more than 4000000 elements, texts and comments, line: 1, column: ";
        // 200,000 elements with 10 attributes each stay under the per-element and node limits.
        // Their 2,000,000 attributes go over the document's 500,000.
        QTest::newRow("attributes across elements")
            << Document(Elements(200000, 10)) << true << int(RC_XML_PARSE_ERROR)
            << "Error: more than 500000 attributes, line: 1, column: ";
    }

    void hostileInput()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, fromFile);
        QFETCH(int, result);
        QFETCH(QString, errorStart);

        CUpdates updates;
        // fromFile chooses loadFromFile on a written copy or fromString on the UTF-8 decoding of
        // the bytes. The NUL rows show the two paths can disagree.
        if (fromFile) {
            const QString path = m_dir.filePath(QStringLiteral("hostile.xml"));
            QVERIFY(WriteFile(path, input));
            QCOMPARE(updates.loadFromFile(path), result);
        } else {
            QCOMPARE(updates.fromString(QString::fromUtf8(input)), result);
        }
        const QString errorText = updates.getErrorText();
        // Only the start of the message is fixed, since some columns depend on where the screen
        // stops. An empty prefix demands an empty error text.
        QVERIFY2(errorStart.isEmpty() ? errorText.isEmpty() : errorText.startsWith(errorStart), qPrintable(errorText.left(200)));
        // For inputs that read, the written text must read again and write back identically.
        if (result == 0) {
            // What was read writes out and reads back.
            CUpdates reread;
            QCOMPARE(reread.fromString(updates.toString()), 0);
            QCOMPARE(reread.toString(), updates.toString());
        }
    }

    // A file far over the limit is refused without being read whole.
    void hundredMegabyteFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("big.xml"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("<VorlundUpdates><Note>") > 0);
            // resize() extends the file to 100 MiB without writing the rest, so it costs little
            // disk space.
            QVERIFY(file.resize(100 * 1024 * 1024)); // sparse, the rest is NUL bytes
        }
        CUpdates updates;
        // The size check fails at once, before anything is parsed. That is why line and column are
        // both 0.
        QCOMPARE(updates.loadFromFile(path), RC_XML_PARSE_ERROR);
        QCOMPARE(updates.getErrorText(),
                 QStringLiteral("Error: document larger than 67108864 bytes, line: 0, column: 0.\n"));
        // The large file is removed at once rather than left until the temporary directory goes.
        QFile::remove(path);
    }
};

int main(int argc, char **argv)
{
    // The saver child needs no QCoreApplication or test objects, so it branches off before either
    // is built. It runs only with exactly two arguments after the program name.
    if (argc == 3 && qstrcmp(argv[1], "--save-loop") == 0)
        return SaveLoop(QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    // Every other run creates the application and hands control to the test runner with the
    // original arguments.
    TestXmlBase test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_xmlbase.moc"
