#pragma once
// The system's proxy settings. On this platform they are the environment
// convention that browsers and command-line tools share:
//   auto_proxy   address of a PAC script; set but empty: automatic detection
//   http_proxy   proxy for http addresses         (host:port or an http URL)
//   https_proxy  proxy for https addresses        (HTTPS_PROXY as a fall-back)
//   all_proxy    proxy for both when the above are unset (ALL_PROXY as a fall-back)
// HTTP_PROXY in upper case is not read: CGI-style servers put the request's
// "Proxy:" header there.
#include <QProcessEnvironment>
#include <QString>

class CDispInternetExplorerSettings;

// What the system call of other platforms returns: the detection flag, the
// script address and a proxy list "http=h:p;https=h:p" (entries only for the
// schemes that have a proxy). Credentials of an http URL are kept beside it.
struct SystemProxyConfig {
    bool autoDetect = false;
    QString autoConfigUrl;
    QString proxyList;
    QString httpProxyUser;
    QString httpProxyPassword;
};

// false with error EINVAL when a variable holds something that is neither
// host[:port] nor an http URL with a host; nothing is filled then.
bool ReadSystemProxyConfig(const QProcessEnvironment &env, SystemProxyConfig &config, int &error);

// Fills the detection flag (UseAutoSettings), the script (UseAutoPacScript,
// AutoPacScript) and the HTTP and HTTPS proxies of the UserSettings child, with
// a ProxyInfo log line for each finding. Loads the resolver first (LoadWinHttp),
// like every other user of it. false after "can not get IE settings by reason
// error %d".
bool getSettingsFromIE(CDispInternetExplorerSettings &settings,
                       const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
