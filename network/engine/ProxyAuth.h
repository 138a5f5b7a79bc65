#pragma once
// Credentials for a proxy that answers 407.
//
// Two sources, in this order: the credentials the product cached for that
// proxy host (tried once per request: when the authenticator already holds
// them, the proxy has refused them), then the --proxy-auth-user name with a
// password typed at the console, as many times as the try count allows. With
// -ui the cache is not read. The password never comes from the command line
// and never reaches the log.
#include <QString>

#include <functional>

#include "platform/ProcessControl.h"

class CDispUserCachedData;
class QAuthenticator;
class QNetworkProxy;
class QSettings;

namespace Vorlund {

class CProxyCredentials {
public:
    // Asks for a password; U+FFFF alone means there is no terminal to ask
    // (as ReadConsolePassword answers); an empty function counts as such.
    using PasswordPrompt = std::function<QString()>;

    // user: the --proxy-auth-user value (empty: no prompt). tries: how many
    // passwords may be typed in the whole run. duringInstallation: -ui.
    explicit CProxyCredentials(const QString &user, int tries = 3, bool duringInstallation = false,
                               PasswordPrompt prompt = ReadConsolePassword);

    // Fills auth for proxy and returns true, or returns false when there is
    // nothing (more) to offer: the request is then to be given up.
    // stateForLog only appears in the first debug line.
    bool Answer(const QNetworkProxy &proxy, QAuthenticator *auth, int stateForLog);

    int TriesLeft() const { return m_nTries; }

    // The "Cashed Data" entries of the user settings, passwords as stored.
    static void ReadCachedProxyPasswords(QSettings &settings, CDispUserCachedData &cachedData);

private:
    bool FindCached(const QString &proxyHost, QString &user, QString &password) const;

    const QString m_qsUser;
    int m_nTries;
    const bool m_bDuringInstallation;
    PasswordPrompt m_prompt;
};

} // namespace Vorlund
