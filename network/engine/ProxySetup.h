#pragma once
// Which proxy a run uses, decided once at start-up, in this precedence:
//   1. --proxy-server (and --proxy-port)             fixed proxy, nothing else read
//   2. the system settings ("Import Settings From IE", the default)
//        a PAC script there      -> automatic configuration following the system
//        a proxy list there      -> its http proxy
//   3. the user's script ("Automatic Config Url")    -> automatic configuration
//   4. the user's fixed proxy ("Proxy Enabled")
//   5. none: direct connections
// With -ui the system settings are read first in any case (2 then reads them
// again), so a system proxy stays when the user settings name nothing.
//
// With automatic configuration the caller looks up each new request address
// (Vorlund::CInitAutoProxyThread) before it sends it.
#include <QNetworkProxy>
#include <QString>

namespace Vorlund {

// From the command line.
struct ProxyOptions {
    bool hasServer = false;          // --proxy-server given
    QString server;                  // its value
    bool hasPort = false;            // --proxy-port given
    QString port;                    // its value
    bool duringInstallation = false; // -ui
};

struct ProxyChoice {
    // What requests use until a lookup says otherwise.
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    // Each new request address is looked up first.
    bool autoConfig = false;
    // The script of the user settings; empty with autoConfig: follow the
    // system settings.
    QString pacUrl;
};

// Reads the user settings through QSettings() (the caller sets the
// organization and application names) and the system settings from the
// environment, with a log line for each finding.
ProxyChoice ChooseProxy(const ProxyOptions &options);

} // namespace Vorlund
