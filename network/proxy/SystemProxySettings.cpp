#include "network/proxy/SystemProxySettings.h"

#include <QUrl>

#include <cerrno>

#include "VorlundObjects/ProxySettings.h"
#include "network/proxy/AutoProxy.h"
#include "network/proxy/ProxyList.h"
#include "platform/Log.h"

namespace {

// An unset variable, and one set to nothing, both mean "no proxy".
QString FirstSet(const QProcessEnvironment &env, const char *name, const char *fallback = nullptr)
{
    QString value = env.value(QLatin1String(name)).trimmed();
    if (value.isEmpty() && fallback)
        value = env.value(QLatin1String(fallback)).trimmed();
    return value;
}

struct ProxyAddress {
    QString hostPort; // "host:port", empty when the variable names no usable proxy
    QString user;
    QString password;
};

// host, host:port or scheme://[user[:password]@]host[:port][/]. Only HTTP
// proxies can carry our requests: a socks or https (TLS to the proxy) entry is
// left out with a warning rather than used wrongly.
bool ParseProxyVariable(const char *name, const QString &value, ProxyAddress &address)
{
    address = ProxyAddress();
    if (value.isEmpty())
        return true;
    const bool hasScheme = value.contains(QLatin1String("://"));
    const QUrl url(hasScheme ? value : QLatin1String("http://") + value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
        LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_WARNING,
                   "%s names a %s proxy; only HTTP proxies are used, the setting is ignored", name,
                   qPrintable(url.scheme()));
        return true;
    }
    address.hostPort = QStringLiteral("%1:%2").arg(url.host()).arg(url.port(80));
    address.user = url.userName(QUrl::FullyDecoded);
    address.password = url.password(QUrl::FullyDecoded);
    return true;
}

} // namespace

bool ReadSystemProxyConfig(const QProcessEnvironment &env, SystemProxyConfig &config, int &error)
{
    SystemProxyConfig read;
    if (env.contains(QLatin1String("auto_proxy"))) {
        read.autoConfigUrl = env.value(QLatin1String("auto_proxy")).trimmed();
        read.autoDetect = read.autoConfigUrl.isEmpty();
    }

    ProxyAddress all, http, https;
    if (!ParseProxyVariable("all_proxy", FirstSet(env, "all_proxy", "ALL_PROXY"), all)
        || !ParseProxyVariable("http_proxy", FirstSet(env, "http_proxy"), http)
        || !ParseProxyVariable("https_proxy", FirstSet(env, "https_proxy", "HTTPS_PROXY"), https)) {
        error = EINVAL;
        return false;
    }
    if (http.hostPort.isEmpty())
        http = all;
    if (https.hostPort.isEmpty())
        https = all;

    QStringList entries;
    if (!http.hostPort.isEmpty())
        entries << QLatin1String("http=") + http.hostPort;
    if (!https.hostPort.isEmpty())
        entries << QLatin1String("https=") + https.hostPort;
    read.proxyList = entries.join(QLatin1Char(';'));
    read.httpProxyUser = http.user;
    read.httpProxyPassword = http.password;

    config = read;
    error = 0;
    return true;
}

bool getSettingsFromIE(CDispInternetExplorerSettings &settings, const QProcessEnvironment &env)
{
    // A user of the resolver like the lookups: a run that imports the system
    // settings logs "WINHTTP functions was loaded!" here, before the findings.
    if (!LoadWinHttp())
        return false;
    SystemProxyConfig config;
    int error = 0;
    if (!ReadSystemProxyConfig(env, config, error)) {
        LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "can not get IE settings by reason error %d", error);
        return false;
    }

    if (config.autoDetect) {
        settings.setUseAutoSettings(true);
        LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "fAutoDetect from IE true !");
    }
    if (!config.autoConfigUrl.isEmpty()) {
        settings.setUseAutoPacScript(true);
        settings.setAutoPacScript(config.autoConfigUrl);
        LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "AutoPacScript from IE was detected!");
    }
    if (!config.proxyList.isEmpty()) {
        CDispUserSettings *user = settings.getUserSettings();
        if (!user) {
            user = new CDispUserSettings;
            settings.addUserSettings(user);
        }
        QString host;
        uint port = 0;
        if (ParseProxyList(config.proxyList, host, port, QStringLiteral("http"))) {
            user->setHttpProxyName(host);
            user->setHttpProxyPort(port);
            user->setHttpProxyUser(config.httpProxyUser);
            user->setHttpProxyPassword(config.httpProxyPassword);
            LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL,
                       "User HTTP Proxy Data from IE was detected Name = %s, Port = %d!", qPrintable(host),
                       static_cast<int>(port));
        }
        if (ParseProxyList(config.proxyList, host, port, QStringLiteral("https"))) {
            user->setHttpSslProxyName(host);
            user->setHttpSslProxyPort(port);
            LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL,
                       "User HTTPS Proxy Data from IE was detected Name = %s, Port = %d!", qPrintable(host),
                       static_cast<int>(port));
        }
    }
    LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "getSettingsFromIE returned true!");
    return true;
}
