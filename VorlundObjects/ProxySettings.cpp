/*
 * Binds each of the four proxy models to its XML element name and to its field table from the
 * header.
 */
#include "VorlundObjects/ProxySettings.h"

#include "VorlundObjects/ModelTable.h"

// The element name need not match the class name: CDispInternetExplorerSettings is read and
// written as "SystemSettings".
VLD_MODEL_CLASS_IMPL(CDispUserSettings, "UserSettings", VLD_CDISPUSERSETTINGS_TABLE)
VLD_MODEL_CLASS_IMPL(CDispInternetExplorerSettings, "SystemSettings", VLD_CDISPINTERNETEXPLORERSETTINGS_TABLE)
VLD_MODEL_CLASS_IMPL(CDispUserCachedPasword, "UserCachedPasword", VLD_CDISPUSERCACHEDPASWORD_TABLE)
VLD_MODEL_CLASS_IMPL(CDispUserCachedData, "UserCachedData", VLD_CDISPUSERCACHEDDATA_TABLE)
