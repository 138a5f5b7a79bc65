/*
 * Binds the automatic-update switches and the updater configuration to their element names and
 * field tables, and supplies the two computed defaults.
 */
#include "VorlundObjects/UpdaterConfig.h"

#include "VorlundObjects/ModelTable.h"
#include "platform/Environment.h"

namespace {

QVariant DefaultBuyLink()
{
    // The @LOCALE@ macro is filled from the current default locale.
    return ReplaceLocaleMacro(QStringLiteral("http://" VLD_VENDOR_WEB_HOST "/buy-vhdm12-@LOCALE@"), QLocale());
}

QVariant DefaultDownloadPath()
{
    return GetConfigDir();
}

} // namespace

VLD_MODEL_CLASS_IMPL(CAutomaticUpdate, "AutomaticUpdate", VLD_CAUTOMATICUPDATE_TABLE)
VLD_MODEL_CLASS_IMPL(CUpdaterConfig, "VorlundUpdaterConfig", VLD_CUPDATERCONFIG_TABLE)
