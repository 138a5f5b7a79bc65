#pragma once
// Proxy settings models: the system (browser) proxy settings with the user's
// own settings inside, and the cache of proxy credentials entered before.
// Filled in memory by the proxy steps; their XML form is complete all the same.
#include "VorlundObjects/CBaseNode.h"

// "UserSettings": the user's own proxy settings.
#define VLD_CDISPUSERSETTINGS_TABLE(FIELD, CHILD)             \
    FIELD(Bool, Enabled, Mandatory, "0", NoFlags)             \
    FIELD(Text, HttpSslProxyName, Mandatory, "", NoFlags)     \
    FIELD(UInt, HttpSslProxyPort, Mandatory, "0", NoFlags)    \
    FIELD(Text, HttpProxyName, Mandatory, "", NoFlags)        \
    FIELD(UInt, HttpProxyPort, Mandatory, "0", NoFlags)       \
    FIELD(Bool, UseCommonSettings, Optional, "0", NoFlags)    \
    FIELD(Bool, EnableHttpAuth, Optional, "0", NoFlags)       \
    FIELD(Bool, EnableHttpsAuth, Optional, "0", NoFlags)      \
    FIELD(Text, HttpsProxyUser, Optional, "", NoFlags)        \
    FIELD(Text, HttpProxyUser, Optional, "", NoFlags)         \
    FIELD(Text, HttpsProxyPassword, Optional, "", NoFlags)    \
    FIELD(Text, HttpProxyPassword, Optional, "", NoFlags)     \
    FIELD(Bool, Save, Optional, "0", NoFlags)

class CDispUserSettings : public CBaseNode
{
    VLD_MODEL_CLASS(CDispUserSettings)
    VLD_CDISPUSERSETTINGS_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "SystemSettings": the system proxy configuration, with the address of its
// automatic configuration script.
#define VLD_CDISPINTERNETEXPLORERSETTINGS_TABLE(FIELD, CHILD)   \
    FIELD(Bool, Enabled, Mandatory, "0", NoFlags)               \
    FIELD(Bool, UseAutoSettings, Mandatory, "0", NoFlags)       \
    FIELD(Bool, UseAutoPacScript, Mandatory, "0", NoFlags)      \
    FIELD(Text, AutoPacScript, Mandatory, "", NoFlags)          \
    CHILD(SingleChild, CDispUserSettings, UserSettings, Optional)

class CDispInternetExplorerSettings : public CBaseNode
{
    VLD_MODEL_CLASS(CDispInternetExplorerSettings)
    VLD_CDISPINTERNETEXPLORERSETTINGS_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "UserCachedPasword": one cached credential for a proxy.
#define VLD_CDISPUSERCACHEDPASWORD_TABLE(FIELD, CHILD)          \
    FIELD(Text, ProxyServerName, Mandatory, "", NoFlags)        \
    FIELD(UInt, ProxyServerPort, Optional, "0", NoFlags)        \
    FIELD(Text, ProxyServerUser, Mandatory, "", NoFlags)        \
    FIELD(Text, ProxyServerPassword, Mandatory, "", NoFlags)

class CDispUserCachedPasword : public CBaseNode
{
    VLD_MODEL_CLASS(CDispUserCachedPasword)
    VLD_CDISPUSERCACHEDPASWORD_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};

// "UserCachedData": the credentials. Its "Save" switch is read and kept in
// memory but never written, so a written cache reads back with Save = true.
#define VLD_CDISPUSERCACHEDDATA_TABLE(FIELD, CHILD)                         \
    CHILD(DynamicList, CDispUserCachedPasword, UserCachedPasword, Optional) \
    FIELD(Bool, Save, Optional, "1", NotWritten)

class CDispUserCachedData : public CBaseNode
{
    VLD_MODEL_CLASS(CDispUserCachedData)
    VLD_CDISPUSERCACHEDDATA_TABLE(VLD_DECLARE_FIELD, VLD_DECLARE_CHILD)
};
