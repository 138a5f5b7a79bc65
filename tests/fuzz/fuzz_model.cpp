// libFuzzer target: arbitrary text through the readers of outside input.
//
//  - fromString of every root model class. Whatever a model accepted, it
//    writes as well-formed XML that the same class parses again.
//  - The updater configuration as the controller handles it: loaded, a
//    product added, ids assigned (syncItemIds), written and loaded again.
//    The ids of every dynamic list are then unique and not negative, and the
//    written document, unless the save would refuse it, loads with the same
//    ids.
//  - The proxy settings of the environment (auto_proxy, http_proxy, ...)
//    turned into system settings, and proxy lists as the settings and PAC
//    scripts give them. Whatever settings were found write and read back.
//
// Besides these invariants, the sanitizers' findings.
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "VorlundObjects/ProxySettings.h"
#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"
#include "VorlundObjects/XmlText.h"
#include "network/proxy/ProxyList.h"
#include "network/proxy/SystemProxySettings.h"
#include "platform/Minisign.h"

namespace {

[[noreturn]] void Fail(const char *what, const QString &detail)
{
    fprintf(stderr, "%s\n%s\n", what, detail.toUtf8().constData());
    abort();
}

template <class Node>
void RoundTrip(const QString &text)
{
    Node node;
    if (node.fromString(text) != 0)
        return;
    const QString written = node.toString();
    Node reread;
    QString message;
    int line = 0;
    int column = 0;
    if (reread.fromString(written, false, &message, &line, &column) != 0 && !message.isEmpty())
        Fail("written document does not parse",
             QStringLiteral("%1 at %2:%3\n%4").arg(message).arg(line).arg(column).arg(written));
}

// The ids of every dynamic list below node, in tree order; fails when one is
// negative or repeats in its list.
void CollectIds(const CBaseNode &node, QVector<int> &ids, const QString &document)
{
    const VldModel::ClassInfo &info = node.classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        const VldModel::FieldInfo &field = info.fields[i];
        if (!field.children)
            continue;
        QSet<int> seen;
        const int count = field.children->count(&node);
        for (int n = 0; n < count; ++n) {
            const CBaseNode *child = field.children->at(&node, n);
            if (field.kind == VldModel::FieldKind::DynamicList) {
                const int id = child->getItemId();
                if (id < 0 || seen.contains(id))
                    Fail(id < 0 ? "negative item id" : "repeated item id",
                         QStringLiteral("%1 id %2\n%3").arg(QLatin1String(field.tag)).arg(id).arg(document));
                seen.insert(id);
                ids.append(id);
            }
            CollectIds(*child, ids, document);
        }
    }
}

// As the controller: load, add the product of the run, save, load again.
void Configuration(const QString &text)
{
    CUpdaterConfig config;
    if (config.fromString(text) != 0)
        return;
    if (CUpdates *products = config.getVorlundUpdates()) {
        auto *product = new CUpdProduct;
        product->setProductName(QStringLiteral("Vorlund Home"));
        products->addProduct(product);
    }
    config.syncItemIds();
    const QString written = config.toString();
    QVector<int> assigned;
    CollectIds(config, assigned, written);

    QString message;
    int line = 0;
    int column = 0;
    const QByteArray bytes = written.toUtf8();
    if (!VldXmlText::Screen(nullptr, &bytes, &message, &line, &column))
        return; // a save refuses it and keeps the old file
    CUpdaterConfig reread;
    if (reread.fromString(written, false, &message, &line, &column) != 0)
        Fail("saved configuration does not load", QStringLiteral("%1 at %2:%3 %4\n%5")
                                                      .arg(message)
                                                      .arg(line)
                                                      .arg(column)
                                                      .arg(reread.getErrorText(), written));
    QVector<int> reloaded;
    CollectIds(reread, reloaded, written);
    if (reloaded != assigned)
        Fail("ids changed through a save and a load", written);
}

// Up to six lines: the values of the variables below, in this order; a line
// "-" leaves its variable unset.
void ProxySettings(const QString &text)
{
    static const char *const kNames[] = {"auto_proxy", "http_proxy", "https_proxy",
                                         "all_proxy",  "HTTPS_PROXY", "ALL_PROXY"};
    const QStringList lines = text.split(QLatin1Char('\n'));
    QProcessEnvironment env;
    for (int i = 0; i < 6 && i < lines.size(); ++i) {
        if (lines.at(i) != QLatin1String("-"))
            env.insert(QLatin1String(kNames[i]), lines.at(i));
    }
    CDispInternetExplorerSettings settings;
    if (getSettingsFromIE(settings, env)) {
        const QString written = settings.toString();
        CDispInternetExplorerSettings reread;
        if (reread.fromString(written) != 0)
            Fail("proxy settings found in the environment do not read back",
                 reread.getErrorText() + QLatin1Char('\n') + written);
    }

    QString host;
    uint port = 0;
    ParseProxyList(text, host, port, QStringLiteral("http"));
    ParseProxyList(text, host, port, QStringLiteral("https"));
    ParseProxyList(PacAnswerToProxyList(text), host, port, QStringLiteral("http"));
}

} // namespace

// The signature and key parsers meet bytes from the network and from the
// keys folder. A signature is never valid without a key; what comes before
// the first comment line is taken as the signed data.
void Signatures(const QByteArray &bytes)
{
    Minisign::PublicKey key;
    if (Minisign::ParsePublicKey(bytes, &key) && (key.keyId.size() != 8 || key.key.size() != 32))
        abort();
    const QByteArray data = bytes.left(qMax(0, bytes.indexOf("untrusted comment:")));
    const Minisign::Verification verification = Minisign::Verify(data, bytes.mid(data.size()), {});
    if (verification.verdict == Minisign::Verdict::Valid)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
    RoundTrip<CUpdates>(text);
    Configuration(text);
    RoundTrip<CDispInternetExplorerSettings>(text);
    RoundTrip<CDispUserCachedData>(text);
    // Settings and lists are short; a long text only costs time there.
    if (size <= 4096)
        ProxySettings(text);
    if (size <= 16384)
        Signatures(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)));
    return 0;
}
