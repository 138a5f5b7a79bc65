#pragma once
// The updater configuration file (.vorlund_updater.xml): the updater's
// settings and, embedded, the updates it has selected with their state.
#include "VorlundObjects/CBaseNode.h"
#include "VorlundObjects/Updates.h"

// "AutomaticUpdate": switches kept for the product's other programs.
#define VLD_CAUTOMATICUPDATE_TABLE(FIELD, CHILD)         \
    FIELD(Bool, UpdateEnabled, Mandatory, "0", NoFlags)   \
    FIELD(Enum, UpdatePeriod, Mandatory, "1", NoFlags)    \
    FIELD(Bool, NotifyUser, Mandatory, "1", NoFlags)      \
    FIELD(Bool, DownloadEnabled, Mandatory, "0", NoFlags) \
    FIELD(Bool, InstallEnabled, Mandatory, "0", NoFlags)

class CAutomaticUpdate : public CBaseNode
{
    VLD_MODEL_CLASS(CAutomaticUpdate)
    VLD_CAUTOMATICUPDATE_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "VorlundUpdaterConfig". The defaults of BuyLink and DownloadPath follow the
// locale and configuration directory of the moment they are assigned.
#define VLD_CUPDATERCONFIG_TABLE(FIELD, CHILD)                                                     \
    CHILD(SingleChild, CAutomaticUpdate, AutomaticUpdate, Optional)                                \
    FIELD(Text, UpdateUrl, Mandatory, "http://" VLD_VENDOR_UPDATE_HOST "/home/v12/vorlund_updates.xml", NoFlags) \
    FIELD(UInt, RemindPeriod, Mandatory, "0", NoFlags)                                             \
    FIELD(Text, BuyLink, Mandatory, DefaultBuyLink, NoFlags)                                       \
    FIELD(Text, DownloadPath, Mandatory, DefaultDownloadPath, NoFlags)                             \
    CHILD(SingleChild, CUpdates, VorlundUpdates, Optional)

class CUpdaterConfig : public CBaseNode
{
    VLD_MODEL_CLASS(CUpdaterConfig)
    VLD_CUPDATERCONFIG_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};
