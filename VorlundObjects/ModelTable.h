/*
 * Turns each row of a model class's table into a FieldInfo initializer and supplies the functions
 * those rows point at. A scalar row gets a fieldStorage instantiation returning its member's
 * address. A child row gets the static ops table of a ChildListAccess bound to its QList member.
 * VLD_MODEL_CLASS_IMPL gathers the rows into a function-local static array and ClassInfo, and
 * defines the constructors, assignment and destructor through the CBaseNode helpers.
 */
#pragma once
// Building the descriptor array and the special members of a model class
// from its table. Included by the model classes' .cpp files only.
#include "VorlundObjects/CBaseNode.h"

namespace VldModel {

// The overload is chosen by the table's default argument: a string literal gives a text default, a
// function name decays to a pointer and gives a computed one.
constexpr DefaultValue makeDefault(const char *text) { return {text, nullptr}; }
constexpr DefaultValue makeDefault(QVariant (*compute)()) { return {nullptr, compute}; }

// One instantiation per field; T comes from VLD_TYPE(kind), so a member whose type differs from
// the kind's storage type fails to compile rather than being reached through the wrong type.
template <class Owner, class T, T Owner::*Member>
void *fieldStorage(CBaseNode *node)
{
    return &(static_cast<Owner *>(node)->*Member);
}

template <class Owner, class Child, QList<Child *> Owner::*Member>
struct ChildListAccess {
    static QList<Child *> &list(const CBaseNode *owner)
    {
        // Casts const away so the const count and at entries of ChildListOps can share this
        // accessor with the mutating ones.
        return const_cast<Owner *>(static_cast<const Owner *>(owner))->*Member;
    }
    static int count(const CBaseNode *owner) { return list(owner).size(); }
    static CBaseNode *at(const CBaseNode *owner, int index) { return list(owner).at(index); }
    // The downcast is unchecked: the caller must pass a Child, as create and clone do.
    static void append(CBaseNode *owner, CBaseNode *child) { list(owner).append(static_cast<Child *>(child)); }
    static void clear(CBaseNode *owner)
    {
        QList<Child *> &items = list(owner);
        qDeleteAll(items);
        items.clear();
    }
    static CBaseNode *create() { return new Child(); }
    // Uses Child's copy constructor, which copies the base members and then the table fields with
    // their child lists.
    static CBaseNode *clone(const CBaseNode *child) { return new Child(*static_cast<const Child *>(child)); }
    static const ChildListOps ops;
};

template <class Owner, class Child, QList<Child *> Owner::*Member>
const ChildListOps ChildListAccess<Owner, Child, Member>::ops = {
    &ChildListAccess::count, &ChildListAccess::at,     &ChildListAccess::append,
    &ChildListAccess::clear, &ChildListAccess::create, &ChildListAccess::clone};

} // namespace VldModel

// Each row expands to one braced initializer with a trailing comma, so a whole table fills the
// array; the tag is stringized from Tag and the child-list pointer is null.
#define VLD_DESCRIBE_FIELD(kind, Tag, occurs, def, flags)                                          \
    {VldModel::FieldKind::kind, #Tag, VldModel::occurs, flags, VldModel::makeDefault(def),         \
     &VldModel::fieldStorage<Self, VLD_TYPE(kind), &Self::VLD_MEMBER(kind, Tag)>, nullptr},

// Child rows carry no flags, an empty default text and a null storage function; their ops are the
// static table of the matching ChildListAccess.
#define VLD_DESCRIBE_CHILD(kind, Class, Tag, occurs)                                               \
    {VldModel::FieldKind::kind, #Tag, VldModel::occurs, VldModel::NoFlags, VldModel::makeDefault(""), \
     nullptr, &VldModel::ChildListAccess<Self, Class, &Self::m_lst##Tag>::ops},

// Defines what VLD_MODEL_CLASS declares. A new node starts with its default
// children and default values; a copy is deep (children and unknown elements).
#define VLD_MODEL_CLASS_IMPL(Class, tagName, TABLE)                                                \
    const VldModel::ClassInfo &Class::staticClassInfo()                                            \
    {                                                                                              \
        using Self = Class;                                                                        \
        using namespace VldModel;                                                                  \
        static const FieldInfo fields[] = {TABLE(VLD_DESCRIBE_FIELD, VLD_DESCRIBE_CHILD)};         \
        static const ClassInfo info = {#Class, tagName, fields,                                    \
                                       static_cast<int>(sizeof(fields) / sizeof(fields[0]))};      \
        return info;                                                                               \
    }                                                                                              \
    Class::Class() { initializeNew(); }                                                            \
    Class::Class(const Class &other) : CBaseNode(other) { copyFieldsFrom(other); }                 \
    Class &Class::operator=(const Class &other)                                                    \
    {                                                                                              \
        if (this != &other) {                                                                      \
            CBaseNode::operator=(other);                                                           \
            copyFieldsFrom(other);                                                                 \
        }                                                                                          \
        return *this;                                                                              \
    }                                                                                              \
    Class::~Class() { clearChildren(); }
