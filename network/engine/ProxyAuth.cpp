// Credentials for a proxy that answers 407.
//
// Two sources, in this order: the credentials the product cached for that
// proxy host (tried once per request: when the authenticator already holds
// them, the proxy has refused them), then the --proxy-auth-user name with a
// password typed at the console, at most --proxy-try-count times (default 3,
// 1 with -ui, which also skips the cache). The password never comes from the
// command line and never reaches the log.
#include "updater/CUpdater.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QTimer>

#include "VorlundObjects/ProxySettings.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"
#include "platform/ProcessControl.h"
#include "updater/UpdaterCommandLine.h"

namespace {

const char kCacheGroup[] = "User Preferences/Proxy";
const char kCacheArray[] = "Cashed Data";
const char kCacheServer[] = "Proxy Server Name";
const char kCacheUser[] = "Proxy User Name";
const char kCachePassword[] = "Proxy User Password";

// What ReadConsolePassword answers when standard input is no terminal.
const QChar kNoConsole(0xFFFF);

const char *YesNo(const QString &password)
{
    return password.isEmpty() ? "no" : "yes";
}

} // namespace

void CUpdater::ProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth)
{
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "m_nState = %d, Proxy auth : server(%s) port(%d) user(%s) pwd(%s)",
           m_nState, proxy.hostName().toUtf8().constData(), static_cast<int>(proxy.port()),
           auth->user().toUtf8().constData(), YesNo(auth->password()));

    const int savedState = m_nState;
    m_nState = StateAwaitProxyCredentials;

    QString user, password;
    if (FindCachedProxyCredentials(proxy.hostName(), user, password)) {
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsUser = %s, qsPassword = %s", user.toUtf8().constData(),
               YesNo(password));
        // The same pair in the authenticator means the proxy refused it once.
        if (!user.isEmpty() && !(auth->user() == user && auth->password() == password)) {
            auth->setUser(user);
            auth->setPassword(password);
            m_nState = savedState;
            return;
        }
    }

    user = m_cmdLine.value(optProxyAuthUser);
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsUser = %s, try number = %d", user.toUtf8().constData(),
           m_nProxyTryCount);

    QString typed;
    if (!user.isEmpty() && m_nProxyTryCount > 0) {
        // The prompt may take long: the lost-connection watchdog waits for it.
        m_pConnectionTimer->stop();
        typed = ReadConsolePassword();
        // No terminal to ask: a made-up password would only burn the tries.
        if (typed == QString(kNoConsole))
            user.clear();
    }
    if (user.isEmpty() || m_nProxyTryCount <= 0) {
        m_bAborted = true;
        if (m_pReply)
            m_pReply->abort();
        ShowMessage(MessageError, QStringLiteral("Proxy authentication failed."), QString());
        Finish(5);
        return;
    }

    auth->setUser(user);
    auth->setPassword(typed);
    m_pLostConnectionTimeout->restart();
    m_pConnectionTimer->start(2000);
    --m_nProxyTryCount;
    m_nState = savedState;
}

bool CUpdater::FindCachedProxyCredentials(const QString &proxyHost, QString &user, QString &password)
{
    if (m_bUpdateDuringInstallation)
        return false; // not while the product is being installed
    QSettings settings;
    CDispUserCachedData cached;
    ReadCachedProxyPasswords(settings, cached);
    for (const CDispUserCachedPasword *entry : cached.getUserCachedPaswordList()) {
        if (entry->getProxyServerName() == proxyHost) { // exact, case-sensitive
            user = entry->getProxyServerUser();
            password = UnprotectPassword(entry->getProxyServerPassword());
            return true;
        }
    }
    return false;
}

void CUpdater::ReadCachedProxyPasswords(QSettings &settings, CDispUserCachedData &cachedData)
{
    settings.beginGroup(QLatin1String(kCacheGroup));
    const int count = settings.beginReadArray(QLatin1String(kCacheArray));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        auto *entry = new CDispUserCachedPasword;
        entry->setProxyServerName(settings.value(QLatin1String(kCacheServer)).toString());
        entry->setProxyServerUser(settings.value(QLatin1String(kCacheUser)).toString());
        entry->setProxyServerPassword(settings.value(QLatin1String(kCachePassword)).toString());
        cachedData.addUserCachedPasword(entry);
    }
    settings.endArray();
    settings.endGroup();
}
