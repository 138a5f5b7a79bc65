// Update selection as values: the hotfix order and the localized texts.
// No controller and no event loop: models in, values out.
#include <QLocale>
#include <QtTest>

#include <memory>
#include <vector>

#include "VorlundObjects/Updates.h"
#include "updater/Selection.h"

namespace {

CUpdate *HotfixWithSerial(quint32 serial)
{
    auto *update = new CUpdate;
    update->setUuid(QStringLiteral("home.hotfix.%1").arg(serial));
    update->setHotfixSN(serial);
    return update;
}

} // namespace

class TestSelection : public QObject {
    Q_OBJECT

private slots:
    void orderByHotfixSN_data();
    void orderByHotfixSN();

    void pickLocalizedText_data();
    void pickLocalizedText();
    void pickLocalizedTextUsesDefaultLocale();
};

void TestSelection::orderByHotfixSN_data()
{
    QTest::addColumn<QList<quint32>>("serials");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QList<quint32>>("order");

    QTest::newRow("9 and 7 install as 7, 9") << QList<quint32>{9, 7} << false << QList<quint32>{7, 9};
    QTest::newRow("7 and 7 are refused") << QList<quint32>{7, 7} << true << QList<quint32>();
    QTest::newRow("a repeat among others is refused") << QList<quint32>{5, 3, 9, 3} << true << QList<quint32>();
    QTest::newRow("already ordered") << QList<quint32>{1, 2, 3} << false << QList<quint32>{1, 2, 3};
    QTest::newRow("largest serial number") << QList<quint32>{4294967295u, 1} << false
                                           << QList<quint32>{1, 4294967295u};
    QTest::newRow("empty queue") << QList<quint32>() << false << QList<quint32>();
}

void TestSelection::orderByHotfixSN()
{
    QFETCH(QList<quint32>, serials);
    QFETCH(bool, refused);
    QFETCH(QList<quint32>, order);

    std::vector<std::unique_ptr<CUpdate>> owned;
    QList<CUpdate *> queue;
    for (quint32 serial : serials) {
        owned.emplace_back(HotfixWithSerial(serial));
        queue.append(owned.back().get());
    }
    const std::optional<QList<CUpdate *>> ordered = OrderByHotfixSN(queue);
    QCOMPARE(!ordered, refused);
    if (!ordered)
        return;
    QList<quint32> got;
    for (const CUpdate *update : *ordered)
        got.append(update->getHotfixSN());
    QCOMPARE(got, order);
}

void TestSelection::pickLocalizedText_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    const QStringList deEn{QStringLiteral("de_DE#Titel"), QStringLiteral("en_US#Title")};
    QTest::newRow("empty list") << QStringList() << "de_DE" << "";
    QTest::newRow("single entry is taken unchanged") << QStringList{"de_DE#Titel"} << "fr_FR" << "de_DE#Titel";
    QTest::newRow("exact locale") << deEn << "de_DE" << "Titel";
    QTest::newRow("unknown locale falls back to en_US") << deEn << "fr_FR" << "Title";
    QTest::newRow("en_US asked") << deEn << "en_US" << "Title";
    QTest::newRow("no locale and no en_US") << QStringList{"de_DE#a", "fr_FR#b"} << "ru_RU" << "";
    QTest::newRow("locale is case-sensitive") << QStringList{"DE_de#a", "en_US#b"} << "de_DE" << "b";
    QTest::newRow("first matching entry wins") << QStringList{"en_US#one", "en_US#two"} << "en_US" << "one";
    QTest::newRow("every occurrence of the marker goes")
        << QStringList{"en_US#a en_US#b", "de_DE#c"} << "en_US" << "a b";
    QTest::newRow("entry without text") << QStringList{"en_US#", "de_DE#c"} << "en_US" << "";
}

void TestSelection::pickLocalizedText()
{
    QFETCH(QStringList, texts);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(PickLocalizedText(texts, locale), expected);
}

void TestSelection::pickLocalizedTextUsesDefaultLocale()
{
    const QLocale saved;
    const QStringList texts{QStringLiteral("de_DE#Titel"), QStringLiteral("en_US#Title")};
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    QCOMPARE(PickLocalizedText(texts, QString()), QStringLiteral("Titel"));
    QCOMPARE(LocalizedText(texts), QStringLiteral("Titel"));
    QLocale::setDefault(QLocale(QStringLiteral("it_IT")));
    QCOMPARE(LocalizedText(texts), QStringLiteral("Title"));
    QLocale::setDefault(saved);
}

QTEST_GUILESS_MAIN(TestSelection)
#include "test_selection.moc"
