#pragma once
// Helpers shared by the model tests: a model object by class name, and the
// messages a read gives for an absent field.
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

#include "VorlundObjects/ProxySettings.h"
#include "VorlundObjects/UpdaterConfig.h"
#include "VorlundObjects/Updates.h"

// A new object of the named model class.
inline std::unique_ptr<CBaseNode> MakeNode(const QString &className)
{
    static const QMap<QString, std::function<CBaseNode *()>> factories = {
        {"CUpdates", [] { return new CUpdates; }},
        {"CUpdProduct", [] { return new CUpdProduct; }},
        {"CUpdProductVersion", [] { return new CUpdProductVersion; }},
        {"CUpdate", [] { return new CUpdate; }},
        {"Ancestry", [] { return new Ancestry; }},
        {"CUpdaterConfig", [] { return new CUpdaterConfig; }},
        {"CAutomaticUpdate", [] { return new CAutomaticUpdate; }},
        {"CDispInternetExplorerSettings", [] { return new CDispInternetExplorerSettings; }},
        {"CDispUserSettings", [] { return new CDispUserSettings; }},
        {"CDispUserCachedData", [] { return new CDispUserCachedData; }},
        {"CDispUserCachedPasword", [] { return new CDispUserCachedPasword; }},
    };
    return std::unique_ptr<CBaseNode>(factories.value(className)());
}

// The error of a read that misses a mandatory field.
inline QString Missing(const char *className, const char *tag)
{
    return QStringLiteral("Error in class '%1': tag '%2' does not satisfy 'minOccurs = 1' condition")
        .arg(QLatin1String(className), QLatin1String(tag));
}

// The warning of a read that misses an optional field.
inline QString Warn(const char *className, const char *tag)
{
    return QStringLiteral("Warning in class '%1': tag '%2' is absent").arg(QLatin1String(className), QLatin1String(tag));
}
