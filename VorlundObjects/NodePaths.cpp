// Property paths: reaching a field, a patch stamp, a list item or a single
// child of a node by a dotted path, and logging the tracked paths.
#include "VorlundObjects/CBaseNode.h"

#include "VorlundObjects/NodeValues.h"
#include "platform/Log.h"

using VldModel::ClassInfo;
using VldModel::FieldInfo;
using VldModel::FieldKind;
using namespace VldModel::NodeValues;

namespace {

// Splits "Head.rest" / "Head[7].rest" into its parts.
struct PropertyPath {
    QString head;
    bool indexed = false;
    // Item id taken from the brackets; -1 when the path has none.
    int id = -1;
    QString rest;
    bool hasRest = false;
    // False when the brackets or the text after them are malformed; callers then ignore the other
    // members.
    bool valid = true;
};

// Reads up to the first '.' or '[' and leaves any nested part in rest for the child to split.
// "Item[7].Name" gives head "Item", id 7, rest "Name"; "A.B[3].C" gives head "A" and rest
// "B[3].C"; "Item[x]", "Item[]", "Item[7" and "Item[7]x" are all invalid.
PropertyPath SplitPath(const QString &path)
{
    PropertyPath parsed;
    int end = 0;
    while (end < path.size() && path.at(end) != QLatin1Char('.') && path.at(end) != QLatin1Char('['))
        ++end;
    parsed.head = path.left(end);
    int next = end;
    if (next < path.size() && path.at(next) == QLatin1Char('[')) {
        const int close = path.indexOf(QLatin1Char(']'), next);
        bool ok = false;
        if (close > next)
            parsed.id = path.mid(next + 1, close - next - 1).toInt(&ok);
        if (!ok) {
            parsed.valid = false;
            return parsed;
        }
        parsed.indexed = true;
        next = close + 1;
    }
    if (next < path.size()) {
        if (path.at(next) != QLatin1Char('.')) {
            parsed.valid = false;
            return parsed;
        }
        parsed.hasRest = true;
        parsed.rest = path.mid(next + 1);
    }
    return parsed;
}

} // namespace

const FieldInfo *CBaseNode::findField(const QString &tag) const
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        if (tag == QLatin1String(info.fields[i].tag))
            return &info.fields[i];
    }
    return nullptr;
}

// Linear search in list order; the first item whose id matches wins.
CBaseNode *CBaseNode::findItem(const FieldInfo &field, int id) const
{
    const int count = field.children->count(this);
    for (int n = 0; n < count; ++n) {
        CBaseNode *item = field.children->at(this, n);
        if (item->m_nItemId == id)
            return item;
    }
    return nullptr;
}

QVariant CBaseNode::getPropertyValue(const QString &path) const
{
    // "itemId" is answered before the path is split, ahead of any field with that tag.
    if (path == QLatin1String("itemId"))
        return m_nItemId;
    const PropertyPath parsed = SplitPath(path);
    const FieldInfo *field = parsed.valid ? findField(parsed.head) : nullptr;
    if (!field)
        return QVariant();

    if (field->kind == FieldKind::DynamicList) {
        if (parsed.indexed) {
            // An indexed list path needs a rest: "Item[7]" alone gives an invalid variant.
            const CBaseNode *item = parsed.hasRest ? findItem(*field, parsed.id) : nullptr;
            return item ? item->getPropertyValue(parsed.rest) : QVariant();
        }
        // Without brackets only the two list queries are known; maxItemId falls back to 0 when no
        // counter is stored for this list.
        if (parsed.rest == QLatin1String("maxItemId"))
            return m_mapDynListCounters.value(parsed.head, 0);
        if (parsed.rest == QLatin1String("listItemIds")) {
            // Lets callers compare the value as a variant.
            static const bool comparable = QMetaType::registerEqualsComparator<QList<int>>();
            Q_UNUSED(comparable);
            QList<int> ids;
            const int count = field->children->count(this);
            for (int n = 0; n < count; ++n)
                ids.append(field->children->at(this, n)->m_nItemId);
            return QVariant::fromValue(ids);
        }
        return QVariant();
    }
    // Brackets on a single child or a scalar name nothing.
    if (parsed.indexed)
        return QVariant();
    if (field->kind == FieldKind::SingleChild) {
        const CBaseNode *child = field->children->count(this) > 0 ? field->children->at(this, 0) : nullptr;
        return child && parsed.hasRest ? child->getPropertyValue(parsed.rest) : QVariant();
    }
    if (!parsed.hasRest)
        return ValueVariant(field->kind, Storage(*field, this));
    // "Tag.patch_stamp" yields the stored stamp, or an empty string when none was stored.
    if (parsed.rest == QLatin1String("patch_stamp"))
        return m_mapPatchStamps.value(parsed.head);
    return QVariant();
}

bool CBaseNode::setPropertyValue(const QString &path, const QVariant &value, bool *changed)
{
    const PropertyPath parsed = SplitPath(path);
    const FieldInfo *field = parsed.valid ? findField(parsed.head) : nullptr;
    if (!field)
        return false; // "itemId" included: ids belong to the list

    if (field->kind == FieldKind::DynamicList) {
        // Only "Item[id].rest" reaches a list; list queries such as maxItemId cannot be set.
        CBaseNode *item = parsed.indexed && parsed.hasRest ? findItem(*field, parsed.id) : nullptr;
        return item && item->setPropertyValue(parsed.rest, value, changed);
    }
    if (parsed.indexed)
        return false;
    if (field->kind == FieldKind::SingleChild) {
        CBaseNode *child = field->children->count(this) > 0 ? field->children->at(this, 0) : nullptr;
        return child && parsed.hasRest && child->setPropertyValue(parsed.rest, value, changed);
    }
    if (!parsed.hasRest) {
        // Returns true even when the value is unchanged; changed, when given, tells whether it
        // differed.
        const bool differs = AssignVariant(field->kind, field->storage(this), value);
        if (changed)
            *changed = differs;
        return true;
    }
    if (parsed.rest == QLatin1String("patch_stamp")) {
        // operator[] creates an empty stamp for an unseen tag, so setting "" on it reports no
        // change but still adds the entry.
        QString &stamp = m_mapPatchStamps[parsed.head];
        const QString text = value.toString();
        if (changed)
            *changed = stamp != text;
        stamp = text;
        return true;
    }
    return false;
}

void CBaseNode::logTrackedPaths(const char *what) const
{
    // Each path is read through getPropertyValue; one naming nothing logs an empty value.
    if (LogVerbosity < LOG_LEVEL_WARNING)
        return;
    for (const QString &path : m_lstTrackedPaths)
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_WARNING, "%s: path: '%s', value: '%s'", what,
                   path.toUtf8().constData(), getPropertyValue(path).toString().toUtf8().constData());
}
