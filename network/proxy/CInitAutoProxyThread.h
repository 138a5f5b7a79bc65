#pragma once
// The worker that finds the proxy for one request address. It lives for one
// lookup: the controller creates it in state 19 and starts it; it reports
// through proxyDetected (delivered queued on the controller's thread) and
// deletes itself when it has finished. It touches no controller data.
#include <QByteArray>
#include <QString>
#include <QThread>

namespace Vorlund {

class CInitAutoProxyThread : public QThread {
    Q_OBJECT
public:
    // Both addresses as fully encoded text (QUrl::toEncoded). An empty
    // scriptUrl means: follow the system settings.
    CInitAutoProxyThread(const QByteArray &url, const QByteArray &scriptUrl, QObject *parent = nullptr);

signals:
    // ok with a host: use that HTTP proxy; ok with an empty host: connect
    // without one (the script said DIRECT); not ok: the lookup failed.
    void proxyDetected(bool ok, QString host, uint port);

protected:
    void run() override;

private:
    const QByteArray m_url;
    const QByteArray m_scriptUrl;
};

} // namespace Vorlund
