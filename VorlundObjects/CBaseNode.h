#pragma once
// CBaseNode: the common base of the XML model classes.
//
// A model class stands for one XML element type. It is described once, by a
// table of its fields written as an X-macro in its header (one row per child
// element, in writing order). The same rows declare the members with their
// accessors (VLD_DECLARE_FIELD / VLD_DECLARE_CHILD below) and, in the class's
// .cpp, build the static array of field descriptors (ModelTable.h). Everything
// else - reading with its tolerant rules, defaults, occurrence checks, writing,
// unknown elements, dynamic-list ids, copying, property paths - is done by
// CBaseNode in one generic loop over that array.
//
// Ownership: a node owns the children in its child lists and deletes them.
// Nodes are not shared between threads.

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "platform/ResultCodes.h"

class QFile;
class CBaseNode;

namespace VldModel {

// What a row of a class table holds.
enum class FieldKind {
    Text,        // QString
    Bool,        // written 0/1, any non-zero integer reads as true
    Int,         // signed 32-bit
    UInt,        // unsigned 32-bit
    Enum,        // signed 32-bit, read through a 64-bit conversion (low 32 bits kept)
    DateTime,    // "yyyy-MM-dd hh:mm:ss" in UTC in the file, local time in memory
    TextList,    // repeated element, one text value each
    DynamicList, // owning list of child nodes whose items carry the "id" attribute
    SingleChild  // owning list of at most one child node
};

// The C++ type a scalar or text-list row is stored as. The declared members
// and the generic code that reaches them through untyped storage both take it
// from here, so the two cannot disagree.
template <FieldKind K>
struct FieldStorage;
#define VLD_FIELD_STORAGE(kind, T)                                                                 \
    template <>                                                                                    \
    struct FieldStorage<FieldKind::kind> {                                                         \
        using Type = T;                                                                            \
    };
VLD_FIELD_STORAGE(Text, QString)
VLD_FIELD_STORAGE(Bool, bool)
VLD_FIELD_STORAGE(Int, qint32)
VLD_FIELD_STORAGE(UInt, quint32)
VLD_FIELD_STORAGE(Enum, qint32)
VLD_FIELD_STORAGE(DateTime, QDateTime)
VLD_FIELD_STORAGE(TextList, QStringList)
#undef VLD_FIELD_STORAGE
template <FieldKind K>
using FieldType = typename FieldStorage<K>::Type;

constexpr int Optional = 0;  // minOccurs 0: absence is a warning
constexpr int Mandatory = 1; // minOccurs 1: absence fails the read

enum FieldFlags {
    NoFlags = 0,
    NotWritten = 1,        // read, defaulted and reachable by path, never written
    LowerCaseAttribute = 2 // the attribute form uses the tag in lower case ("uuid")
};

// Default of a row: a text in the field's file form, or a function computing
// the value when it is assigned (environment-dependent defaults).
struct DefaultValue {
    const char *text;
    QVariant (*compute)();
};

// Operations on one child list of a node, generated per list (ModelTable.h).
struct ChildListOps {
    int (*count)(const CBaseNode *owner);
    CBaseNode *(*at)(const CBaseNode *owner, int index);
    void (*append)(CBaseNode *owner, CBaseNode *child); // takes ownership
    void (*clear)(CBaseNode *owner);                    // deletes the children
    CBaseNode *(*create)();                             // a new default child
    CBaseNode *(*clone)(const CBaseNode *child);        // a deep copy of a child
};

struct FieldInfo {
    FieldKind kind;
    const char *tag;
    int minOccurs;
    int flags;
    DefaultValue defaultValue;
    void *(*storage)(CBaseNode *node); // scalar and text-list rows
    const ChildListOps *children;      // DynamicList and SingleChild rows
};

struct ClassInfo {
    const char *className;
    const char *tag;
    const FieldInfo *fields; // in writing order
    int fieldCount;
};

} // namespace VldModel

class CBaseNode
{
public:
    virtual ~CBaseNode();

    // Loading. 0 or RC_XML_PARSE_ERROR; the error text tells why. Only a
    // regular file is read (a link to one is followed), never a FIFO or device.
    virtual VldResult loadFromFile(const QString &fileName);
    virtual VldResult loadFromFile(QFile *file, bool unused = false);
    // The bytes of a document as a file holds them (its encoding declared in
    // it): for a document that was checked before it is parsed, so the
    // parser sees exactly the bytes that were checked.
    VldResult loadFromData(const QByteArray &bytes);
    VldResult fromString(const QString &text, bool unite = false, QString *errorMessage = nullptr,
                         int *errorLine = nullptr, int *errorColumn = nullptr);

    // Saving. 0, RC_FILE_WRITE_ERROR or RC_NOT_ENOUGH_DISK_SPACE. A document
    // that loading would refuse (VldXmlText::Screen: too large, too deep, too
    // many nodes or attributes) is not written: RC_FILE_WRITE_ERROR, the file
    // stays as it is.
    virtual VldResult saveToFile(); // to the stored file name
    virtual VldResult saveToFile(const QString &fileName);
    virtual VldResult saveToFile(QFile *file, bool unused1 = false, bool unused2 = false);

    // The document as text, indented by 3 blanks per level.
    QString toString(bool withHeader = true, bool withoutId = false) const;
    QDomDocument getXmlDocument(bool withHeader = true, bool withoutId = false) const;

    // Back to the constructed state: default children, default values.
    virtual void resetToDefaults();

    const QString &getErrorText() const { return m_qsErrorText; }
    const QStringList &getWarnings() const { return m_lstWarnings; }
    QString getFileName() const { return m_qsFileName; }
    VldResult getLastResult() const { return m_nLastResult; }
    QString getParseErrorMessage() const { return m_qsParseErrorMessage; }
    int getParseErrorLine() const { return m_nParseErrorLine; }
    int getParseErrorColumn() const { return m_nParseErrorColumn; }

    // On unless turned off: saveToFile writes "<name>.tmp.<uuid>" (created
    // anew, never through a link, giving no access the file it replaces did
    // not give), commits it to disk and renames it over the file, so that a
    // crash at any moment leaves the old or the new document, each loadable.
    // Off, the file is overwritten in place: it keeps its identity (owner,
    // ACL, hard links), but a crash during the write can tear it.
    void setSaveThroughTempFile(bool on) { m_bSaveThroughTempFile = on; }
    bool getSaveThroughTempFile() const { return m_bSaveThroughTempFile; }

    // Id as an item of a dynamic list; -1 when none was assigned.
    int getItemId() const { return m_nItemId; }
    void setItemId(int id) { m_nItemId = id; }

    // Property paths: "itemId", "<Tag>", "<Tag>.patch_stamp",
    // "<ItemTag>[<id>].<path>", "<ItemTag>.maxItemId", "<ItemTag>.listItemIds",
    // "<ChildTag>.<path>". An invalid variant / false for a path naming nothing.
    virtual QVariant getPropertyValue(const QString &path) const;
    virtual bool setPropertyValue(const QString &path, const QVariant &value, bool *changed = nullptr);

    // Property path of this node inside its root (set by syncItemIds).
    QString getFullPath() const { return m_qsFullPath; }
    void setFullPath(const QString &path) { m_qsFullPath = path; }
    // Paths whose values are logged after each load and save (verbosity >= 1).
    const QStringList &getTrackedPaths() const { return m_lstTrackedPaths; }
    void setTrackedPaths(const QStringList &paths) { m_lstTrackedPaths = paths; }

    // Set on a single child before its parent's plain read; cleared once its
    // element has been read.
    bool isPendingRead() const { return m_bPendingRead; }
    QString getReadTagName() const { return m_qsReadTagName; }
    QString getExternalTagName() const { return m_qsExternalTagName; }
    int getUnknownElementCount() const { return m_mapUnknownElements.size(); }

    // The generic model operations, driven by classInfo().
    virtual QDomElement getXml(QDomDocument &document, bool withoutId = false) const;
    // Reading takes the unknown elements below element out of its document
    // (they move into this node), so that document is not to be read again.
    virtual VldResult readXml(const QDomElement &element, const QString &externalTagName = QString(),
                              bool unite = false);
    // Stores the ids that writing would assign, recursively; raises counters.
    virtual void syncItemIds();
    // Null element: every field to its default; else only the fields whose
    // element the given element holds.
    virtual void setDefaults(const QDomElement &element = QDomElement());
    virtual void createDefaultChildren();
    virtual void clearChildren();
    virtual void prepareLists(bool unite, const QStringList &dynamicListNames, bool hasDynLists);

    virtual const VldModel::ClassInfo &classInfo() const = 0;

protected:
    CBaseNode();
    CBaseNode(const CBaseNode &other);
    CBaseNode &operator=(const CBaseNode &other);

    // Called by the constructors of the model classes.
    void initializeNew();
    void copyFieldsFrom(const CBaseNode &other);

private:
    VldResult parseDocument(const QString *text, const QByteArray *bytes, bool unite,
                            QString *errorMessage, int *errorLine, int *errorColumn);
    void logTrackedPaths(const char *what) const;
    QString expectedTag() const;
    QString fieldMessage(const char *tag, bool error) const;
    void storeUnknownElement(int position, const QDomElement &element);
    void takeUnknownElement(int position, QDomElement element);
    VldResult readDynamicItem(const VldModel::FieldInfo &field, const QDomElement &child, bool unite,
                              const QHash<int, QString> &previousItems);
    VldResult readSingleChild(const VldModel::FieldInfo &field, const QDomElement &child, bool unite);
    QHash<int, QString> snapshotItems(const VldModel::FieldInfo &field) const;
    CBaseNode *findItem(const VldModel::FieldInfo &field, int id) const;
    const VldModel::FieldInfo *findField(const QString &tag) const;
    VldResult finishSave(VldResult result, QFile *target, QFile *file);

    VldResult m_nLastResult = 0;
    QString m_qsParseErrorMessage;
    int m_nParseErrorLine = 0;
    int m_nParseErrorColumn = 0;
    VldResult m_nSecondResult = 0;
    QString m_qsFileName;
    QString m_qsErrorText;
    QStringList m_lstWarnings;
    QString m_qsReadTagName;
    QString m_qsExternalTagName;
    QMap<QString, QString> m_mapPatchStamps;
    int m_nItemId = -1;
    QMap<QString, int> m_mapDynListCounters;
    bool m_bPendingRead = false;
    QString m_qsFullPath;
    QStringList m_lstTrackedPaths;
    QDomDocument m_unknownDocument;
    QMap<int, QDomElement> m_mapUnknownElements;
    bool m_bSaveThroughTempFile = true;
    // Set only between building a list item and reading it (not copied).
    bool m_bFreshDefaults = false;
};

// ---------------------------------------------------------------------------
// Declaring a model class from its table.
//
// A table is a macro taking two callbacks:
//   FIELD(kind, Tag, occurs, default, flags)   scalar or list of text values
//   CHILD(kind, Class, Tag, occurs)            DynamicList or SingleChild
// with kind a VldModel::FieldKind name, occurs Optional or Mandatory, default
// a text in file form or the name of a function returning a QVariant.

#define VLD_CAT_(a, b) a##b
#define VLD_CAT(a, b) VLD_CAT_(a, b)

#define VLD_TYPE(kind) VldModel::FieldType<VldModel::FieldKind::kind>

#define VLD_PREFIX_Text m_qs
#define VLD_PREFIX_Bool m_b
#define VLD_PREFIX_Int m_n
#define VLD_PREFIX_UInt m_n
#define VLD_PREFIX_Enum m_n
#define VLD_PREFIX_DateTime m_dt
#define VLD_PREFIX_TextList m_lst

#define VLD_MEMBER(kind, Tag) VLD_CAT(VLD_PREFIX_##kind, Tag)

#define VLD_SCALAR_ACCESSORS(Type, Tag, member)                                                    \
public:                                                                                            \
    Type get##Tag() const { return member; }                                                       \
    void set##Tag(const Type &value) { member = value; }                                           \
                                                                                                   \
private:                                                                                           \
    Type member{};

#define VLD_ACCESSORS_Text VLD_SCALAR_ACCESSORS
#define VLD_ACCESSORS_Bool VLD_SCALAR_ACCESSORS
#define VLD_ACCESSORS_Int VLD_SCALAR_ACCESSORS
#define VLD_ACCESSORS_UInt VLD_SCALAR_ACCESSORS
#define VLD_ACCESSORS_Enum VLD_SCALAR_ACCESSORS
#define VLD_ACCESSORS_DateTime VLD_SCALAR_ACCESSORS
#define VLD_ACCESSORS_TextList(Type, Tag, member)                                                  \
public:                                                                                            \
    const QStringList &get##Tag() const { return member; }                                         \
    void set##Tag(const QStringList &values) { member = values; }                                  \
    void add##Tag(const QString &value) { member.append(value); }                                  \
                                                                                                   \
private:                                                                                           \
    QStringList member;

#define VLD_DECLARE_FIELD(kind, Tag, occurs, def, flags)                                           \
    VLD_ACCESSORS_##kind(VLD_TYPE(kind), Tag, VLD_MEMBER(kind, Tag))

#define VLD_CHILD_LIST_ACCESSORS(Class, Tag)                                                       \
public:                                                                                            \
    const QList<Class *> &get##Tag##List() const { return m_lst##Tag; }                            \
    QList<Class *> &get##Tag##List() { return m_lst##Tag; }                                        \
    void add##Tag(Class *item) { m_lst##Tag.append(item); }                                        \
    void clear##Tag##List()                                                                        \
    {                                                                                              \
        qDeleteAll(m_lst##Tag);                                                                    \
        m_lst##Tag.clear();                                                                        \
    }                                                                                              \
                                                                                                   \
private:                                                                                           \
    QList<Class *> m_lst##Tag;

#define VLD_CHILD_ACCESSORS_DynamicList(Class, Tag) VLD_CHILD_LIST_ACCESSORS(Class, Tag)
#define VLD_CHILD_ACCESSORS_SingleChild(Class, Tag)                                                \
public:                                                                                            \
    Class *get##Tag() const { return m_lst##Tag.isEmpty() ? nullptr : m_lst##Tag.first(); }        \
    VLD_CHILD_LIST_ACCESSORS(Class, Tag)

#define VLD_DECLARE_CHILD(kind, Class, Tag, occurs) VLD_CHILD_ACCESSORS_##kind(Class, Tag)

// Constructors, copy and the class descriptor of a model class.
#define VLD_MODEL_CLASS(Class)                                                                     \
public:                                                                                            \
    Class();                                                                                       \
    Class(const Class &other);                                                                     \
    Class &operator=(const Class &other);                                                          \
    ~Class() override;                                                                             \
    const VldModel::ClassInfo &classInfo() const override { return staticClassInfo(); }            \
    static const VldModel::ClassInfo &staticClassInfo();                                           \
                                                                                                   \
private:
