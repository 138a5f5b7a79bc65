// Which proxy the network manager uses.
//
// SetupProxy decides once, in the constructor, in this precedence:
//   1. --proxy-server (and --proxy-port)             fixed proxy, nothing else read
//   2. the system settings ("Import Settings From IE", the default)
//        a PAC script there      -> automatic configuration following the system
//        a proxy list there      -> its http proxy
//   3. the user's script ("Automatic Config Url")    -> automatic configuration
//   4. the user's fixed proxy ("Proxy Enabled")
//   5. none: direct connections
//
// With automatic configuration every new request address makes one detour
// before it is sent:
//
//   caller state --NeedsProxyAutoConfig--> 19 --worker--> OnProxyAutoConfig --> 20
//        ^                                                                      |
//        +---------------------- exit code 0: same state again -----------------+
//                                otherwise: message, Finish(23)
//
// Only the last address is remembered, so the second HEAD of a file is sent
// without a lookup, and every new file gets one.
#include "updater/CUpdater.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QUrl>

#include "VorlundObjects/ProxySettings.h"
#include "network/proxy/AutoProxy.h"
#include "network/proxy/CInitAutoProxyThread.h"
#include "network/proxy/SystemProxySettings.h"
#include "platform/Console.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"
#include "updater/UpdaterCommandLine.h"

namespace {

const char kKeyImportFromSystem[] = "User Preferences/Proxy/Import Settings From IE";
const char kKeyAutoConfigEnabled[] = "User Preferences/Proxy/Automatic Config Url Enabled";
const char kKeyAutoConfigUrl[] = "User Preferences/Proxy/Automatic Config Url";
const char kKeyProxyEnabled[] = "User Preferences/Proxy/Proxy Enabled";
const char kKeySeparateHttps[] = "User Preferences/Proxy/Proxy Do Not Use Common Server";
const char kKeyDownloadPath[] = "User Preferences/Update/Download Path";

// The keys of one scheme's fixed proxy.
struct ProxyKeys {
    const char *host;
    const char *port;
    const char *authorization;
    const char *user;
    const char *password;
};
const ProxyKeys kHttpKeys = {"User Preferences/Proxy/Proxy Http Host", "User Preferences/Proxy/Proxy Http Port",
                             "User Preferences/Proxy/Proxy Http Autorization Enabled",
                             "User Preferences/Proxy/Proxy Http Username",
                             "User Preferences/Proxy/Proxy Http Password"};
const ProxyKeys kHttpsKeys = {"User Preferences/Proxy/Proxy Https Host", "User Preferences/Proxy/Proxy Https Port",
                              "User Preferences/Proxy/Proxy Https Autorization Enabled",
                              "User Preferences/Proxy/Proxy Https Username",
                              "User Preferences/Proxy/Proxy Https Password"};

constexpr uint kDefaultProxyPort = 3128;

// Debug lines say whether a password is there, never what it is.
const char *Mask(const QString &password)
{
    return password.isEmpty() ? "" : "***";
}

void SetHttpProxy(QNetworkAccessManager *manager, const QString &host, int port, const QString &user = QString(),
                  const QString &password = QString())
{
    // QNetworkProxy keeps 16 bits of the port.
    manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port), user, password));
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

} // namespace

void CUpdater::SetupProxy()
{
    QString commandLineHost;
    if (m_cmdLine.has(optProxyServer)) {
        const QString portText = m_cmdLine.value(optProxyPort);
        uint port = 0;
        CommandLineProxy(m_cmdLine.value(optProxyServer), m_cmdLine.has(optProxyPort) ? &portText : nullptr,
                         commandLineHost, port);
        SetHttpProxy(m_pNetworkManager, commandLineHost, static_cast<int>(port));
        LogMessage("", LOG_COMPONENT_UPDATER, LOG_LEVEL_FATAL, "proxy from the command line: host = %s, port = %u",
                   commandLineHost.toUtf8().constData(), port);
    }

    const QString downloads = QStringLiteral("%1/Downloads").arg(QDir::homePath());
    const QString defaultDownloadDir =
        QDir::toNativeSeparators(QDir(downloads).exists() ? downloads : QDir::homePath());

    const bool fromCommandLine = !commandLineHost.isEmpty();
    if (!fromCommandLine && m_bUpdateDuringInstallation)
        UseIEProxySettings();

    QSettings settings;
    m_qsDownloadDir = settings.value(QLatin1String(kKeyDownloadPath), defaultDownloadDir).toString();
    if (fromCommandLine)
        return;

    QString host, user, password;
    int port = 0;
    const QString autoConfigUrl = settings.value(QLatin1String(kKeyAutoConfigUrl)).toString();
    if (settings.value(QLatin1String(kKeyImportFromSystem), true).toBool()) {
        UseIEProxySettings();
    } else if (settings.value(QLatin1String(kKeyAutoConfigEnabled), false).toBool() && !autoConfigUrl.isEmpty()) {
        m_bProxyAutoConfig = true;
        m_qsPacUrl = autoConfigUrl;
        m_nStateBeforeProxyConfig = m_nState;
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsPacUrl = %s",
               HideUrlPassword(m_qsPacUrl, m_qsPacUrl).toUtf8().constData());
    } else if (settings.value(QLatin1String(kKeyProxyEnabled), false).toBool()) {
        ReadUserProxySettings(settings, host, port, user, password, false, true);
        SetHttpProxy(m_pNetworkManager, host, port, user, password);
    }
    LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "host = %s, port = %d, user = %s, pass = %s",
           host.toUtf8().constData(), port, user.toUtf8().constData(), Mask(password));
}

void CUpdater::UseIEProxySettings()
{
    CDispInternetExplorerSettings system;
    getSettingsFromIE(system);
    if (system.getUseAutoPacScript()) {
        if (!system.getAutoPacScript().isEmpty()) {
            m_bProxyAutoConfig = true;
            m_qsPacUrl.clear(); // the worker follows the system configuration itself
            m_nStateBeforeProxyConfig = m_nState;
            LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "qsPacUrlFromIE = %s",
                   HideUrlPassword(system.getAutoPacScript(), system.getAutoPacScript()).toUtf8().constData());
        }
        return;
    }
    const CDispUserSettings *user = system.getUserSettings();
    if (user && !user->getHttpProxyName().isEmpty()) {
        SetHttpProxy(m_pNetworkManager, user->getHttpProxyName(), static_cast<int>(user->getHttpProxyPort()),
                     user->getHttpProxyUser(), user->getHttpProxyPassword());
        LOG_IF(LOG_LEVEL_DEBUG, LOG_COMPONENT_UPDATER, "UseIEProxySettings setProxy host = %s , port = %d ,  user = %s",
               user->getHttpProxyName().toUtf8().constData(), static_cast<int>(user->getHttpProxyPort()),
               user->getHttpProxyUser().toUtf8().constData());
    }
}

bool CUpdater::ReadUserProxySettings(QSettings &settings, QString &host, int &port, QString &user, QString &password,
                                     bool https, bool force)
{
    if (!force && !settings.value(QLatin1String(kKeyProxyEnabled), false).toBool())
        return false;
    const bool separate = https && settings.value(QLatin1String(kKeySeparateHttps), false).toBool();
    const ProxyKeys &keys = separate ? kHttpsKeys : kHttpKeys;

    const QString readHost = settings.value(QLatin1String(keys.host)).toString();
    const int readPort = settings.value(QLatin1String(keys.port), QStringLiteral("-1")).toString().toInt();
    if (!force && (readHost.isEmpty() || readPort == -1))
        return false;
    host = readHost;
    port = readPort;

    if (!force && !settings.value(QLatin1String(keys.authorization), false).toBool()) {
        user.clear();
        password.clear();
    } else {
        user = settings.value(QLatin1String(keys.user)).toString();
        // Written by the product's settings dialog with ProtectPassword.
        password = UnprotectPassword(settings.value(QLatin1String(keys.password)).toString());
    }
    return true;
}

bool CUpdater::NeedsProxyAutoConfig(const QString &url)
{
    if (!m_bProxyAutoConfig || url == m_qsProxyConfigUrl)
        return false;
    m_qsProxyConfigUrl = url;
    m_nStateBeforeProxyConfig = m_nState;
    SetState(StateProxyAutoConfig, 0);
    return true;
}

void CUpdater::StartProxyAutoConfig()
{
    if (!LoadWinHttp()) {
        // Nobody would ever answer state 19: end the run through the failure path.
        OnProxyAutoConfig(false, QString(), 0);
        return;
    }
    const QByteArray url = QUrl(m_qsProxyConfigUrl).toEncoded();
    const QByteArray scriptUrl = m_qsPacUrl.isEmpty() ? QByteArray() : QUrl(m_qsPacUrl).toEncoded();
    auto *worker = new Vorlund::CInitAutoProxyThread(url, scriptUrl);
    connect(worker, &Vorlund::CInitAutoProxyThread::proxyDetected, this, &CUpdater::OnProxyAutoConfig);
    m_pAutoProxyThread = worker;
    worker->start(QThread::InheritPriority);
}

void CUpdater::OnProxyAutoConfig(bool ok, QString host, uint port)
{
    if (ok) {
        SetHttpProxy(m_pNetworkManager, host, static_cast<int>(port));
        m_nExitCode = 0;
    } else {
        ReportError("Proxy auto configuration failed. URL : %s. PAC : %s",
                    HideUrlPassword(m_qsProxyConfigUrl, m_qsProxyConfigUrl).toUtf8().constData(),
                    HideUrlPassword(m_qsPacUrl, m_qsPacUrl).toUtf8().constData());
        m_nExitCode = 23;
    }
    SetState(StateProxyAutoConfigDone, 0); // no effect once in StateExit
}
