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
    const bool ok = m_scriptUrl.isEmpty() ? GetProxyFromSystem(url, host, port, https)
                                          : GetAutoProxy(url, host, port, QString::fromLatin1(m_scriptUrl));
    emit proxyDetected(ok, host, port);
}

} // namespace Vorlund
