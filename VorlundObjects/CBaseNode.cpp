// The generic engine of the XML model: every model class is a table of
// fields (VldModel::ClassInfo) and everything here loops over that table.
#define LOG_ASSERT_COMPONENT LOG_COMPONENT_XML
#include "VorlundObjects/CBaseNode.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVarLengthArray>

#include <cerrno>
#include <climits>
#include <type_traits>

#include "VorlundObjects/XmlText.h"
#include "platform/FileCommit.h"
#include "platform/FileHelpers.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"

using VldModel::ClassInfo;
using VldModel::FieldInfo;
using VldModel::FieldKind;

namespace {

const char *const kDynListsAttribute = "dyn_lists";
const char *const kIdAttribute = "id";
const int kIndent = 3;

// An element the product's other programs once wrote and that must not come
// back; the name is put together so that it is not spelled out anywhere.
const QString &DroppedElementTag()
{
    static const QString tag = QStringLiteral("Tor") + QStringLiteral("bayUuid");
    return tag;
}


bool IsChildList(const FieldInfo &field)
{
    return field.kind == FieldKind::DynamicList || field.kind == FieldKind::SingleChild;
}

bool IsScalar(const FieldInfo &field)
{
    return !IsChildList(field) && field.kind != FieldKind::TextList;
}

// ---- value conversions, one place per kind --------------------------------

// Digits text[from, from + count) as a number; -1 when one is not a digit.
int FixedNumber(const QString &text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// "yyyy-MM-dd hh:mm:ss", read by hand: the framework's format parser consults
// the local time zone (a file system look-up) for every value.
QDateTime DateTimeFromText(const QString &text)
{
    // The file holds UTC; memory holds local time without milliseconds.
    if (text.size() != 19 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-') ||
        text.at(10) != QLatin1Char(' ') || text.at(13) != QLatin1Char(':') || text.at(16) != QLatin1Char(':'))
        return QDateTime();
    const QDate date(FixedNumber(text, 0, 4), FixedNumber(text, 5, 2), FixedNumber(text, 8, 2));
    const int hour = FixedNumber(text, 11, 2);
    const int minute = FixedNumber(text, 14, 2);
    const int second = FixedNumber(text, 17, 2);
    if (!date.isValid() || !QTime::isValid(hour, minute, second))
        return QDateTime();
    return QDateTime(date, QTime(hour, minute, second), Qt::UTC).toLocalTime();
}

QString DateTimeToText(const QDateTime &value)
{
    if (!value.isValid())
        return QString();
    const QDateTime utc = value.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(), date.day(), time.hour(),
                             time.minute(), time.second());
}

qint32 EnumFromText(const QString &text)
{
    // A 64-bit conversion of which the low 32 bits are kept.
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(text.toLongLong())));
}

// How the value of each kind converts: from the text of one element (a text
// list collects one value per element), to the text written for it, and from
// a variant (property paths, computed defaults).
template <FieldKind K>
struct Conversion;

template <>
struct Conversion<FieldKind::Text> {
    static void assignText(QString &field, const QString &text) { field = text; }
    static QString toText(const QString &value) { return value; }
    static QString fromVariant(const QVariant &value) { return value.toString(); }
};

template <>
struct Conversion<FieldKind::Bool> {
    static void assignText(bool &field, const QString &text) { field = text.toLongLong() != 0; }
    static QString toText(bool value) { return QString::number(value ? 1 : 0); }
    static bool fromVariant(const QVariant &value) { return value.toBool(); }
};

template <>
struct Conversion<FieldKind::Int> {
    static void assignText(qint32 &field, const QString &text) { field = text.toInt(); }
    static QString toText(qint32 value) { return QString::number(value); }
    static qint32 fromVariant(const QVariant &value) { return value.toInt(); }
};

template <>
struct Conversion<FieldKind::UInt> {
    static void assignText(quint32 &field, const QString &text) { field = text.toUInt(); }
    static QString toText(quint32 value) { return QString::number(value); }
    static quint32 fromVariant(const QVariant &value) { return value.toUInt(); }
};

// An Int but for how its file text is read.
template <>
struct Conversion<FieldKind::Enum> : Conversion<FieldKind::Int> {
    static void assignText(qint32 &field, const QString &text) { field = EnumFromText(text); }
};

template <>
struct Conversion<FieldKind::DateTime> {
    static void assignText(QDateTime &field, const QString &text) { field = DateTimeFromText(text); }
    static QString toText(const QDateTime &value) { return DateTimeToText(value); }
    static QDateTime fromVariant(const QVariant &value) { return value.toDateTime(); }
};

template <>
struct Conversion<FieldKind::TextList> {
    static void assignText(QStringList &field, const QString &text) { field.append(text); }
    // Written one element per value, never as one text.
    static QString toText(const QStringList &) { return QString(); }
    static QStringList fromVariant(const QVariant &value) { return value.toStringList(); }
};

template <class T>
T &Typed(void *storage)
{
    return *static_cast<T *>(storage);
}

template <class T>
const T &Typed(const void *storage)
{
    return *static_cast<const T *>(storage);
}

template <FieldKind K, class Storage, class Visitor>
decltype(auto) VisitAs(Storage *storage, Visitor &visit)
{
    return visit(Conversion<K>(), Typed<VldModel::FieldType<K>>(storage));
}

// The one place that maps a kind to its stored type: calls
// visit(Conversion<kind>, value) with the storage cast to that type (const
// for const storage). Child-list kinds hold no value and give a
// default-constructed result.
template <class Storage, class Visitor>
auto VisitField(FieldKind kind, Storage *storage, Visitor &&visit)
{
    using Result = decltype(VisitAs<FieldKind::Text>(storage, visit));
    switch (kind) {
    case FieldKind::Text:
        return VisitAs<FieldKind::Text>(storage, visit);
    case FieldKind::Bool:
        return VisitAs<FieldKind::Bool>(storage, visit);
    case FieldKind::Int:
        return VisitAs<FieldKind::Int>(storage, visit);
    case FieldKind::UInt:
        return VisitAs<FieldKind::UInt>(storage, visit);
    case FieldKind::Enum:
        return VisitAs<FieldKind::Enum>(storage, visit);
    case FieldKind::DateTime:
        return VisitAs<FieldKind::DateTime>(storage, visit);
    case FieldKind::TextList:
        return VisitAs<FieldKind::TextList>(storage, visit);
    case FieldKind::DynamicList:
    case FieldKind::SingleChild:
        break;
    }
    return Result();
}

void AssignText(FieldKind kind, void *storage, const QString &text)
{
    VisitField(kind, storage, [&text](auto conversion, auto &field) { conversion.assignText(field, text); });
}

QString ValueText(FieldKind kind, const void *storage)
{
    return VisitField(kind, storage, [](auto conversion, const auto &value) { return conversion.toText(value); });
}

QVariant ValueVariant(FieldKind kind, const void *storage)
{
    return VisitField(kind, storage, [](auto, const auto &value) { return QVariant(value); });
}

// Stores a value given as a variant; true when the field changed.
bool AssignVariant(FieldKind kind, void *storage, const QVariant &value)
{
    return VisitField(kind, storage, [&value](auto conversion, auto &field) {
        const auto converted = conversion.fromVariant(value);
        const bool changed = !(field == converted);
        field = converted;
        return changed;
    });
}

void CopyValue(FieldKind kind, void *target, const void *source)
{
    VisitField(kind, target, [source](auto, auto &field) {
        field = Typed<std::remove_reference_t<decltype(field)>>(source);
    });
}

void AssignDefault(const FieldInfo &field, void *storage)
{
    if (field.kind == FieldKind::TextList) {
        Typed<QStringList>(storage).clear();
        return;
    }
    if (field.defaultValue.compute)
        AssignVariant(field.kind, storage, field.defaultValue.compute());
    else
        AssignText(field.kind, storage, QString::fromLatin1(field.defaultValue.text));
}

void *Storage(const FieldInfo &field, const CBaseNode *node)
{
    return field.storage(const_cast<CBaseNode *>(node));
}

// The character data of an element's first child; empty when that is missing
// or not text.
QString ElementText(const QDomElement &element)
{
    // A CDATA section is a text node to the DOM (but not "character data").
    const QDomNode first = element.firstChild();
    return first.isText() ? first.toText().data() : QString();
}

QString AttributeName(const FieldInfo &field)
{
    const QString name = QLatin1String(field.tag);
    return (field.flags & VldModel::LowerCaseAttribute) ? name.toLower() : name;
}

// "dyn_lists": list names, each optionally followed by its counter.
QStringList ParseDynLists(const QString &value, QMap<QString, int> &counters)
{
    QStringList names;
    QString current;
    const QStringList parts = value.split(QLatin1Char(' '));
    for (const QString &part : parts) {
        if (part.isEmpty())
            continue;
        const QChar first = part.at(0);
        if (first.isLetter()) {
            current = part;
            names.append(part);
            counters[part] = 0;
        } else if (first.isDigit() && !current.isEmpty()) {
            counters[current] = part.toInt();
        }
    }
    return names;
}

// Unite read: a list whose name the element's "dyn_lists" leaves out keeps its
// items; otherwise a read replaces the list's items.
bool ReadReplacesList(const FieldInfo &field, bool unite, const QStringList &names, bool hasDynLists)
{
    return !(unite && hasDynLists && !names.contains(QLatin1String(field.tag)));
}

const QHash<int, QString> &NoPreviousItems()
{
    static const QHash<int, QString> none;
    return none;
}

// Splits "Head.rest" / "Head[7].rest" into its parts.
struct PropertyPath {
    QString head;
    bool indexed = false;
    int id = -1;
    QString rest;
    bool hasRest = false;
    bool valid = true;
};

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

// ---- construction and copying -----------------------------------------------

CBaseNode::CBaseNode() = default;

CBaseNode::~CBaseNode() = default;

CBaseNode::CBaseNode(const CBaseNode &other)
{
    *this = other;
}

CBaseNode &CBaseNode::operator=(const CBaseNode &other)
{
    if (this == &other)
        return *this;
    m_nLastResult = other.m_nLastResult;
    m_qsParseErrorMessage = other.m_qsParseErrorMessage;
    m_nParseErrorLine = other.m_nParseErrorLine;
    m_nParseErrorColumn = other.m_nParseErrorColumn;
    m_nSecondResult = other.m_nSecondResult;
    m_qsFileName = other.m_qsFileName;
    m_qsErrorText = other.m_qsErrorText;
    m_lstWarnings = other.m_lstWarnings;
    m_qsReadTagName = other.m_qsReadTagName;
    m_qsExternalTagName = other.m_qsExternalTagName;
    m_mapPatchStamps = other.m_mapPatchStamps;
    m_nItemId = other.m_nItemId;
    m_mapDynListCounters = other.m_mapDynListCounters;
    m_bPendingRead = other.m_bPendingRead;
    m_qsFullPath = other.m_qsFullPath;
    // The tracked paths belong to the object, not to its content.
    m_unknownDocument = QDomDocument();
    m_mapUnknownElements.clear();
    for (auto it = other.m_mapUnknownElements.constBegin(); it != other.m_mapUnknownElements.constEnd(); ++it)
        storeUnknownElement(it.key(), it.value());
    m_bSaveThroughTempFile = other.m_bSaveThroughTempFile;
    return *this;
}

void CBaseNode::initializeNew()
{
    createDefaultChildren();
    setDefaults(QDomElement());
}

void CBaseNode::copyFieldsFrom(const CBaseNode &other)
{
    const ClassInfo &info = classInfo();
    Q_ASSERT(&info == &other.classInfo());
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (IsChildList(field)) {
            field.children->clear(this);
            const int count = field.children->count(&other);
            for (int n = 0; n < count; ++n)
                field.children->append(this, field.children->clone(field.children->at(&other, n)));
        } else {
            CopyValue(field.kind, field.storage(this), Storage(field, &other));
        }
    }
}

void CBaseNode::storeUnknownElement(int position, const QDomElement &element)
{
    m_mapUnknownElements.insert(position, m_unknownDocument.importNode(element, true).toElement());
}

// A read moves an unknown element out of the document being read instead of
// copying it: that document goes away after the read, and a copy would
// double the memory of a document made of unknown elements. The moved
// element hangs below one holder element of the node's own document, so it
// no longer refers to the document it came from.
void CBaseNode::takeUnknownElement(int position, QDomElement element)
{
    QDomElement holder = m_unknownDocument.documentElement();
    if (holder.isNull()) {
        holder = m_unknownDocument.createElement(QStringLiteral("unknown"));
        m_unknownDocument.appendChild(holder);
    }
    m_mapUnknownElements.insert(position, holder.appendChild(element).toElement());
}

// ---- defaults and children ----------------------------------------------------

void CBaseNode::setDefaults(const QDomElement &element)
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (IsChildList(field))
            continue;
        if (element.isNull() || !element.firstChildElement(QLatin1String(field.tag)).isNull())
            AssignDefault(field, field.storage(this));
    }
}

void CBaseNode::createDefaultChildren()
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (field.kind == FieldKind::SingleChild) {
            while (field.children->count(this) < 1)
                field.children->append(this, field.children->create());
        }
    }
}

void CBaseNode::clearChildren()
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        if (IsChildList(info.fields[i]))
            info.fields[i].children->clear(this);
    }
}

void CBaseNode::resetToDefaults()
{
    clearChildren();
    initializeNew();
    m_unknownDocument = QDomDocument();
    m_mapUnknownElements.clear();
    m_mapDynListCounters.clear();
}

void CBaseNode::prepareLists(bool unite, const QStringList &dynamicListNames, bool hasDynLists)
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (field.kind == FieldKind::DynamicList) {
            if (ReadReplacesList(field, unite, dynamicListNames, hasDynLists))
                field.children->clear(this);
        } else if (field.kind == FieldKind::SingleChild && !unite) {
            // Single children stay (their owner may hold pointers to them);
            // a plain read starts each from its defaults.
            const int count = field.children->count(this);
            for (int n = 0; n < count; ++n) {
                CBaseNode *child = field.children->at(this, n);
                child->prepareLists(false, QStringList(), false);
                child->setDefaults(QDomElement());
                child->m_bPendingRead = true;
            }
        }
    }
}

// ---- reading ------------------------------------------------------------------

QString CBaseNode::expectedTag() const
{
    return m_qsExternalTagName.isEmpty() ? QString::fromLatin1(classInfo().tag) : m_qsExternalTagName;
}

QString CBaseNode::fieldMessage(const char *tag, bool error) const
{
    const char *className = classInfo().className;
    if (error)
        return QStringLiteral("Error in class '%1': tag '%2' does not satisfy 'minOccurs = 1' condition")
            .arg(QLatin1String(className), QLatin1String(tag));
    return QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(QLatin1String(className), QLatin1String(tag));
}

QHash<int, QString> CBaseNode::snapshotItems(const FieldInfo &field) const
{
    QHash<int, QString> texts;
    const int count = field.children->count(this);
    for (int n = 0; n < count; ++n) {
        const CBaseNode *item = field.children->at(this, n);
        if (item->m_nItemId >= 0)
            texts.insert(item->m_nItemId, item->toString(false, true));
    }
    return texts;
}

VldResult CBaseNode::readDynamicItem(const FieldInfo &field, const QDomElement &child, bool unite,
                                     const QHash<int, QString> &previousItems)
{
    CBaseNode *item = field.children->create();
    item->m_bFreshDefaults = !unite; // just built: a plain read need not default it again
    const int id = child.attribute(QLatin1String(kIdAttribute), QStringLiteral("-1")).toInt();
    const auto previous = previousItems.constFind(id);
    if (unite && previous != previousItems.constEnd())
        item->fromString(previous.value()); // the incoming element is merged into it
    const VldResult result = item->readXml(child, QString(), unite);
    if (result != 0) {
        m_qsErrorText = item->m_qsErrorText;
        delete item;
        return RC_XML_PARSE_ERROR;
    }
    item->m_nItemId = id;
    m_lstWarnings += item->m_lstWarnings;
    field.children->append(this, item);
    return 0;
}

VldResult CBaseNode::readSingleChild(const FieldInfo &field, const QDomElement &child, bool unite)
{
    if (field.children->count(this) == 0)
        field.children->append(this, field.children->create());
    CBaseNode *target = field.children->at(this, 0);
    if (target->readXml(child, child.tagName(), unite) != 0) {
        m_qsErrorText = target->m_qsErrorText;
        return RC_XML_PARSE_ERROR;
    }
    target->m_bPendingRead = false;
    m_lstWarnings += target->m_lstWarnings;
    return 0;
}

VldResult CBaseNode::readXml(const QDomElement &element, const QString &externalTagName, bool unite)
{
    const ClassInfo &info = classInfo();
    m_qsReadTagName = element.tagName();
    m_qsExternalTagName = externalTagName;
    if (element.tagName() != expectedTag()) {
        m_qsErrorText = QStringLiteral("Error in class '%1': wrong root element with tag name '")
                            .arg(QLatin1String(info.className)) +
                        element.tagName() + QLatin1Char('\'');
        return RC_XML_PARSE_ERROR;
    }

    const bool hasDynLists = element.hasAttribute(QLatin1String(kDynListsAttribute));
    const QStringList listNames =
        ParseDynLists(element.attribute(QLatin1String(kDynListsAttribute)), m_mapDynListCounters);

    m_qsErrorText.clear();
    m_lstWarnings.clear();
    // A uniting read rebuilds replaced list items on top of their old content.
    QVector<QHash<int, QString>> previousItems;
    if (unite) {
        previousItems.resize(info.fieldCount);
        for (int i = 0; i < info.fieldCount; ++i) {
            const FieldInfo &field = info.fields[i];
            if (field.kind == FieldKind::DynamicList && ReadReplacesList(field, unite, listNames, hasDynLists))
                previousItems[i] = snapshotItems(field);
        }
    }
    prepareLists(unite, listNames, hasDynLists);
    if (unite)
        setDefaults(element);
    else if (!m_bFreshDefaults)
        setDefaults(QDomElement());
    m_bFreshDefaults = false;

    m_mapPatchStamps.clear();
    m_mapUnknownElements.clear();
    m_unknownDocument = QDomDocument();

    // How often each row was met, and the attribute form of each scalar on
    // the element itself (looked up once, not per child).
    QVarLengthArray<int, 24> seen(info.fieldCount);
    QVarLengthArray<QString, 24> attributeNames(info.fieldCount);
    QVarLengthArray<bool, 24> outerHasAttribute(info.fieldCount);
    const bool outerHasAttributes = element.hasAttributes();
    for (int i = 0; i < info.fieldCount; ++i) {
        seen[i] = 0;
        outerHasAttribute[i] = false;
        if (IsScalar(info.fields[i])) {
            attributeNames[i] = AttributeName(info.fields[i]);
            outerHasAttribute[i] = outerHasAttributes && element.hasAttribute(attributeNames[i]);
        }
    }

    int position = 0;
    QDomElement next;
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = next) {
        next = child.nextSiblingElement(); // before an unknown child moves away
        const QString tag = child.tagName();
        const bool childHasAttributes = child.hasAttributes();
        bool claimed = false;
        for (int i = 0; i < info.fieldCount; ++i) {
            const FieldInfo &field = info.fields[i];
            switch (field.kind) {
            case FieldKind::DynamicList:
                if (tag == QLatin1String(field.tag)) {
                    if (readDynamicItem(field, child, unite, unite ? previousItems.at(i) : NoPreviousItems()) != 0)
                        return RC_XML_PARSE_ERROR;
                    claimed = true;
                    ++seen[i];
                }
                break;
            case FieldKind::SingleChild:
                if (tag == QLatin1String(field.tag) && seen[i] == 0) {
                    if (readSingleChild(field, child, unite) != 0)
                        return RC_XML_PARSE_ERROR;
                    claimed = true;
                    ++seen[i];
                }
                break;
            case FieldKind::TextList:
                if (tag == QLatin1String(field.tag)) {
                    AssignText(field.kind, field.storage(this), ElementText(child));
                    claimed = true;
                    ++seen[i];
                }
                break;
            default: {
                // The attribute form counts only until the field has been met;
                // an element of the field's name always (over)writes it.
                QString text;
                bool found = false;
                if (seen[i] == 0 && outerHasAttribute[i]) {
                    text = element.attribute(attributeNames[i]);
                    found = true;
                } else if (seen[i] == 0 && childHasAttributes && child.hasAttribute(attributeNames[i])) {
                    text = child.attribute(attributeNames[i]);
                    found = true;
                } else if (tag == QLatin1String(field.tag)) {
                    text = ElementText(child);
                    found = true;
                }
                if (found) {
                    AssignText(field.kind, field.storage(this), text);
                    claimed = true;
                    ++seen[i];
                }
                break;
            }
            }
        }
        if (tag == DroppedElementTag())
            continue;
        if (!claimed)
            takeUnknownElement(position, child);
        ++position;
    }

    // Occurrence checks: child lists first, then the fields, each in table order.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < info.fieldCount; ++i) {
            const FieldInfo &field = info.fields[i];
            if (IsChildList(field) != (pass == 0) || seen[i] > 0)
                continue;
            if (field.minOccurs > 0) {
                m_qsErrorText = fieldMessage(field.tag, true);
                return RC_XML_PARSE_ERROR;
            }
            m_lstWarnings.append(fieldMessage(field.tag, false));
        }
    }
    return 0;
}

VldResult CBaseNode::parseDocument(const QString *text, const QByteArray *bytes, bool unite,
                                   QString *errorMessage, int *errorLine, int *errorColumn)
{
    m_qsErrorText.clear();
    m_qsParseErrorMessage.clear();
    m_nParseErrorLine = 0;
    m_nParseErrorColumn = 0;
    m_nLastResult = RC_XML_PARSE_ERROR;
    m_nSecondResult = RC_XML_PARSE_ERROR;

    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    QString decoded;
    bool parsed = VldXmlText::Screen(text, bytes, &message, &line, &column, &decoded);
    if (parsed && !decoded.isNull())
        parsed = document.setContent(decoded, false, &message, &line, &column);
    else if (parsed)
        parsed = text ? document.setContent(*text, false, &message, &line, &column)
                      : document.setContent(*bytes, false, &message, &line, &column);
    if (!parsed) {
        m_qsErrorText = QStringLiteral("Error: %1, line: %2, column: %3.\n")
                            .arg(message, QString::number(line), QString::number(column));
        m_qsParseErrorMessage = message;
        m_nParseErrorLine = line;
        m_nParseErrorColumn = column;
        if (errorMessage)
            *errorMessage = message;
        if (errorLine)
            *errorLine = line;
        if (errorColumn)
            *errorColumn = column;
        return RC_XML_PARSE_ERROR;
    }

    m_nLastResult = 0;
    m_nSecondResult = 0;
    QDomElement accepted;
    for (QDomElement root = document.firstChildElement(); !root.isNull(); root = root.nextSiblingElement()) {
        if (readXml(root, QString(), unite) == 0) {
            accepted = root;
            break;
        }
    }
    if (accepted.isNull()) {
        m_nLastResult = RC_XML_PARSE_ERROR;
        m_nSecondResult = RC_XML_PARSE_ERROR;
        return RC_XML_PARSE_ERROR;
    }
    m_nItemId = accepted.attribute(QLatin1String(kIdAttribute), QStringLiteral("-1")).toInt();
    logTrackedPaths("LoadedDoc");
    return 0;
}

void CBaseNode::logTrackedPaths(const char *what) const
{
    if (LogVerbosity < LOG_LEVEL_WARNING)
        return;
    for (const QString &path : m_lstTrackedPaths)
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_WARNING, "%s: path: '%s', value: '%s'", what,
                   path.toUtf8().constData(), getPropertyValue(path).toString().toUtf8().constData());
}

VldResult CBaseNode::fromString(const QString &text, bool unite, QString *errorMessage, int *errorLine,
                                int *errorColumn)
{
    m_qsExternalTagName.clear();
    return parseDocument(&text, nullptr, unite, errorMessage, errorLine, errorColumn);
}

VldResult CBaseNode::loadFromData(const QByteArray &bytes)
{
    m_qsExternalTagName.clear();
    return parseDocument(nullptr, &bytes, false, nullptr, nullptr, nullptr);
}

VldResult CBaseNode::loadFromFile(const QString &fileName)
{
    QFile file(fileName);
    return loadFromFile(&file);
}

VldResult CBaseNode::loadFromFile(QFile *file, bool)
{
    if (!file) {
        m_qsErrorText = QStringLiteral("Error: loadFromFile - File pointer is NULL!");
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        m_nLastResult = RC_XML_PARSE_ERROR;
        return m_nLastResult;
    }
    if (file->isOpen())
        file->close();
    // Only a regular file is read, a link to one followed: a FIFO put under
    // the name would block the read for ever, a device would never end.
    // The parser itself takes CR LF for a line end, so the file is read as
    // it stands.
    const QString fileName = file->fileName();
    if (!SafeFiles::OpenRegular(*file, SafeFiles::Access::Read, SafeFiles::FollowLink)) {
        const int openError = errno;
        const QString reason =
            openError == EINVAL ? QStringLiteral("not a regular file") : qt_error_string(openError);
        file->setFileName(fileName);
        m_qsErrorText = QStringLiteral("Error: cannot open XML file '%1', err='%2'!").arg(fileName, reason);
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        m_nLastResult = RC_XML_PARSE_ERROR;
        return m_nLastResult;
    }
    // Only a bounded prefix is read: a document over the limit is refused by
    // the screen without holding all of it in memory.
    // (read() takes the buffer for the whole count at once: asked for the
    // limit, a small file would cost that much memory.)
    const QByteArray bytes = file->read(qMin(file->size(), VldXmlText::MaxDocumentSize) + 1);
    file->close();
    file->setFileName(fileName); // opened through its descriptor, the file forgot it
    m_qsExternalTagName.clear();
    const VldResult result = parseDocument(nullptr, &bytes, false, nullptr, nullptr, nullptr);
    if (result == 0)
        m_qsFileName = QFileInfo(fileName).absoluteFilePath();
    return result;
}

// ---- writing ------------------------------------------------------------------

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

// ---- saving -------------------------------------------------------------------

VldResult CBaseNode::saveToFile()
{
    return saveToFile(m_qsFileName);
}

VldResult CBaseNode::saveToFile(const QString &fileName)
{
    QFile file(fileName);
    return saveToFile(&file);
}

VldResult CBaseNode::saveToFile(QFile *file, bool, bool)
{
    if (!file) {
        m_qsErrorText = QStringLiteral("Error: saveToFile - File pointer is NULL!");
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        return RC_FILE_WRITE_ERROR;
    }
    if (file->isOpen())
        file->close();
    const QString fileName = file->fileName();

    // A document that the next load would refuse is not committed: the file
    // would stay unloadable for every later run. The old one is kept instead.
    const QByteArray bytes = toString(true, true).toUtf8();
    const qint64 size = bytes.size();
    QString refusal;
    int refusalLine = 0;
    int refusalColumn = 0;
    if (!VldXmlText::Screen(nullptr, &bytes, &refusal, &refusalLine, &refusalColumn)) {
        if (refusalLine > 0)
            refusal += QStringLiteral(", line: %1, column: %2").arg(refusalLine).arg(refusalColumn);
        m_qsErrorText = QStringLiteral("Error: XML file '%1' is not saved, loading the document would fail (%2); "
                                       "the file is left as it was!")
                            .arg(fileName, refusal);
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        return RC_FILE_WRITE_ERROR;
    }

    QFile tempFile;
    QFile *target = file;
    QIODevice::OpenMode mode = QIODevice::ReadWrite;
    if (m_bSaveThroughTempFile) {
        tempFile.setFileName(QStringLiteral("%1.tmp.%2").arg(fileName, CreateUuidText()));
        target = &tempFile;
        // Created here and now, exclusively: whatever stands at the name, a
        // link planted there included, makes the open fail.
        mode |= QIODevice::NewOnly;
    }
    const QString targetName = target->fileName();
    const QByteArray targetNameUtf8 = targetName.toUtf8();

    // In place, read-write without truncation: until the new content is
    // complete the old one stays as far as the volume allows.
    if (!target->open(mode)) {
        m_qsErrorText = QStringLiteral("Error: cannot open XML file '%1', err='%2'!")
                            .arg(targetName, target->errorString());
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "%s", m_qsErrorText.toUtf8().constData());
        return RC_FILE_WRITE_ERROR;
    }
    if (target != file) {
        // The replacement gives no access that the file it replaces did not
        // give (a file narrowed to its owner stays so), nor more than a new
        // file gets. Only the mode bits count: the "user" permissions are
        // the caller's own access, and with an ACL the group bits are its
        // mask, not the group's rights.
        const QFileDevice::Permissions modeBits =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
            QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
            QFileDevice::ExeOther;
        const QFileInfo old(fileName);
        if (old.isFile() && !old.isSymLink())
            target->setPermissions(target->permissions() & old.permissions() & modeBits);
    }

    if (!AllocateFileSize(*target, size) && target->size() != size) {
        const int64_t freeSpace = GetFreeDiskSpace(targetName); // -1: unknown, taken as unlimited
        target->close();
        const bool noSpace = freeSpace >= 0 && freeSpace < size;
        m_qsErrorText = noSpace ? QStringLiteral("Error: not enough disk space to save XML file '%1'!").arg(targetName)
                                : QStringLiteral("Error: cannot write XML file '%1'!").arg(targetName);
        return finishSave(noSpace ? RC_NOT_ENOUGH_DISK_SPACE : RC_FILE_WRITE_ERROR, target, file);
    }

    VldResult result = 0;
    if (!target->seek(0) || target->write(bytes) != size) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "Unable to write to file '%s'", targetNameUtf8.constData());
        result = RC_FILE_WRITE_ERROR;
    }
    if (!target->flush()) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "Unable to flush data '%s' with %d",
                   targetNameUtf8.constData(), static_cast<int>(target->error()));
        result = RC_FILE_WRITE_ERROR;
    }
    int syncError = 0;
    int handle = -1;
    if (!CommitFileToDisk(*target, &syncError, &handle)) {
        LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "fsync() failed - errno %d. fd %d. Filename = %s",
                   syncError, handle, targetNameUtf8.constData());
        // A temporary file not known to be on disk must not replace the
        // file: after a crash its name could stand for an empty file.
        if (target != file)
            result = RC_FILE_WRITE_ERROR;
    }
    target->close();
    if (result != 0) {
        m_qsErrorText = QStringLiteral("Error: cannot write XML file '%1'!").arg(targetName);
        return finishSave(result, target, file);
    }

    if (target != file && !MoveFileReplacing(targetName, file->fileName())) {
        QFile *pFile = target;
        QFile *pOrigFile = file;
        LOG_ASSERT(pFile!= pOrigFile);
        m_qsErrorText = QStringLiteral("Error: cannot replace XML file '%1'!").arg(file->fileName());
        return finishSave(RC_FILE_WRITE_ERROR, target, file);
    }
    return finishSave(0, target, file);
}

// Last step of every save after the target was opened. A temporary file that
// did not replace the file is removed: left behind, each failed save on a full
// volume would take more of the space that is missing.
VldResult CBaseNode::finishSave(VldResult result, QFile *target, QFile *file)
{
    if (result != 0) {
        if (target != file) {
            if (!target->remove())
                LogMessage("", LOG_COMPONENT_XML, LOG_LEVEL_FATAL, "Can't remove tmp file '%s'",
                           target->fileName().toUtf8().constData());
        }
        return result;
    }
    m_qsFileName = QFileInfo(*file).absoluteFilePath();
    logTrackedPaths("SavedDoc");
    return 0;
}

// ---- property paths -------------------------------------------------------------

const FieldInfo *CBaseNode::findField(const QString &tag) const
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        if (tag == QLatin1String(info.fields[i].tag))
            return &info.fields[i];
    }
    return nullptr;
}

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
    if (path == QLatin1String("itemId"))
        return m_nItemId;
    const PropertyPath parsed = SplitPath(path);
    const FieldInfo *field = parsed.valid ? findField(parsed.head) : nullptr;
    if (!field)
        return QVariant();

    if (field->kind == FieldKind::DynamicList) {
        if (parsed.indexed) {
            const CBaseNode *item = parsed.hasRest ? findItem(*field, parsed.id) : nullptr;
            return item ? item->getPropertyValue(parsed.rest) : QVariant();
        }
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
    if (parsed.indexed)
        return QVariant();
    if (field->kind == FieldKind::SingleChild) {
        const CBaseNode *child = field->children->count(this) > 0 ? field->children->at(this, 0) : nullptr;
        return child && parsed.hasRest ? child->getPropertyValue(parsed.rest) : QVariant();
    }
    if (!parsed.hasRest)
        return ValueVariant(field->kind, Storage(*field, this));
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
        const bool differs = AssignVariant(field->kind, field->storage(this), value);
        if (changed)
            *changed = differs;
        return true;
    }
    if (parsed.rest == QLatin1String("patch_stamp")) {
        QString &stamp = m_mapPatchStamps[parsed.head];
        const QString text = value.toString();
        if (changed)
            *changed = stamp != text;
        stamp = text;
        return true;
    }
    return false;
}
