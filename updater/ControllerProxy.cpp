// The controller's side of proxies: the choice made once at start-up
// (Vorlund::ChooseProxy), the lookup of each new request address in
// automatic-configuration mode, and the answer to a proxy that wants
// credentials (Vorlund::CProxyCredentials).
//
// With automatic configuration every new request address makes one detour
// before it is sent:
//
//   caller state --NeedsProxyAutoConfig--> 19 --worker--> OnProxyAutoConfig --> 20
//        ^                                                                      |
//        +---------------------- an answer: same state again -------------------+
//                                no answer: message, Finish(ProxyAutoConfigFailed)
//
// Only the last address is remembered, so the second HEAD of a file is sent
// without a lookup, and every new file gets one.
#include "updater/CUpdater.h"

#include <QAuthenticator>
#include <QUrl>

#include "network/engine/CDownloadEngine.h"
#include "network/engine/ProxyAuth.h"
#include "network/engine/ProxySetup.h"
#include "network/proxy/AutoProxy.h"
#include "network/proxy/CInitAutoProxyThread.h"
#include "platform/Console.h"
#include "platform/Log.h"
#include "updater/Messages.h"

void CUpdater::SetupProxy()
{
    m_proxy = m_in.proxyChoice.proxy;
    m_pProxyCredentials.reset(
        new Vorlund::CProxyCredentials(m_in.proxyUser, m_in.proxyTries, m_in.duringInstallation));
}

bool CUpdater::NeedsProxyAutoConfig(const QString &url)
{
    if (!m_in.proxyChoice.autoConfig || url == m_qsProxyConfigUrl)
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
    const QByteArray scriptUrl = m_in.proxyChoice.pacUrl.isEmpty() ? QByteArray() : QUrl(m_in.proxyChoice.pacUrl).toEncoded();
    auto *worker = new Vorlund::CInitAutoProxyThread(url, scriptUrl);
    connect(worker, &Vorlund::CInitAutoProxyThread::proxyDetected, this, &CUpdater::OnProxyAutoConfig);
    m_pAutoProxyThread = worker;
    worker->start(QThread::InheritPriority);
}

void CUpdater::OnProxyAutoConfig(bool ok, QString host, uint port)
{
    m_bProxyLookupFailed = !ok;
    if (ok) {
        // An answer without a host is the script's DIRECT: no proxy for
        // this address. QNetworkProxy keeps 16 bits of the port.
        m_proxy = host.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy)
                                 : QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port));
    } else {
        ShowMessage(MessageError,
                    Messages::ProxyLookupFailed(HideUrlPassword(m_qsProxyConfigUrl, m_qsProxyConfigUrl),
                                                HideUrlPassword(m_in.proxyChoice.pacUrl, m_in.proxyChoice.pacUrl)));
    }
    SetState(StateProxyAutoConfigDone, 0); // no effect once in StateExit
}

// Called while the request waits (the engine's signal, connected directly);
// the engine's silence watchdog waits meanwhile, since answering may mean
// asking the user at the console.
void CUpdater::ProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *auth)
{
    const int savedState = m_nState;
    m_nState = StateAwaitProxyCredentials;
    if (m_pProxyCredentials->Answer(proxy, auth, savedState)) {
        m_nState = savedState;
        return;
    }
    m_pEngine->Cancel();
    ShowMessage(MessageError, QLatin1String(Messages::kProxyAuthFailed));
    Finish(ExitCode::ProxyAuthFailed);
}
