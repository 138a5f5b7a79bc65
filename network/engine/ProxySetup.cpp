#include "network/engine/ProxySetup.h"

#include <QSettings>
#include <QUrl>

#include "VorlundObjects/ProxySettings.h"
#include "network/proxy/AutoProxy.h"
#include "network/proxy/SystemProxySettings.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"

namespace Vorlund {

namespace {

const char kKeyImportFromSystem[] = "User Preferences/Proxy/Import Settings From IE";
const char kKeyAutoConfigEnabled[] = "User Preferences/Proxy/Automatic Config Url Enabled";
const char kKeyAutoConfigUrl[] = "User Preferences/Proxy/Automatic Config Url";
const char kKeyProxyEnabled[] = "User Preferences/Proxy/Proxy Enabled";
const char kKeyHttpHost[] = "User Preferences/Proxy/Proxy Http Host";
const char kKeyHttpPort[] = "User Preferences/Proxy/Proxy Http Port";
const char kKeyHttpUser[] = "User Preferences/Proxy/Proxy Http Username";
const char kKeyHttpPassword[] = "User Preferences/Proxy/Proxy Http Password";

constexpr uint kDefaultProxyPort = 3128;

// Debug lines say whether a password is there, never what it is.
const char *Mask(const QString &password)
{
    return password.isEmpty() ? "" : "***";
}

QNetworkProxy HttpProxy(const QString &host, int port, const QString &user = QString(),
                        const QString &password = QString())
{
    // QNetworkProxy keeps 16 bits of the port: an unset user port (-1)
    // becomes 65535.
    return QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port), user, password);
}

// --proxy-server is documented as a URL; a bare host name works as well.
// From "http://proxy:8080" the host is "proxy" and, unless --proxy-port says
// otherwise, the port 8080: taken whole, the text would be a host name that
// cannot resolve. A port of 0 or none at all means 3128.
// "proxy:8080" without a scheme is read the same way.
void CommandLineProxy(const QString &server, const QString *portText, QString &host, uint &port)
{
    QUrl url(server, QUrl::TolerantMode);
    if (url.host().isEmpty() && !server.contains(QLatin1String("://"))) {
        const QUrl withScheme(QLatin1String("http://") + server, QUrl::StrictMode);
        if (withScheme.isValid() && withScheme.port() > 0 && withScheme.path().isEmpty())
            url = withScheme;
    }
    const bool isUrl = !url.scheme().isEmpty() && !url.host().isEmpty();
    host = isUrl ? url.host() : server;
    port = portText ? portText->toUInt(nullptr, 10) : 0; // not a number: 0
    if (port == 0 && isUrl && url.port() > 0)
        port = static_cast<uint>(url.port());
    if (port == 0)
        port = kDefaultProxyPort;
}

// The system settings (see SystemProxySettings.h): their script, else their
// http proxy.
void UseSystemSettings(ProxyChoice &choice)
{
    CDispInternetExplorerSettings system;
    getSettingsFromIE(system);
    if (system.getUseAutoPacScript()) {
        if (!system.getAutoPacScript().isEmpty()) {
            choice.autoConfig = true;
            choice.pacUrl.clear(); // the worker follows the system configuration itself
            LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsPacUrlFromIE = %s",
                   HideUrlPassword(system.getAutoPacScript(), system.getAutoPacScript()).toUtf8().constData());
        }
        return;
    }
    const CDispUserSettings *user = system.getUserSettings();
    if (user && !user->getHttpProxyName().isEmpty()) {
        choice.proxy = HttpProxy(user->getHttpProxyName(), static_cast<int>(user->getHttpProxyPort()),
                                 user->getHttpProxyUser(), user->getHttpProxyPassword());
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "UseIEProxySettings setProxy host = %s , port = %d ,  user = %s",
               user->getHttpProxyName().toUtf8().constData(), static_cast<int>(user->getHttpProxyPort()),
               user->getHttpProxyUser().toUtf8().constData());
    }
}

// The user's fixed HTTP proxy, read as stored whether or not its
// authorization is switched on; a missing port reads as -1.
void ReadUserProxy(QSettings &settings, QString &host, int &port, QString &user, QString &password)
{
    host = settings.value(QLatin1String(kKeyHttpHost)).toString();
    port = settings.value(QLatin1String(kKeyHttpPort), QStringLiteral("-1")).toString().toInt();
    user = settings.value(QLatin1String(kKeyHttpUser)).toString();
    // Written by the product's settings dialog with ProtectPassword.
    password = UnprotectPassword(settings.value(QLatin1String(kKeyHttpPassword)).toString());
}

} // namespace

ProxyChoice ChooseProxy(const ProxyOptions &options)
{
    ProxyChoice choice;
    QString commandLineHost;
    if (options.hasServer) {
        uint port = 0;
        CommandLineProxy(options.server, options.hasPort ? &options.port : nullptr, commandLineHost, port);
        choice.proxy = HttpProxy(commandLineHost, static_cast<int>(port));
        LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_FATAL, "proxy from the command line: host = %s, port = %u",
                   commandLineHost.toUtf8().constData(), port);
    }
    // An empty --proxy-server leaves its empty-host proxy set and goes on to
    // the settings, which may replace it.
    if (!commandLineHost.isEmpty())
        return choice;

    if (options.duringInstallation)
        UseSystemSettings(choice);

    QSettings settings;
    QString host, user, password;
    int port = 0;
    const QString autoConfigUrl = settings.value(QLatin1String(kKeyAutoConfigUrl)).toString();
    if (settings.value(QLatin1String(kKeyImportFromSystem), true).toBool()) {
        UseSystemSettings(choice);
    } else if (settings.value(QLatin1String(kKeyAutoConfigEnabled), false).toBool() && !autoConfigUrl.isEmpty()) {
        choice.autoConfig = true;
        choice.pacUrl = autoConfigUrl;
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsPacUrl = %s",
               HideUrlPassword(choice.pacUrl, choice.pacUrl).toUtf8().constData());
    } else if (settings.value(QLatin1String(kKeyProxyEnabled), false).toBool()) {
        // An empty host is applied as read.
        ReadUserProxy(settings, host, port, user, password);
        choice.proxy = HttpProxy(host, port, user, password);
    }
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "host = %s, port = %d, user = %s, pass = %s",
           host.toUtf8().constData(), port, user.toUtf8().constData(), Mask(password));
    return choice;
}

} // namespace Vorlund
