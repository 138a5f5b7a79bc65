/*
 * Answers a proxy's authentication challenge by filling a QAuthenticator. It first tries the
 * credentials cached per proxy host in the user settings, then the configured user name with a
 * password from the prompt function. On every call FindCached reads the whole cached array through
 * ReadCachedProxyPasswords and unprotects only the matching password. The try counter is the one
 * piece of state that changes across calls: it falls by one for each prompted password handed out.
 */
#include "network/engine/ProxyAuth.h"

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QSettings>

#include <utility>

#include "VorlundObjects/ProxySettings.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"

namespace Vorlund {

namespace {

// The settings keys under which cached proxy credentials are stored; they are read as spelled, so
// changing one stops existing entries from being found.
const char kCacheGroup[] = "User Preferences/Proxy";
const char kCacheArray[] = "Cashed Data";
const char kCacheServer[] = "Proxy Server Name";
const char kCacheUser[] = "Proxy User Name";
const char kCachePassword[] = "Proxy User Password";

const QChar kNoConsole(0xFFFF);

const char *YesNo(const QString &password)
{
    return password.isEmpty() ? "no" : "yes";
}

} // namespace

CProxyCredentials::CProxyCredentials(const QString &user, int tries, bool duringInstallation, PasswordPrompt prompt)
    : m_qsUser(user), m_nTries(tries), m_bDuringInstallation(duringInstallation), m_prompt(std::move(prompt))
{
}

bool CProxyCredentials::Answer(const QNetworkProxy &proxy, QAuthenticator *auth, int stateForLog)
{
    // The log line shows only whether a password is present (YesNo), never its text.
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nState = %d, Proxy auth : server(%s) port(%d) user(%s) pwd(%s)",
           stateForLog, proxy.hostName().toUtf8().constData(), static_cast<int>(proxy.port()),
           auth->user().toUtf8().constData(), YesNo(auth->password()));

    QString user, password;
    if (FindCached(proxy.hostName(), user, password)) {
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsUser = %s, qsPassword = %s", user.toUtf8().constData(),
               YesNo(password));
        // The same pair in the authenticator means the proxy refused it once.
        if (!user.isEmpty() && !(auth->user() == user && auth->password() == password)) {
            auth->setUser(user);
            auth->setPassword(password);
            return true;
        }
    }

    // Reached when there is no cache hit, when the cached user is empty, or when the cached pair
    // was already refused.
    user = m_qsUser;
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsUser = %s, try number = %d", user.toUtf8().constData(),
           m_nTries);

    QString typed;
    if (!user.isEmpty() && m_nTries > 0) {
        // A missing prompt function yields the same U+FFFF marker, so both cases are handled alike
        // by the comparison below.
        typed = m_prompt ? m_prompt() : QString(kNoConsole);
        // No terminal to ask: a made-up password would only burn the tries.
        if (typed == QString(kNoConsole))
            user.clear();
    }
    // Example: with 1 try, the first challenge prompts, hands out the password and leaves 0; a
    // later challenge whose cached pair was refused then returns false here.
    if (user.isEmpty() || m_nTries <= 0)
        return false;

    auth->setUser(user);
    auth->setPassword(typed);
    // Only prompted passwords spend a try; cached credentials cost none, and an empty typed
    // password is still sent and counted.
    --m_nTries;
    return true;
}

bool CProxyCredentials::FindCached(const QString &proxyHost, QString &user, QString &password) const
{
    if (m_bDuringInstallation)
        return false; // not while the product is being installed
    // A default QSettings, so it reads the store named by the application's organization and
    // application names.
    QSettings settings;
    CDispUserCachedData cached;
    ReadCachedProxyPasswords(settings, cached);
    // The first entry for the host wins; later entries with the same server name are never
    // reached.
    for (const CDispUserCachedPasword *entry : cached.getUserCachedPaswordList()) {
        if (entry->getProxyServerName() == proxyHost) { // exact, case-sensitive
            user = entry->getProxyServerUser();
            // The password is kept protected in the store and unprotected only for the entry that
            // matched.
            password = UnprotectPassword(entry->getProxyServerPassword());
            return true;
        }
    }
    return false;
}

void CProxyCredentials::ReadCachedProxyPasswords(QSettings &settings, CDispUserCachedData &cachedData)
{
    settings.beginGroup(QLatin1String(kCacheGroup));
    // beginReadArray returns the stored size, which is 0 when the array is absent, so nothing is
    // added then.
    const int count = settings.beginReadArray(QLatin1String(kCacheArray));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        auto *entry = new CDispUserCachedPasword;
        entry->setProxyServerName(settings.value(QLatin1String(kCacheServer)).toString());
        entry->setProxyServerUser(settings.value(QLatin1String(kCacheUser)).toString());
        entry->setProxyServerPassword(settings.value(QLatin1String(kCachePassword)).toString());
        cachedData.addUserCachedPasword(entry);
    }
    // The array and group are closed in reverse order of opening, which leaves the settings object
    // at its root for the caller.
    settings.endArray();
    settings.endGroup();
}

} // namespace Vorlund
