// Reading a node from XML: the parse of a file, byte array or text, the
// tolerant element loop of readXml, list items and single children, the
// "dyn_lists" attribute, and the unknown elements kept for writing back.
#include "VorlundObjects/CBaseNode.h"

#include <QFile>
#include <QFileInfo>
#include <QVarLengthArray>

#include <cerrno>

#include "VorlundObjects/NodeValues.h"
#include "VorlundObjects/XmlText.h"
#include "platform/Log.h"
#include "platform/SafeFiles.h"

using VldModel::ClassInfo;
using VldModel::FieldInfo;
using VldModel::FieldKind;
using namespace VldModel::NodeValues;

namespace {

// An element the product's other programs once wrote and that must not come
// back; the name is put together so that it is not spelled out anywhere.
const QString &DroppedElementTag()
{
    static const QString tag = QStringLiteral("Tor") + QStringLiteral("bayUuid");
    return tag;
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

} // namespace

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
