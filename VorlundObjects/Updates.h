#pragma once
// The updates description: products, their versions and the updates of each
// version. Each table lists the child elements in writing order; the reader
// checks occurrences of the child lists first, then of the fields.
#include "VorlundObjects/CBaseNode.h"

// "Ancestry": the build keys an update applies to.
#define VLD_ANCESTRY_TABLE(FIELD, CHILD) \
    FIELD(TextList, Ancestor, Optional, "", NoFlags)

class Ancestry : public CBaseNode
{
    VLD_MODEL_CLASS(Ancestry)
    VLD_ANCESTRY_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "Update": one installer or hotfix. FileSize is in KiB. The Uuid may also
// come as the attribute "uuid"; a missing one gets a fresh identifier.
#define VLD_CUPDATE_TABLE(FIELD, CHILD)                                    \
    FIELD(Text, Uuid, Optional, DefaultUpdateUuid, LowerCaseAttribute)     \
    FIELD(Enum, UpdateType, Optional, "0", NoFlags)                        \
    FIELD(TextList, UpdateName, Mandatory, "", NoFlags)                    \
    FIELD(TextList, UpdateDescription, Mandatory, "", NoFlags)             \
    FIELD(TextList, UpdatePromoUrl, Optional, "", NoFlags)                 \
    FIELD(Text, FilePath, Mandatory, "", NoFlags)                          \
    FIELD(UInt, FileSize, Mandatory, "0", NoFlags)                         \
    FIELD(Text, CheckSum, Optional, "", NoFlags)                           \
    FIELD(Enum, Status, Mandatory, "0", NoFlags)                           \
    FIELD(DateTime, DateTime, Mandatory, DefaultUpdateDateTime, NoFlags)   \
    FIELD(Bool, Chargeable, Mandatory, "0", NoFlags)                       \
    FIELD(Text, LocaleName, Mandatory, "", NoFlags)                        \
    FIELD(Text, DistributorName, Mandatory, "", NoFlags)                   \
    FIELD(Text, OsType, Mandatory, "", NoFlags)                            \
    CHILD(SingleChild, Ancestry, Ancestry, Optional)                       \
    FIELD(UInt, HotfixSN, Optional, "0", NoFlags)

class CUpdate : public CBaseNode
{
    VLD_MODEL_CLASS(CUpdate)
    VLD_CUPDATE_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "Version": identified by its four numbers.
#define VLD_CUPDPRODUCTVERSION_TABLE(FIELD, CHILD)             \
    FIELD(UInt, Major, Mandatory, "0", NoFlags)                \
    FIELD(UInt, Minor, Mandatory, "0", NoFlags)                \
    FIELD(UInt, SubMinor, Mandatory, "0", NoFlags)             \
    FIELD(UInt, SubSubMinor, Mandatory, "0", NoFlags)          \
    FIELD(Text, StringRepresentation, Mandatory, "", NoFlags)  \
    CHILD(DynamicList, CUpdate, Update, Optional)

class CUpdProductVersion : public CBaseNode
{
    VLD_MODEL_CLASS(CUpdProductVersion)
    VLD_CUPDPRODUCTVERSION_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "Product": named by its display name.
#define VLD_CUPDPRODUCT_TABLE(FIELD, CHILD)           \
    FIELD(Text, ProductName, Mandatory, "", NoFlags)  \
    FIELD(Bool, UpdateEnabled, Mandatory, "1", NoFlags) \
    CHILD(DynamicList, CUpdProductVersion, Version, Optional)

class CUpdProduct : public CBaseNode
{
    VLD_MODEL_CLASS(CUpdProduct)
    VLD_CUPDPRODUCT_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "VorlundUpdates": the root of a description, also embedded in the updater
// configuration.
#define VLD_CUPDATES_TABLE(FIELD, CHILD) \
    CHILD(DynamicList, CUpdProduct, Product, Optional)

class CUpdates : public CBaseNode
{
    VLD_MODEL_CLASS(CUpdates)
    VLD_CUPDATES_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};
