#include "network/proxy/CInitAutoProxyThread.h"

#include "network/proxy/AutoProxy.h"

namespace Vorlund {

CInitAutoProxyThread::CInitAutoProxyThread(const QByteArray &url, const QByteArray &scriptUrl, QObject *parent)
    : QThread(parent), m_url(url), m_scriptUrl(scriptUrl)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void CInitAutoProxyThread::run()
{
    const QString url = QString::fromLatin1(m_url);
    const bool https = m_url.startsWith("https");
    QString host;
    uint port = 0;
    const ProxyLookup found = m_scriptUrl.isEmpty()
                                  ? GetProxyFromSystem(url, host, port, https)
                                  : GetAutoProxy(url, host, port, QString::fromLatin1(m_scriptUrl));
    switch (found) {
    case ProxyLookup::Proxy:
        emit proxyDetected(true, host, port);
        break;
    case ProxyLookup::Direct:
        emit proxyDetected(true, QString(), 0);
        break;
    case ProxyLookup::Failed:
        emit proxyDetected(false, QString(), 0);
        break;
    }
}

} // namespace Vorlund
