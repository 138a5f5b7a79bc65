// CBaseNode's construction, copying, defaults and default children. The rest
// of the generic model engine, each part a loop over the class table, lives in
// NodeReader.cpp, NodeWriter.cpp, NodeSave.cpp and NodePaths.cpp; the per-kind
// value conversions they share in NodeValues.cpp.
#include "VorlundObjects/CBaseNode.h"

#include "VorlundObjects/NodeValues.h"

using VldModel::ClassInfo;
using VldModel::FieldInfo;
using VldModel::FieldKind;
using namespace VldModel::NodeValues;

// ---- construction and copying -----------------------------------------------

CBaseNode::CBaseNode() = default;

CBaseNode::~CBaseNode() = default;

// The base members are copied by the assignment below; the table fields and child lists are not,
// so each model class's copy constructor follows this with copyFieldsFrom.
CBaseNode::CBaseNode(const CBaseNode &other)
{
    *this = other;
}

CBaseNode &CBaseNode::operator=(const CBaseNode &other)
{
    // Needed for self-assignment: the unknown elements are cleared before other's are copied back,
    // so with this == &other they would be lost.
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
    // Each unknown element is deep-imported into this node's new document under the same position,
    // so the copy shares no DOM nodes with other.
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

// Walks this class's table, which must also be other's table. Each child list is emptied, deleting
// its children, then refilled with clones of other's children in their order. Every scalar or
// text-list value is copied through CopyValue.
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

// ---- defaults and children ----------------------------------------------------

void CBaseNode::setDefaults(const QDomElement &element)
{
    const ClassInfo &info = classInfo();
    for (int i = 0; i < info.fieldCount; ++i) {
        const FieldInfo &field = info.fields[i];
        if (IsChildList(field))
            continue;
        // Only direct child elements count here: a field that element gives only as an attribute
        // keeps its current value.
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
            // Tops an empty single-child list up to one default child; a list that already holds
            // one is left alone.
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
    // Children are deleted first so that initializeNew builds fresh single children rather than
    // keeping the old ones; item id, patch stamps and error state stay as they are.
    clearChildren();
    initializeNew();
    m_unknownDocument = QDomDocument();
    m_mapUnknownElements.clear();
    m_mapDynListCounters.clear();
}
