/*
 * Binds the five update-description models to their element names and field tables, and supplies
 * the computed defaults for an update's identifier and time.
 */
#include "VorlundObjects/Updates.h"

#include "VorlundObjects/ModelTable.h"
#include "platform/FileHelpers.h"

namespace {

// The default used when an update carries no Uuid, as element or attribute.
QVariant DefaultUpdateUuid()
{
    return CreateUuidText();
}

// Now, to the second: the file keeps no milliseconds.
QVariant DefaultUpdateDateTime()
{
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
}

} // namespace

VLD_MODEL_CLASS_IMPL(Ancestry, "Ancestry", VLD_ANCESTRY_TABLE)
VLD_MODEL_CLASS_IMPL(CUpdate, "Update", VLD_CUPDATE_TABLE)
VLD_MODEL_CLASS_IMPL(CUpdProductVersion, "Version", VLD_CUPDPRODUCTVERSION_TABLE)
VLD_MODEL_CLASS_IMPL(CUpdProduct, "Product", VLD_CUPDPRODUCT_TABLE)
VLD_MODEL_CLASS_IMPL(CUpdates, "VorlundUpdates", VLD_CUPDATES_TABLE)
