#pragma once
// What the parts of CBaseNode share beyond its class: the field values reached
// through their untyped storage, converted per kind (NodeValues.cpp), and the
// attribute names that reading and writing agree on. Internal to the model.
#include <QString>
#include <QVariant>

#include "VorlundObjects/CBaseNode.h"

namespace VldModel::NodeValues {

const char *const kDynListsAttribute = "dyn_lists";
const char *const kIdAttribute = "id";

inline bool IsChildList(const FieldInfo &field)
{
    return field.kind == FieldKind::DynamicList || field.kind == FieldKind::SingleChild;
}

inline bool IsScalar(const FieldInfo &field)
{
    return !IsChildList(field) && field.kind != FieldKind::TextList;
}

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

inline void *Storage(const FieldInfo &field, const CBaseNode *node)
{
    return field.storage(const_cast<CBaseNode *>(node));
}

// The value of one element's text (a text list appends it).
void AssignText(FieldKind kind, void *storage, const QString &text);
// The text written for a value; empty for a text list.
QString ValueText(FieldKind kind, const void *storage);
QVariant ValueVariant(FieldKind kind, const void *storage);
// Stores a value given as a variant; true when the field changed.
bool AssignVariant(FieldKind kind, void *storage, const QVariant &value);
void CopyValue(FieldKind kind, void *target, const void *source);
void AssignDefault(const FieldInfo &field, void *storage);

} // namespace VldModel::NodeValues
