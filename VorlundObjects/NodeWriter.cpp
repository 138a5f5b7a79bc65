// Writing a node as XML: the element tree, the document and its text, and the
// ids that writing gives the items of dynamic lists.
#include "VorlundObjects/CBaseNode.h"

#include <QSet>

#include <climits>

#include "VorlundObjects/NodeValues.h"
#include "VorlundObjects/XmlText.h"
#include "platform/Log.h"

using VldModel::ClassInfo;
using VldModel::FieldInfo;
using VldModel::FieldKind;
using namespace VldModel::NodeValues;

namespace {

const int kIndent = 3;

// The ids that writing gives the items of a dynamic list, in list order:
// items without an id, or repeating an earlier id, get fresh ones above the
// highest id present. nextId receives the first id not handed out.
//
// Ids never wrap to negative numbers (a negative id reads as "none"): once
// INT_MAX is taken, fresh ids are the smallest ones that no item holds, and
// nextId stays at INT_MAX. Ids so stay unique in the list and read back as
// written.
QVector<int> AssignedItemIds(const FieldInfo &field, const CBaseNode *owner, int *nextId)
{
    const int count = field.children->count(owner);
    int highest = -1;
    QSet<int> taken; // every id an item holds, and those handed out below INT_MAX
    taken.reserve(count);
    for (int n = 0; n < count; ++n) {
        const int id = field.children->at(owner, n)->getItemId();
        highest = qMax(highest, id);
        if (id >= 0)
            taken.insert(id);
    }
    QVector<int> ids;
    ids.reserve(count);
    QSet<int> kept;
    kept.reserve(count);
    int fresh = highest; // the last id handed out above the highest present
    int low = 0;         // where the search for an unused id goes on
    for (int n = 0; n < count; ++n) {
        int id = field.children->at(owner, n)->getItemId();
        if (id < 0 || kept.contains(id)) {
            if (fresh < INT_MAX) {
                id = ++fresh;
            } else {
                while (taken.contains(low))
                    ++low;
                id = low;
                taken.insert(id);
            }
        }
        kept.insert(id);
        ids.append(id);
    }
    *nextId = fresh < INT_MAX ? fresh + 1 : INT_MAX;
    return ids;
}

} // namespace

QDomElement CBaseNode::getXml(QDomDocument &document, bool withoutId) const
{
    const ClassInfo &info = classInfo();
    QDomElement element = document.createElement(expectedTag());

    // Unknown elements go back where they were read: before the known member
    // that had their position. Whatever lies beyond the last member follows it.
    int position = 0;
    auto unknown = m_mapUnknownElements.constBegin();
    const auto noMore = m_mapUnknownElements.constEnd();
    auto placeUnknown = [&]() {
        while (unknown != noMore && unknown.key() == position) {
            element.appendChild(document.importNode(unknown.value(), true));
            ++unknown;
            ++position;
        }
        ++position;
    };
    auto appendValue = [&](const char *tag, const QString &text) {
        placeUnknown();
        QDomElement child = document.createElement(QLatin1String(tag));
        child.appendChild(document.createTextNode(text));
        element.appendChild(child);
    };

    QStringList dynLists;
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (field.flags & VldModel::NotWritten)
            continue;
        switch (field.kind) {
        case FieldKind::TextList: {
            const QStringList &values = Typed<QStringList>(Storage(field, this));
            for (const QString &value : values)
                appendValue(field.tag, value);
            dynLists.append(QLatin1String(field.tag));
            break;
        }
        case FieldKind::SingleChild: {
            const int count = field.children->count(this);
            for (int n = 0; n < count; ++n) {
                placeUnknown();
                element.appendChild(field.children->at(this, n)->getXml(document, withoutId));
            }
            break;
        }
        case FieldKind::DynamicList: {
            // The items themselves keep their ids; syncItemIds stores these.
            int nextId = 0;
            const QVector<int> ids = AssignedItemIds(field, this, &nextId);
            for (int n = 0; n < ids.size(); ++n) {
                placeUnknown();
                QDomElement itemElement = field.children->at(this, n)->getXml(document, withoutId);
                itemElement.setAttribute(QLatin1String(kIdAttribute), ids.at(n));
                element.appendChild(itemElement);
            }
            const int counter = qMax(m_mapDynListCounters.value(QLatin1String(field.tag), 0), nextId);
            dynLists.append(QLatin1String(field.tag));
            dynLists.append(QString::number(counter));
            break;
        }
        default:
            appendValue(field.tag, ValueText(field.kind, Storage(field, this)));
            break;
        }
    }
    placeUnknown();
    for (; unknown != noMore; ++unknown)
        element.appendChild(document.importNode(unknown.value(), true));

    element.setAttribute(QLatin1String(kDynListsAttribute), dynLists.join(QLatin1Char(' ')));
    return element;
}

QDomDocument CBaseNode::getXmlDocument(bool withHeader, bool withoutId) const
{
    QDomDocument document;
    if (withHeader)
        document.appendChild(document.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = getXml(document, withoutId);
    if (!withoutId)
        root.setAttribute(QLatin1String(kIdAttribute), m_nItemId);
    if (withHeader)
        root.setAttribute(QStringLiteral("schemaVersion"), QStringLiteral("1.0"));
    document.appendChild(root);
    return document;
}

QString CBaseNode::toString(bool withHeader, bool withoutId) const
{
    QString text = VldXmlText::Serialize(getXmlDocument(withHeader, withoutId), kIndent);
    if (text.contains(QChar(0))) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL,
                   "WARNING: problem document was generated contains null symbols - will be patched");
        const QByteArray raw = text.toUtf8();
        LogWriteRaw(raw.constData(), static_cast<size_t>(raw.size()));
        text.replace(QChar(0), QLatin1Char(' '));
    }
    return text;
}

void CBaseNode::syncItemIds()
{
    const ClassInfo &info = classInfo();
    const QString prefix = m_qsFullPath.isEmpty() ? QString() : m_qsFullPath + QLatin1Char('.');
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (!IsChildList(field))
            continue;
        const int count = field.children->count(this);
        if (field.kind == FieldKind::SingleChild) {
            for (int n = 0; n < count; ++n) {
                CBaseNode *child = field.children->at(this, n);
                child->m_qsFullPath = prefix + QLatin1String(field.tag);
                child->syncItemIds();
            }
            continue;
        }
        int nextId = 0;
        const QVector<int> ids = AssignedItemIds(field, this, &nextId);
        for (int n = 0; n < count; ++n) {
            CBaseNode *item = field.children->at(this, n);
            item->m_nItemId = ids.at(n);
            item->m_qsFullPath = prefix + QLatin1String(field.tag) + QStringLiteral("[%1]").arg(item->m_nItemId);
            item->syncItemIds();
        }
        int &counter = m_mapDynListCounters[QLatin1String(field.tag)];
        counter = qMax(counter, nextId);
    }
}
