// Proxy discovery and choice: the proxy list parser, the system settings read
// from the environment, the PAC helpers and evaluator, the resolver against a
// real nginx, a file: address and a server that never answers, the worker
// thread, the start-up choice of the proxy from the command line and the
// settings, and the answers to a proxy that wants credentials.
#include <QAuthenticator>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <unistd.h>

#include "VorlundObjects/ProxySettings.h"
#include "network/engine/ProxyAuth.h"
#include "network/engine/ProxySetup.h"
#include "network/proxy/AutoProxy.h"
#include "network/proxy/CInitAutoProxyThread.h"
#include "network/proxy/PacScript.h"
#include "network/proxy/ProxyList.h"
#include "network/proxy/SystemProxySettings.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"

Q_DECLARE_METATYPE(ProxyLookup)

namespace {

const char kListError[] = " Error, cannot parse proxy host list!!";

// A private nginx on 127.0.0.1 serving one document root.
class CNginx {
public:
    bool start(QString &why)
    {
        if (!m_dir.isValid()) {
            why = QStringLiteral("no temporary directory");
            return false;
        }
        QDir().mkpath(docroot());
        QProcess probe;
        probe.start(QStringLiteral("nginx"), {QStringLiteral("-V")});
        if (!probe.waitForFinished(10000)) {
            why = QStringLiteral("nginx is not installed");
            return false;
        }
        const QString build = QString::fromLocal8Bit(probe.readAllStandardError());
        for (int attempt = 0; attempt < 10; ++attempt) {
            QTcpServer probePort;
            probePort.listen(QHostAddress::LocalHost, 0);
            m_port = probePort.serverPort();
            probePort.close();
            writeConfig(build);
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.start(QStringLiteral("nginx"),
                            {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-e"), QStringLiteral("stderr"),
                             QStringLiteral("-c"), m_dir.filePath(QStringLiteral("nginx.conf")), QStringLiteral("-g"),
                             QStringLiteral("daemon off;")});
            if (!m_process.waitForStarted(5000))
                continue;
            if (waitReady())
                return true;
            why = QString::fromLocal8Bit(m_process.readAll());
            stop();
        }
        return false;
    }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }
    ~CNginx() { stop(); }

    QString docroot() const { return m_dir.filePath(QStringLiteral("www")); }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path); }
    void put(const QString &path, const QByteArray &data) const
    {
        QFile file(docroot() + QLatin1Char('/') + path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

private:
    void writeConfig(const QString &build)
    {
        QString temps;
        for (const char *module : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            if (qstrcmp(module, "client_body") == 0
                || !build.contains(QStringLiteral("--without-http_%1_module").arg(QLatin1String(module))))
                temps += QStringLiteral("    %1_temp_path %2/tmp-%1;\n").arg(QLatin1String(module), m_dir.path());
        }
        QFile conf(m_dir.filePath(QStringLiteral("nginx.conf")));
        conf.open(QIODevice::WriteOnly | QIODevice::Truncate);
        conf.write(QStringLiteral("%1worker_processes 1;\npid %2/nginx.pid;\nevents { worker_connections 64; }\n"
                                  "http {\n    default_type application/x-ns-proxy-autoconfig;\n"
                                  "    access_log %2/access.log;\n%3"
                                  "    server {\n        listen 127.0.0.1:%4;\n        root %5;\n"
                                  "        location = /__ping { return 204; }\n    }\n}\n")
                       .arg(geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), m_dir.path(), temps)
                       .arg(m_port)
                       .arg(docroot())
                       .toUtf8());
    }
    bool waitReady()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(500))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

QByteArray PacReturning(const QByteArray &answer)
{
    return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }\n";
}

} // namespace

class TestProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void parseProxyList_data();
    void parseProxyList();
    void pacAnswerToList_data();
    void pacAnswerToList();
    void systemSettings_data();
    void systemSettings();
    void pacHelpers_data();
    void pacHelpers();
    void evaluator_data();
    void evaluator();
    void autoProxy_data();
    void autoProxy();
    void autoProxyScriptServerNeverAnswers();
    void proxyFromSystem_data();
    void proxyFromSystem();
    void workerThread_data();
    void workerThread();
    void chooseProxy_data();
    void chooseProxy();
    void proxyCredentials_data();
    void proxyCredentials();
    void addressPasswordsNotLogged();
    void cleanupTestCase();

private:
    int countLogLines(const QString &text) const;
    qint64 logSize() const { return QFileInfo(m_dir.filePath(QStringLiteral("vorlund.log"))).size(); }
    // What the log got after offset (the file is never removed: the log layer
    // notices that only once a second).
    QByteArray logSince(qint64 offset) const;
    bool writeFile(const QString &name, const QByteArray &data);
    // Replaces the proxy environment and the user settings below
    // "User Preferences/Proxy/": "key=value" as text, "key:=password" protected.
    void prepare(const QStringList &environment, const QStringList &settings);

    QTemporaryDir m_dir;
    CNginx m_nginx;
    bool m_nginxUp = false;
    QString m_nginxWhy;
};

void TestProxy::initTestCase()
{
    QVERIFY(m_dir.isValid());
    LogSetLocation(m_dir.path().toLocal8Bit().constData(), "vorlund.log");
    // Before the first QSettings: it reads the location once.
    for (const char *sub : {"config", "home", "product"})
        QVERIFY(QDir().mkpath(m_dir.filePath(QLatin1String(sub))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
    qputenv("HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("home"))));
    qputenv("VORLUND_CONFIG_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("product"))));
    // What the controller sets for "-u home"; QSettings() reads these.
    QCoreApplication::setOrganizationName(QStringLiteral("Vorlund Software"));
    QCoreApplication::setApplicationName(QStringLiteral("Vorlund Home"));
    LogVerbosity = 3; // the debug lines are part of what is checked
    m_nginxUp = m_nginx.start(m_nginxWhy);
}

int TestProxy::countLogLines(const QString &text) const
{
    QFile log(m_dir.filePath(QStringLiteral("vorlund.log")));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromUtf8(log.readAll()).count(text);
}

QByteArray TestProxy::logSince(qint64 offset) const
{
    QFile log(m_dir.filePath(QStringLiteral("vorlund.log")));
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return QByteArray();
    return log.readAll();
}

bool TestProxy::writeFile(const QString &name, const QByteArray &data)
{
    QFile file(m_dir.filePath(name));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// ---------------------------------------------------------------------------

void TestProxy::parseProxyList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<uint>("port");
    QTest::addColumn<bool>("logsError");

    QTest::newRow("plain list, first entry") << "proxy1:8080;proxy2:3128" << "http" << true << "proxy1" << 8080u << false;
    QTest::newRow("per scheme, http") << "http=p1:80;https=p2:443" << "http" << true << "p1" << 80u << false;
    QTest::newRow("per scheme, https") << "http=p1:80;https=p2:443" << "https" << true << "p2" << 443u << false;
    QTest::newRow("other schemes skipped") << "ftp=f:21;p:3" << "http" << true << "p" << 3u << false;
    QTest::newRow("empty parts dropped") << ";;p:1;" << "http" << true << "p" << 1u << false;
    QTest::newRow("port not a number") << "p:abc" << "http" << true << "p" << 0u << false;
    QTest::newRow("empty list") << "" << "http" << false << "" << 0u << true;
    QTest::newRow("no entry for the scheme") << "http=p1:80" << "https" << false << "" << 0u << true;
    QTest::newRow("entry without colon") << "p1" << "http" << false << "" << 0u << false;
    QTest::newRow("broken entry stops the walk") << "http=p1:80;bad;https=p2:443" << "https" << false << "" << 0u
                                                 << false;
    QTest::newRow("scheme compared exactly") << "HTTP=p1:80" << "http" << false << "" << 0u << true;
}

void TestProxy::parseProxyList()
{
    QFETCH(QString, list);
    QFETCH(QString, scheme);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(uint, port);
    QFETCH(bool, logsError);

    const int before = countLogLines(QLatin1String(kListError));
    QString gotHost;
    uint gotPort = 0;
    QCOMPARE(ParseProxyList(list, gotHost, gotPort, scheme), ok);
    if (ok) {
        QCOMPARE(gotHost, host);
        QCOMPARE(gotPort, port);
    }
    QCOMPARE(countLogLines(QLatin1String(kListError)) - before, logsError ? 1 : 0);
}

void TestProxy::pacAnswerToList_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("list");

    QTest::newRow("proxies then direct") << "PROXY a:1; PROXY b:2; DIRECT" << "a:1;b:2";
    QTest::newRow("direct alone") << "DIRECT" << "";
    QTest::newRow("empty answer") << "" << "";
    QTest::newRow("socks and https skipped") << "SOCKS s:1; HTTPS h:443; PROXY p:2" << "p:2";
    QTest::newRow("HTTP keyword, loose spacing") << "proxy  a:1 ;HTTP b:2" << "a:1;b:2";
    QTest::newRow("port defaults to 80") << "PROXY p" << "p:80";
    QTest::newRow("bracketed v6 without port") << "PROXY [::1]" << "[::1]:80";
    QTest::newRow("nonsense") << "GO AWAY NOW" << "";
}

void TestProxy::pacAnswerToList()
{
    QFETCH(QString, answer);
    QFETCH(QString, list);
    QCOMPARE(PacAnswerToProxyList(answer), list);
}

// ---------------------------------------------------------------------------

void TestProxy::systemSettings_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("autoDetect");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("http");  // "host:port" or ""
    QTest::addColumn<QString>("https"); // "host:port" or ""
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<QStringList>("logLines");

    const QString done = QStringLiteral("getSettingsFromIE returned true!");
    QTest::newRow("nothing set") << QStringList() << true << false << "" << "" << "" << "" << QStringList{done};
    QTest::newRow("auto_proxy empty: detect")
        << QStringList{"auto_proxy="} << true << true << "" << "" << "" << ""
        << QStringList{"fAutoDetect from IE true !", done};
    QTest::newRow("auto_proxy: script") << QStringList{"auto_proxy=http://cfg.example/proxy.pac"} << true << false
                                        << "http://cfg.example/proxy.pac" << "" << "" << ""
                                        << QStringList{"AutoPacScript from IE was detected!", done};
    QTest::newRow("http_proxy host:port")
        << QStringList{"http_proxy=proxy:3128"} << true << false << "" << "proxy:3128" << "" << ""
        << QStringList{"User HTTP Proxy Data from IE was detected Name = proxy, Port = 3128!", done};
    QTest::newRow("http_proxy URL with credentials")
        << QStringList{"http_proxy=http://joe:p%40ss@proxy.example:8080/"} << true << false << "" << "proxy.example:8080"
        << "" << "joe/p@ss" << QStringList{done};
    QTest::newRow("http_proxy without port") << QStringList{"http_proxy=proxy"} << true << false << "" << "proxy:80"
                                             << "" << "" << QStringList{done};
    QTest::newRow("both schemes") << QStringList{"http_proxy=a:1", "https_proxy=b:2"} << true << false << ""
                                  << "a:1" << "b:2" << ""
                                  << QStringList{"User HTTP Proxy Data from IE was detected Name = a, Port = 1!",
                                                 "User HTTPS Proxy Data from IE was detected Name = b, Port = 2!"};
    QTest::newRow("all_proxy serves both") << QStringList{"all_proxy=all:1080"} << true << false << "" << "all:1080"
                                           << "all:1080" << "" << QStringList{done};
    QTest::newRow("upper-case fall-backs") << QStringList{"HTTPS_PROXY=s:2", "ALL_PROXY=a:3"} << true << false << ""
                                           << "a:3" << "s:2" << "" << QStringList{done};
    QTest::newRow("HTTP_PROXY is not read") << QStringList{"HTTP_PROXY=x:1"} << true << false << "" << "" << ""
                                            << "" << QStringList{done};
    QTest::newRow("socks proxy ignored") << QStringList{"http_proxy=socks5://s:1080"} << true << false << "" << ""
                                         << "" << "" << QStringList{"names a socks5 proxy", done};
    QTest::newRow("unusable value") << QStringList{"auto_proxy=", "http_proxy=http://"} << false << false << "" << ""
                                    << "" << "" << QStringList{"can not get IE settings by reason error 22"};
}

void TestProxy::systemSettings()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, ok);
    QFETCH(bool, autoDetect);
    QFETCH(QString, script);
    QFETCH(QString, http);
    QFETCH(QString, https);
    QFETCH(QString, credentials);
    QFETCH(QStringList, logLines);

    QProcessEnvironment env;
    for (const QString &entry : environment)
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    QList<int> before;
    for (const QString &line : logLines)
        before << countLogLines(line);

    CDispInternetExplorerSettings settings;
    QCOMPARE(getSettingsFromIE(settings, env), ok);
    QCOMPARE(settings.getUseAutoSettings(), autoDetect);
    QCOMPARE(settings.getUseAutoPacScript(), !script.isEmpty());
    QCOMPARE(settings.getAutoPacScript(), script);
    const CDispUserSettings *user = settings.getUserSettings();
    const auto hostPort = [](const QString &name, quint32 port) {
        return name.isEmpty() ? QString() : QStringLiteral("%1:%2").arg(name).arg(port);
    };
    QCOMPARE(user ? hostPort(user->getHttpProxyName(), user->getHttpProxyPort()) : QString(), http);
    QCOMPARE(user ? hostPort(user->getHttpSslProxyName(), user->getHttpSslProxyPort()) : QString(), https);
    if (!credentials.isEmpty()) {
        QVERIFY(user);
        QCOMPARE(user->getHttpProxyUser() + QLatin1Char('/') + user->getHttpProxyPassword(), credentials);
    }
    for (int i = 0; i < logLines.size(); ++i)
        QVERIFY2(countLogLines(logLines.at(i)) > before.at(i), qPrintable(logLines.at(i)));
    // Reading the system settings loads the resolver, as every lookup does;
    // these rows are the first users of it in this process.
    QCOMPARE(countLogLines(QStringLiteral("WINHTTP functions was loaded!")), 1);
}

// ---------------------------------------------------------------------------

void TestProxy::pacHelpers_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("value");

    QTest::newRow("isPlainHostName plain") << "isPlainHostName('www')" << "true";
    QTest::newRow("isPlainHostName dotted") << "isPlainHostName('www.example.com')" << "false";
    QTest::newRow("dnsDomainIs yes") << "dnsDomainIs('www.example.com', '.example.com')" << "true";
    QTest::newRow("dnsDomainIs plain host") << "dnsDomainIs('www', '.example.com')" << "false";
    QTest::newRow("dnsDomainIs other domain") << "dnsDomainIs('www.other.com', '.example.com')" << "false";
    QTest::newRow("localHostOrDomainIs exact") << "localHostOrDomainIs('www.example.com', 'www.example.com')" << "true";
    QTest::newRow("localHostOrDomainIs plain") << "localHostOrDomainIs('www', 'www.example.com')" << "true";
    QTest::newRow("localHostOrDomainIs other domain") << "localHostOrDomainIs('www.other.com', 'www.example.com')"
                                                      << "false";
    QTest::newRow("localHostOrDomainIs other host") << "localHostOrDomainIs('home.example.com', 'www.example.com')"
                                                    << "false";
    QTest::newRow("isResolvable localhost") << "isResolvable('localhost')" << "true";
    QTest::newRow("isResolvable invalid") << "isResolvable('no-such-host.invalid')" << "false";
    QTest::newRow("dnsResolve localhost") << "dnsResolve('localhost')" << "127.0.0.1";
    QTest::newRow("dnsResolve literal") << "dnsResolve('127.0.0.7')" << "127.0.0.7";
    QTest::newRow("dnsResolve invalid") << "dnsResolve('no-such-host.invalid')" << "null";
    QTest::newRow("isInNet exact") << "isInNet('198.51.100.79', '198.51.100.79', '255.255.255.255')" << "true";
    QTest::newRow("isInNet /16") << "isInNet('198.51.6.8', '198.51.0.0', '255.255.0.0')" << "true";
    QTest::newRow("isInNet outside") << "isInNet('10.1.2.3', '198.51.0.0', '255.255.0.0')" << "false";
    QTest::newRow("isInNet high bit") << "isInNet('255.1.2.3', '255.0.0.0', '255.0.0.0')" << "true";
    QTest::newRow("isInNet resolves names") << "isInNet('localhost', '127.0.0.0', '255.0.0.0')" << "true";
    QTest::newRow("isInNet bad mask") << "isInNet('10.1.2.3', '10.0.0.0', 'x')" << "false";
    QTest::newRow("myIpAddress is IPv4") << "/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())" << "true";
    QTest::newRow("dnsDomainLevels 0") << "dnsDomainLevels('www')" << "0";
    QTest::newRow("dnsDomainLevels 2") << "dnsDomainLevels('www.example.com')" << "2";
    QTest::newRow("shExpMatch star") << "shExpMatch('http://home.example.com/people/ari/index.html', '*/ari/*')"
                                     << "true";
    QTest::newRow("shExpMatch no match") << "shExpMatch('http://home.example.com/people/joe/index.html', '*/ari/*')"
                                         << "false";
    QTest::newRow("shExpMatch question mark") << "shExpMatch('a.b', 'a?b')" << "true";
    QTest::newRow("shExpMatch dot is literal") << "shExpMatch('axb', 'a.b')" << "false";
    QTest::newRow("shExpMatch regex characters literal") << "shExpMatch('a+b(c)', 'a+b(c)')" << "true";

    // The clock is pinned to Friday 2024-03-15 14:30:45 UTC.
    QTest::newRow("weekdayRange one day") << "weekdayRange('FRI', 'GMT')" << "true";
    QTest::newRow("weekdayRange other day") << "weekdayRange('THU', 'GMT')" << "false";
    QTest::newRow("weekdayRange span") << "weekdayRange('MON', 'FRI', 'GMT')" << "true";
    QTest::newRow("weekdayRange span outside") << "weekdayRange('SAT', 'THU', 'GMT')" << "false";
    QTest::newRow("weekdayRange wraps") << "weekdayRange('FRI', 'MON', 'GMT')" << "true";
    QTest::newRow("weekdayRange bad name") << "weekdayRange('XYZ', 'GMT')" << "false";
    QTest::newRow("dateRange day") << "dateRange(15, 'GMT')" << "true";
    QTest::newRow("dateRange days outside") << "dateRange(1, 14, 'GMT')" << "false";
    QTest::newRow("dateRange month") << "dateRange('MAR', 'GMT')" << "true";
    QTest::newRow("dateRange year") << "dateRange(2024, 'GMT')" << "true";
    QTest::newRow("dateRange months") << "dateRange('JAN', 'MAR', 'GMT')" << "true";
    QTest::newRow("dateRange months wrap") << "dateRange('NOV', 'MAR', 'GMT')" << "true";
    QTest::newRow("dateRange months outside") << "dateRange('APR', 'FEB', 'GMT')" << "false";
    QTest::newRow("dateRange day-month") << "dateRange(1, 'MAR', 31, 'MAR', 'GMT')" << "true";
    QTest::newRow("dateRange day-month outside") << "dateRange(16, 'MAR', 14, 'MAR', 'GMT')" << "false";
    QTest::newRow("dateRange month-year") << "dateRange('FEB', 2024, 'APR', 2024, 'GMT')" << "true";
    QTest::newRow("dateRange full, inclusive end") << "dateRange(1, 'JAN', 2024, 15, 'MAR', 2024, 'GMT')" << "true";
    QTest::newRow("dateRange full, last year") << "dateRange(1, 'JAN', 2023, 31, 'DEC', 2023, 'GMT')" << "false";
    QTest::newRow("dateRange mixed halves") << "dateRange(1, 'MAR', 'GMT')" << "false";
    QTest::newRow("timeRange hour") << "timeRange(14, 'GMT')" << "true";
    QTest::newRow("timeRange hours") << "timeRange(9, 17, 'GMT')" << "true";
    QTest::newRow("timeRange hours outside") << "timeRange(15, 16, 'GMT')" << "false";
    QTest::newRow("timeRange wraps midnight") << "timeRange(22, 15, 'GMT')" << "true";
    QTest::newRow("timeRange minutes") << "timeRange(14, 30, 14, 31, 'GMT')" << "true";
    QTest::newRow("timeRange minutes outside") << "timeRange(14, 31, 15, 0, 'GMT')" << "false";
    QTest::newRow("timeRange seconds") << "timeRange(14, 30, 45, 14, 30, 45, 'GMT')" << "true";
    QTest::newRow("timeRange seconds outside") << "timeRange(14, 30, 46, 14, 31, 0, 'GMT')" << "false";

    // Nothing but the language and the helpers.
    QTest::newRow("no host objects")
        << "[typeof Qt, typeof print, typeof console, typeof XMLHttpRequest, typeof require, typeof gc].join()"
        << "undefined,undefined,undefined,undefined,undefined,undefined";
}

void TestProxy::pacHelpers()
{
    QFETCH(QString, expression);
    QFETCH(QString, value);
    PacEvaluationOptions options;
    options.fixedNow = QDateTime(QDate(2024, 3, 15), QTime(14, 30, 45), Qt::UTC);
    const QString script = QStringLiteral("function FindProxyForURL(url, host) { return String(%1); }").arg(expression);
    const PacEvaluation result = EvaluatePacScript(script, QStringLiteral("http://www.example.com/"),
                                                   QStringLiteral("www.example.com"), options);
    QCOMPARE(result.error, QString());
    QCOMPARE(result.status, PacEvaluation::Answered);
    QCOMPARE(result.answer, value);
}

// ---------------------------------------------------------------------------
// Through the sandboxed evaluator process.

void TestProxy::evaluator_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("answer");

    QTest::newRow("proxy list") << PacReturning("PROXY a:1; PROXY b:2; DIRECT") << true
                                << "PROXY a:1; PROXY b:2; DIRECT";
    QTest::newRow("uses url and host")
        << QByteArray("function FindProxyForURL(url, host) {\n"
                      "  if (host == 'www.example.com' && shExpMatch(url, '*/file.bin')) return 'PROXY p:3128';\n"
                      "  return 'DIRECT';\n}\n")
        << true << "PROXY p:3128";
    QTest::newRow("direct") << PacReturning("DIRECT") << true << "DIRECT";
    QTest::newRow("throws") << QByteArray("function FindProxyForURL(u, h) { throw new Error('no'); }") << false << "";
    QTest::newRow("throws while loading") << QByteArray("throw 'broken';") << false << "";
    QTest::newRow("syntax error") << QByteArray("function FindProxyForURL(u, h) { return 'DIRECT' ") << false << "";
    QTest::newRow("no FindProxyForURL") << QByteArray("function findProxy(u, h) { return 'DIRECT'; }") << false << "";
    QTest::newRow("answer not a string") << QByteArray("function FindProxyForURL(u, h) { return 42; }") << false << "";
    QTest::newRow("loops forever") << QByteArray("function FindProxyForURL(u, h) { for (;;) {} }") << false << "";
    QTest::newRow("loops while loading") << QByteArray("while (true) {}") << false << "";
#if !defined(VLD_ADDRESS_SANITIZER) // the evaluator's address-space cap is off in such builds
    QTest::newRow("memory hog") << QByteArray("var s = 'x'; for (var i = 0; i < 40; i++) s = s + s;\n"
                                              "function FindProxyForURL(u, h) { return 'DIRECT'; }")
                                << false << "";
#endif
}

void TestProxy::evaluator()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, ok);
    QFETCH(QString, answer);

    QVERIFY2(!PacEvaluatorPath().isEmpty(), "vld_pac_eval is not built beside the tests");
    QString got;
    QString detail;
    int error = 0;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(RunPacScript(script, QStringLiteral("http://www.example.com/dir/file.bin"),
                          QStringLiteral("www.example.com"), got, error, detail),
             ok);
    // The bound is part of the contract (a lookup must not hang the run), not
    // a speed figure: evaluation time plus start-up grace, with room to spare.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    if (ok)
        QCOMPARE(got, answer);
    else
        QCOMPARE(error, int(PAC_ERROR_BAD_SCRIPT));
}

// ---------------------------------------------------------------------------
// GetAutoProxy: fetch (nginx or a file) plus evaluation.

// For QCOMPARE's failure messages.
static char *toString(ProxyLookup found)
{
    switch (found) {
    case ProxyLookup::Proxy:
        return qstrdup("Proxy");
    case ProxyLookup::Direct:
        return qstrdup("Direct");
    case ProxyLookup::Failed:
        break;
    }
    return qstrdup("Failed");
}

namespace {

// "host:port"; "" for an empty host with port 0 (what a direct answer leaves).
QString HostPort(const QString &host, uint port)
{
    return host.isEmpty() && port == 0 ? QString() : QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace

void TestProxy::autoProxy_data()
{
    QTest::addColumn<QString>("scriptUrl"); // "@name" = served by nginx, "file:name" = in the temp dir
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("requestUrl");
    QTest::addColumn<ProxyLookup>("found");
    QTest::addColumn<QString>("proxy"); // "host:port" left in the out-parameters unless Failed
    QTest::addColumn<int>("error");     // the logged error of a failed fetch or run, 0 for none
    QTest::addColumn<QString>("verdict"); // the end of the line logged for an answer without a proxy

    const QByteArray twoProxies = PacReturning("PROXY first.example:8080; PROXY second.example:3128; DIRECT");
    QByteArray huge = "// padding\n" + QByteArray(2 * 1024 * 1024, ' ') + PacReturning("PROXY p:1");
    const QString request = QStringLiteral("http://updates.example/a.bin");
    const ProxyLookup proxy = ProxyLookup::Proxy, direct = ProxyLookup::Direct, failed = ProxyLookup::Failed;

    QTest::newRow("http script") << "@proxy.pac" << twoProxies << request << proxy << "first.example:8080" << 0 << "";
    QTest::newRow("https request") << "@proxy.pac" << twoProxies << "https://updates.example/a.bin" << proxy
                                   << "first.example:8080" << 0 << "";
    QTest::newRow("direct") << "@direct.pac" << PacReturning("DIRECT") << request << direct << "" << 0 << "no proxy";
    QTest::newRow("direct, any case and spacing") << "@direct2.pac" << PacReturning(" direct ;") << request << direct
                                                  << "" << 0 << "no proxy";
    QTest::newRow("unusable proxy, then direct") << "@socks.pac" << PacReturning("SOCKS s.example:1080; DIRECT")
                                                 << request << direct << "" << 0 << "no proxy";
    QTest::newRow("a proxy in the answer wins over direct")
        << "@late.pac" << PacReturning("DIRECT; PROXY late.example:3128") << request << proxy << "late.example:3128"
        << 0 << "";
    QTest::newRow("only unusable proxies") << "@socksonly.pac" << PacReturning("SOCKS s.example:1080; HTTPS h:443")
                                           << request << failed << "" << 0 << "no usable proxy";
    QTest::newRow("answer that breaks its log line")
        << "@forged.pac" << PacReturning("SOCKS s.example:1080\\nFORGED 00:00:00 line") << request << failed << "" << 0
        << "no usable proxy";
    QTest::newRow("empty answer") << "@empty.pac" << PacReturning("") << request << failed << "" << 0
                                  << "no usable proxy";
    QTest::newRow("proxy without host") << "@nohost.pac" << PacReturning("PROXY :8080") << request << failed << ""
                                        << 0 << "no usable proxy";
    QTest::newRow("throws") << "@throws.pac" << QByteArray("function FindProxyForURL(u, h) { throw 1; }") << request
                            << failed << "" << int(PAC_ERROR_BAD_SCRIPT) << "";
    QTest::newRow("not found") << "@missing.pac" << QByteArray() << request << failed << ""
                               << int(PAC_ERROR_DOWNLOAD_FAILED) << "";
    QTest::newRow("huge script over http") << "@huge.pac" << huge << request << failed << ""
                                           << int(PAC_ERROR_DOWNLOAD_FAILED) << "";
    QTest::newRow("file script") << "file:local.pac" << twoProxies << request << proxy << "first.example:8080" << 0
                                 << "";
    QTest::newRow("file script answering direct") << "file:direct.pac" << PacReturning("DIRECT") << request << direct
                                                  << "" << 0 << "no proxy";
    QTest::newRow("huge file script") << "file:huge.pac" << huge << request << failed << ""
                                      << int(PAC_ERROR_DOWNLOAD_FAILED) << "";
    QTest::newRow("missing file") << "file:absent.pac" << QByteArray() << request << failed << ""
                                  << int(PAC_ERROR_DOWNLOAD_FAILED) << "";
    QTest::newRow("unsupported scheme") << "ftp://127.0.0.1/proxy.pac" << QByteArray() << request << failed << ""
                                        << int(PAC_ERROR_UNRECOGNIZED_SCHEME) << "";
    QTest::newRow("request without host") << "@proxy.pac" << twoProxies << "file:///etc/hosts" << failed << ""
                                          << int(PAC_ERROR_INVALID_URL) << "";
}

void TestProxy::autoProxy()
{
    QFETCH(QString, scriptUrl);
    QFETCH(QByteArray, script);
    QFETCH(QString, requestUrl);
    QFETCH(ProxyLookup, found);
    QFETCH(QString, proxy);
    QFETCH(int, error);
    QFETCH(QString, verdict);

    if (scriptUrl.startsWith(QLatin1Char('@'))) {
        if (!m_nginxUp)
            QSKIP(qPrintable(QStringLiteral("nginx: ") + m_nginxWhy));
        if (!script.isEmpty())
            m_nginx.put(scriptUrl.mid(1), script);
        scriptUrl = m_nginx.url(scriptUrl.mid(1));
    } else if (scriptUrl.startsWith(QLatin1String("file:"))) {
        const QString name = scriptUrl.mid(5);
        if (!script.isEmpty())
            QVERIFY(writeFile(name, script));
        scriptUrl = QUrl::fromLocalFile(m_dir.filePath(name)).toString(QUrl::FullyEncoded);
    }

    const qint64 logStart = logSize();
    // Stale values: a direct answer must not leave them for the caller.
    QString host = QStringLiteral("stale.example");
    uint port = 7;
    QCOMPARE(GetAutoProxy(requestUrl, host, port, scriptUrl), found);
    if (found != ProxyLookup::Failed)
        QCOMPARE(HostPort(host, port), proxy);

    const QByteArray text = logSince(logStart);
    QCOMPARE(text.count("WinHttpGetProxyForUrl returns error "), error ? 1 : 0);
    if (error)
        QVERIFY2(text.contains(QByteArray("WinHttpGetProxyForUrl returns error ") + QByteArray::number(error) + '\n'),
                 text.constData());
    if (!verdict.isEmpty())
        QVERIFY2(text.contains(QStringLiteral(" for %1: %2\n").arg(requestUrl, verdict).toUtf8()), text.constData());
    // What the script says stays inside its own log line.
    QVERIFY2(!text.contains("\nFORGED"), text.constData());
}

void TestProxy::autoProxyScriptServerNeverAnswers()
{
    // Listening without ever accepting: the kernel completes the handshake and
    // the request sits unanswered.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const QString errorLine = QStringLiteral("WinHttpGetProxyForUrl returns error %1").arg(int(PAC_ERROR_TIMEOUT));
    const int before = countLogLines(errorLine);
    QString host;
    uint port = 0;
    QCOMPARE(GetAutoProxy(QStringLiteral("http://updates.example/a.bin"), host, port,
                          QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(silent.serverPort())),
             ProxyLookup::Failed);
    QCOMPARE(countLogLines(errorLine) - before, 1);
}

// ---------------------------------------------------------------------------
// The lookups that follow the system settings, and the worker thread.

namespace {

const char *const kProxyVariables[] = {"auto_proxy", "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                       "ALL_PROXY"};

// Scripts in the temporary folder, named "@name" in the rows below.
const struct {
    const char *name;
    const char *answer;
} kLocalScripts[] = {{"system.pac", "PROXY script.example:81"},
                     {"direct.pac", "DIRECT"},
                     {"socks.pac", "SOCKS s.example:1080"},
                     {"worker.pac", "PROXY worker.example:3129"}};

} // namespace

void TestProxy::proxyFromSystem_data()
{
    QTest::addColumn<QStringList>("environment"); // "@name": the file: address of that script
    QTest::addColumn<QString>("requestUrl");
    QTest::addColumn<ProxyLookup>("found");
    QTest::addColumn<QString>("proxy");

    const QString http = QStringLiteral("http://x.example/");
    QTest::newRow("http list entry") << QStringList{"http_proxy=a:1", "https_proxy=b:2"} << http
                                     << ProxyLookup::Proxy << "a:1";
    QTest::newRow("https list entry") << QStringList{"http_proxy=a:1", "https_proxy=b:2"} << "https://x.example/"
                                      << ProxyLookup::Proxy << "b:2";
    QTest::newRow("no https entry") << QStringList{"http_proxy=a:1"} << "https://x.example/" << ProxyLookup::Failed
                                    << "";
    QTest::newRow("nothing set") << QStringList() << http << ProxyLookup::Failed << "";
    QTest::newRow("script wins over list") << QStringList{"auto_proxy=@system.pac", "http_proxy=a:1"} << http
                                           << ProxyLookup::Proxy << "script.example:81";
    QTest::newRow("script answering direct: the list is not used")
        << QStringList{"auto_proxy=@direct.pac", "http_proxy=a:1"} << http << ProxyLookup::Direct << "";
    QTest::newRow("script answering direct, no list") << QStringList{"auto_proxy=@direct.pac"} << http
                                                      << ProxyLookup::Direct << "";
    QTest::newRow("failing script falls back to list")
        << QStringList{"auto_proxy=file:/nonexistent/proxy.pac", "http_proxy=a:1"} << http << ProxyLookup::Proxy
        << "a:1";
    QTest::newRow("script without a usable proxy falls back to list")
        << QStringList{"auto_proxy=@socks.pac", "http_proxy=a:1"} << http << ProxyLookup::Proxy << "a:1";
    QTest::newRow("bad variable") << QStringList{"http_proxy=http://"} << http << ProxyLookup::Failed << "";
}

void TestProxy::proxyFromSystem()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, requestUrl);
    QFETCH(ProxyLookup, found);
    QFETCH(QString, proxy);

    prepare(environment, QStringList());
    QString host = QStringLiteral("stale.example");
    uint port = 7;
    const ProxyLookup got = GetProxyFromSystem(requestUrl, host, port, requestUrl.startsWith(QLatin1String("https")));
    prepare(QStringList(), QStringList());
    QCOMPARE(got, found);
    if (found != ProxyLookup::Failed)
        QCOMPARE(HostPort(host, port), proxy);
}

void TestProxy::workerThread_data()
{
    QTest::addColumn<QString>("scriptUrl"); // "@name" as above; empty: follow the system settings
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<uint>("port");

    QTest::newRow("script names a proxy") << "@worker.pac" << QStringList() << true << "worker.example" << 3129u;
    QTest::newRow("script answers direct: ok without a host") << "@direct.pac" << QStringList() << true << "" << 0u;
    QTest::newRow("script fails") << "file:/nonexistent/proxy.pac" << QStringList() << false << "" << 0u;
    QTest::newRow("system script answers direct") << "" << QStringList{"auto_proxy=@direct.pac", "http_proxy=a:1"}
                                                  << true << "" << 0u;
    QTest::newRow("system script names a proxy") << "" << QStringList{"auto_proxy=@worker.pac"} << true
                                                 << "worker.example" << 3129u;
    QTest::newRow("system script fails") << "" << QStringList{"auto_proxy=file:/nonexistent/proxy.pac"} << false
                                         << "" << 0u;
}

void TestProxy::workerThread()
{
    QFETCH(QString, scriptUrl);
    QFETCH(QStringList, environment);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(uint, port);

    prepare(environment, QStringList());
    if (scriptUrl.startsWith(QLatin1Char('@')))
        scriptUrl = QUrl::fromLocalFile(m_dir.filePath(scriptUrl.mid(1))).toString();
    QPointer<Vorlund::CInitAutoProxyThread> worker = new Vorlund::CInitAutoProxyThread(
        QByteArray("http://updates.example/a%20b.bin"), QUrl(scriptUrl).toEncoded());
    QSignalSpy detected(worker.data(), &Vorlund::CInitAutoProxyThread::proxyDetected);
    worker->start();
    const bool reported = detected.wait(30000);
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 10000); // deleted itself after finishing
    prepare(QStringList(), QStringList());
    QVERIFY(reported);
    QCOMPARE(detected.size(), 1);
    QCOMPARE(detected.first().at(0).toBool(), ok);
    QCOMPARE(detected.first().at(1).toString(), host);
    QCOMPARE(detected.first().at(2).toUInt(), port);
}

// ---------------------------------------------------------------------------
// The start-up choice, and the answers to a proxy that wants credentials.

namespace {

const char kUserProxy[] = "User Preferences/Proxy/";

QString Describe(const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::HttpProxy)
        return QString();
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

// The options as the command line spells them: -ps server, -po port, -ui.
Vorlund::ProxyOptions Options(const QStringList &args)
{
    Vorlund::ProxyOptions options;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("-ps")) {
            options.hasServer = true;
            options.server = args.value(++i);
        } else if (args.at(i) == QLatin1String("-po")) {
            options.hasPort = true;
            options.port = args.value(++i);
        } else if (args.at(i) == QLatin1String("-ui")) {
            options.duringInstallation = true;
        }
    }
    return options;
}

} // namespace

void TestProxy::prepare(const QStringList &environment, const QStringList &entries)
{
    for (const auto &script : kLocalScripts)
        QVERIFY(writeFile(QLatin1String(script.name), PacReturning(script.answer)));
    for (const char *name : kProxyVariables)
        qunsetenv(name);
    for (QString entry : environment) {
        const int at = entry.indexOf(QLatin1String("=@"));
        if (at > 0)
            entry = entry.left(at + 1) + QUrl::fromLocalFile(m_dir.filePath(entry.mid(at + 2))).toString();
        qputenv(entry.section(QLatin1Char('='), 0, 0).toLatin1().constData(),
                entry.section(QLatin1Char('='), 1).toUtf8());
    }
    QSettings settings;
    settings.clear();
    for (const QString &entry : entries) {
        const int equals = entry.indexOf(QLatin1Char('='));
        const bool protect = entry.at(equals - 1) == QLatin1Char(':');
        const QString key = QLatin1String(kUserProxy) + entry.left(protect ? equals - 1 : equals);
        const QString value = entry.mid(equals + 1);
        settings.setValue(key, protect ? ProtectPassword(value) : value);
    }
    settings.sync();
}

void TestProxy::chooseProxy_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("settings"); // below "User Preferences/Proxy/"
    QTest::addColumn<QString>("proxy");         // "host:port" of an HTTP proxy, "" for none
    QTest::addColumn<QString>("credentials");   // "user/password"
    QTest::addColumn<bool>("autoConfig");
    QTest::addColumn<QString>("pacUrl");
    QTest::addColumn<int>("systemReads");       // times the system settings were read
    QTest::addColumn<QString>("logLine");       // the end of one line logged, "" for no check

    const QStringList userProxy{"Import Settings From IE=false", "Proxy Enabled=true",
                                "Proxy Http Host=user.example", "Proxy Http Port=8888",
                                "Proxy Http Username=joe", "Proxy Http Password:=S3cr3t-user-pass"};
    const QStringList noImport{"Import Settings From IE=false"};
    const QStringList userScript{"Import Settings From IE=false", "Automatic Config Url Enabled=true",
                                 "Automatic Config Url=http://cfg.example/u.pac"};
    const QStringList systemScript{"auto_proxy=http://cfg.example/p.pac"};
    const QStringList none;

    QTest::newRow("nothing: direct") << none << none << none << "" << "/" << false << "" << 1
                                     << "host = , port = 0, user = , pass = ";
    QTest::newRow("command line") << QStringList{"-ps", "cmd.example", "-po", "8080"} << none << none
                                  << "cmd.example:8080" << "/" << false << "" << 0
                                  << "proxy from the command line: host = cmd.example, port = 8080";
    QTest::newRow("command line, default port") << QStringList{"-ps", "cmd.example"} << none << none
                                                << "cmd.example:3128" << "/" << false << "" << 0
                                                << "host = cmd.example, port = 3128";
    QTest::newRow("command line, port 0") << QStringList{"-ps", "cmd.example", "-po", "0"} << none << none
                                          << "cmd.example:3128" << "/" << false << "" << 0 << "";
    QTest::newRow("command line, port not a number") << QStringList{"-ps", "cmd.example", "-po", "x"} << none << none
                                                     << "cmd.example:3128" << "/" << false << "" << 0 << "";
    QTest::newRow("command line URL") << QStringList{"-ps", "http://cmd.example:8081"} << none << none
                                      << "cmd.example:8081" << "/" << false << "" << 0
                                      << "host = cmd.example, port = 8081";
    QTest::newRow("command line URL, port option wins")
        << QStringList{"-ps", "http://cmd.example:8081", "-po", "9000"} << none << none << "cmd.example:9000" << "/"
        << false << "" << 0 << "";
    QTest::newRow("command line URL without port") << QStringList{"-ps", "http://cmd.example/"} << none << none
                                                   << "cmd.example:3128" << "/" << false << "" << 0 << "";
    QTest::newRow("command line host:port") << QStringList{"-ps", "cmd.example:8082"} << none << none
                                            << "cmd.example:8082" << "/" << false << "" << 0 << "";
    QTest::newRow("command line hides the rest")
        << QStringList{"-ps", "cmd.example", "-ui"} << (systemScript + QStringList{"http_proxy=env.example:1"})
        << userProxy << "cmd.example:3128" << "/" << false << "" << 0 << "";
    QTest::newRow("empty command-line server: the settings still count")
        << QStringList{"-ps", ""} << QStringList{"http_proxy=a.example:1"} << none << "a.example:1" << "/" << false
        << "" << 1 << "proxy from the command line: host = , port = 3128";
    QTest::newRow("empty command-line server: its proxy stays when they name none")
        << QStringList{"-ps", "", "-po", "8080"} << none << none << ":8080" << "/" << false << "" << 1 << "";
    QTest::newRow("system list") << none << QStringList{"http_proxy=a.example:1", "https_proxy=b.example:2"} << none
                                 << "a.example:1" << "/" << false << "" << 1
                                 << "UseIEProxySettings setProxy host = a.example , port = 1 ,  user = ";
    QTest::newRow("system proxy with credentials")
        << none << QStringList{"http_proxy=http://ann:S3cr3t-env-pass@a.example:1"} << none << "a.example:1"
        << "ann/S3cr3t-env-pass" << false << "" << 1
        << "UseIEProxySettings setProxy host = a.example , port = 1 ,  user = ann";
    QTest::newRow("system script: the worker follows the system")
        << none << (systemScript + QStringList{"http_proxy=a.example:1"}) << none << "" << "/" << true << "" << 1
        << "qsPacUrlFromIE = http://cfg.example/p.pac";
    QTest::newRow("system detection alone changes nothing") << none << QStringList{"auto_proxy="} << none << ""
                                                            << "/" << false << "" << 1 << "";
    QTest::newRow("importing wins over the user's proxy")
        << none << none << QStringList{"Proxy Enabled=true", "Proxy Http Host=u", "Proxy Http Port=1"} << "" << "/"
        << false << "" << 1 << "";
    QTest::newRow("user script") << none << QStringList{"http_proxy=a.example:1"} << userScript << "" << "/" << true
                                 << "http://cfg.example/u.pac" << 0 << "qsPacUrl = http://cfg.example/u.pac";
    QTest::newRow("user script enabled but empty")
        << none << none << userProxy + QStringList{"Automatic Config Url Enabled=true"} << "user.example:8888"
        << "joe/S3cr3t-user-pass" << false << "" << 0 << "";
    QTest::newRow("user proxy") << none << QStringList{"http_proxy=a.example:1"} << userProxy << "user.example:8888"
                                << "joe/S3cr3t-user-pass" << false << "" << 0
                                << "host = user.example, port = 8888, user = joe, pass = ***";
    QTest::newRow("user proxy, authorization off still read")
        << none << none << userProxy + QStringList{"Proxy Http Autorization Enabled=false"} << "user.example:8888"
        << "joe/S3cr3t-user-pass" << false << "" << 0 << "";
    QTest::newRow("user proxy, password stored in clear is not taken")
        << none << none
        << noImport + QStringList{"Proxy Enabled=true", "Proxy Http Host=user.example", "Proxy Http Port=8888",
                                  "Proxy Http Username=joe", "Proxy Http Password=S3cr3t-clear-pass"}
        << "user.example:8888" << "joe/" << false << "" << 0 << "user = joe, pass = ";
    QTest::newRow("user proxy, no port") << none << none
                                         << noImport + QStringList{"Proxy Enabled=true", "Proxy Http Host=u.example"}
                                         << "u.example:65535" << "/" << false << "" << 0
                                         << "host = u.example, port = -1, user = , pass = ";
    QTest::newRow("user proxy, empty host applied as read")
        << none << none << noImport + QStringList{"Proxy Enabled=true"} << ":65535" << "/" << false << "" << 0 << "";
    QTest::newRow("user proxy disabled") << none << none << userProxy + QStringList{"Proxy Enabled=false"} << ""
                                         << "/" << false << "" << 0 << "";
    QTest::newRow("-ui reads the system settings too") << QStringList{"-ui"} << QStringList{"http_proxy=a.example:1"}
                                                       << noImport << "a.example:1" << "/" << false << "" << 1 << "";
    QTest::newRow("-ui while importing reads them twice") << QStringList{"-ui"}
                                                          << QStringList{"http_proxy=a.example:1"} << none
                                                          << "a.example:1" << "/" << false << "" << 2 << "";
    QTest::newRow("-ui: the system script stays beside the user's proxy")
        << QStringList{"-ui"} << systemScript << userProxy << "user.example:8888" << "joe/S3cr3t-user-pass" << true
        << "" << 1 << "";
    QTest::newRow("-ui: the user's script replaces the system's") << QStringList{"-ui"} << systemScript << userScript
                                                                  << "" << "/" << true << "http://cfg.example/u.pac"
                                                                  << 1 << "";
}

void TestProxy::chooseProxy()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, settings);
    QFETCH(QString, proxy);
    QFETCH(QString, credentials);
    QFETCH(bool, autoConfig);
    QFETCH(QString, pacUrl);
    QFETCH(int, systemReads);
    QFETCH(QString, logLine);

    prepare(environment, settings);
    const qint64 logStart = logSize();
    const Vorlund::ProxyChoice choice = Vorlund::ChooseProxy(Options(options));
    prepare(QStringList(), QStringList());

    QCOMPARE(Describe(choice.proxy), proxy);
    if (proxy.isEmpty())
        QCOMPARE(choice.proxy.type(), QNetworkProxy::NoProxy);
    QCOMPARE(choice.proxy.user() + QLatin1Char('/') + choice.proxy.password(), credentials);
    QCOMPARE(choice.autoConfig, autoConfig);
    QCOMPARE(choice.pacUrl, pacUrl);

    const QByteArray text = logSince(logStart);
    QCOMPARE(text.count("getSettingsFromIE returned true!\n"), systemReads);
    if (!logLine.isEmpty())
        QVERIFY2(text.contains(logLine.toUtf8() + '\n'), text.constData());
    // The debug lines (LogVerbosity 3 here) say whether there is a password.
    QVERIFY2(!text.contains("S3cr3t"), text.constData());
}

void TestProxy::proxyCredentials_data()
{
    QTest::addColumn<QString>("user");        // --proxy-auth-user
    QTest::addColumn<int>("tries");
    QTest::addColumn<bool>("duringInstallation");
    QTest::addColumn<QStringList>("cached");  // "server|user|password", stored protected ("!password": as it is)
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<QString>("preset");      // "user/password" in the authenticator at the first 407
    QTest::addColumn<QStringList>("typed");   // the prompt's answers; when they run out, no terminal
    QTest::addColumn<QStringList>("offers");  // "user/password" of each answer while the proxy refuses all
    QTest::addColumn<int>("prompts");
    QTest::addColumn<int>("triesLeft");

    const QStringList cache{"other.example|bob|S3cr3t-other", "proxy.example|joe|S3cr3t-cached"};
    const QStringList typed{"S3cr3t-1", "S3cr3t-2", "S3cr3t-3"};
    const QString host = QStringLiteral("proxy.example");
    const QStringList none;

    QTest::newRow("nothing cached, no user") << "" << 3 << false << none << host << "/" << none << none << 0 << 3;
    QTest::newRow("cached credentials, once") << "" << 3 << false << cache << host << "/" << none
                                              << QStringList{"joe/S3cr3t-cached"} << 0 << 3;
    QTest::newRow("cached credentials refused already") << "" << 3 << false << cache << host << "joe/S3cr3t-cached"
                                                        << none << none << 0 << 3;
    QTest::newRow("host matched exactly") << "" << 3 << false << cache << "PROXY.example" << "/" << none << none << 0
                                          << 3;
    QTest::newRow("cached entry without user") << "" << 3 << false << QStringList{"proxy.example||S3cr3t-cached"}
                                               << host << "/" << none << none << 0 << 3;
    QTest::newRow("cached password not unprotectable: empty")
        << "" << 3 << false << QStringList{"proxy.example|joe|!S3cr3t-stored-in-clear"} << host << "/" << none
        << QStringList{"joe/"} << 0 << 3;
    QTest::newRow("a password per try") << "joe" << 2 << false << none << host << "/" << typed
                                        << QStringList{"joe/S3cr3t-1", "joe/S3cr3t-2"} << 2 << 0;
    QTest::newRow("the cache again after each refused password")
        << "joe" << 2 << false << cache << host << "/" << typed
        << QStringList{"joe/S3cr3t-cached", "joe/S3cr3t-1", "joe/S3cr3t-cached", "joe/S3cr3t-2", "joe/S3cr3t-cached"}
        << 2 << 0;
    QTest::newRow("-ui skips the cache") << "joe" << 1 << true << cache << host << "/" << typed
                                         << QStringList{"joe/S3cr3t-1"} << 1 << 0;
    QTest::newRow("-ui, no user") << "" << 1 << true << cache << host << "/" << typed << none << 0 << 1;
    QTest::newRow("no tries") << "joe" << 0 << false << none << host << "/" << typed << none << 0 << 0;
    QTest::newRow("negative tries") << "joe" << -1 << false << none << host << "/" << typed << none << 0 << -1;
    QTest::newRow("no terminal to ask: no try used") << "joe" << 3 << false << none << host << "/" << none << none
                                                     << 1 << 3;
    QTest::newRow("no terminal after a refused password")
        << "joe" << 3 << false << none << host << "/" << QStringList{"S3cr3t-1"} << QStringList{"joe/S3cr3t-1"} << 2
        << 2;
    QTest::newRow("an empty password is offered") << "joe" << 1 << false << none << host << "/" << QStringList{""}
                                                  << QStringList{"joe/"} << 1 << 0;
}

void TestProxy::proxyCredentials()
{
    QFETCH(QString, user);
    QFETCH(int, tries);
    QFETCH(bool, duringInstallation);
    QFETCH(QStringList, cached);
    QFETCH(QString, proxyHost);
    QFETCH(QString, preset);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, offers);
    QFETCH(int, prompts);
    QFETCH(int, triesLeft);

    QStringList entries{QStringLiteral("Cashed Data/size=%1").arg(cached.size())};
    for (int i = 0; i < cached.size(); ++i) {
        const QStringList parts = cached.at(i).split(QLatin1Char('|'));
        const QString item = QStringLiteral("Cashed Data/%1/").arg(i + 1);
        const bool inClear = parts.at(2).startsWith(QLatin1Char('!'));
        entries << item + QLatin1String("Proxy Server Name=") + parts.at(0)
                << item + QLatin1String("Proxy User Name=") + parts.at(1)
                << item + QLatin1String(inClear ? "Proxy User Password=" : "Proxy User Password:=")
                       + parts.at(2).mid(inClear ? 1 : 0);
    }
    prepare(QStringList(), entries);
    const qint64 logStart = logSize();

    int asked = 0;
    Vorlund::CProxyCredentials credentials(user, tries, duringInstallation, [&] {
        ++asked;
        return typed.isEmpty() ? QString(QChar(0xFFFF)) : typed.takeFirst();
    });
    QAuthenticator auth;
    auth.setUser(preset.section(QLatin1Char('/'), 0, 0));
    auth.setPassword(preset.section(QLatin1Char('/'), 1));
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, proxyHost, 3128);
    // The proxy refuses whatever it gets; Qt asks again with the refused pair
    // still in the authenticator.
    QStringList got;
    for (int round = 0; round < 10 && credentials.Answer(proxy, &auth, 6); ++round)
        got << auth.user() + QLatin1Char('/') + auth.password();
    prepare(QStringList(), QStringList());

    QCOMPARE(got, offers);
    QCOMPARE(asked, prompts);
    QCOMPARE(credentials.TriesLeft(), triesLeft);
    // The first line names the state given and the pair the proxy refused.
    const QByteArray text = logSince(logStart);
    const QString first = QStringLiteral("m_nState = 6, Proxy auth : server(%1) port(3128) user(%2) pwd(%3)\n")
                              .arg(proxyHost, preset.section(QLatin1Char('/'), 0, 0),
                                   preset.section(QLatin1Char('/'), 1).isEmpty() ? "no" : "yes");
    QVERIFY2(text.contains(first.toUtf8()), text.constData());
    QVERIFY2(!text.contains("S3cr3t"), text.constData());
}

void TestProxy::addressPasswordsNotLogged()
{
    const QString request = QStringLiteral("http://ann:S3cr3t-request@u.example/a.bin");
    const qint64 logStart = logSize();
    QString host;
    uint port = 0;

    // Nobody listens: the lookup fails with the network layer's own text.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString refused = QStringLiteral("http://joe:S3cr3t-pac@127.0.0.1:%1/p.pac").arg(closed.serverPort());
    closed.close();
    QCOMPARE(GetAutoProxy(request, host, port, refused), ProxyLookup::Failed);
    // A 404: that text repeats the script address whole (an encoded password here).
    if (m_nginxUp) {
        QString missing = m_nginx.url(QStringLiteral("missing.pac"));
        missing.replace(QLatin1String("http://"), QLatin1String("http://joe:S3cr3t%40pac@"));
        QCOMPARE(GetAutoProxy(request, host, port, missing), ProxyLookup::Failed);
    }

    // The choice's debug lines; the choice itself keeps the address whole.
    prepare(QStringList(), QStringList{"Import Settings From IE=false", "Automatic Config Url Enabled=true",
                                       "Automatic Config Url=http://joe:S3cr3t-pac@cfg.example/u.pac"});
    QCOMPARE(Vorlund::ChooseProxy(Vorlund::ProxyOptions()).pacUrl,
             QStringLiteral("http://joe:S3cr3t-pac@cfg.example/u.pac"));
    prepare(QStringList{"auto_proxy=http://amy:S3cr3t-sys@cfg.example/s.pac"}, QStringList());
    QVERIFY(Vorlund::ChooseProxy(Vorlund::ProxyOptions()).autoConfig);
    prepare(QStringList(), QStringList());

    const QByteArray text = logSince(logStart);
    QVERIFY2(!text.contains("S3cr3t"), text.constData());
    QVERIFY2(text.contains("qsPacUrl = http://joe:***@cfg.example/u.pac\n"), text.constData());
    QVERIFY2(text.contains("qsPacUrlFromIE = http://amy:***@cfg.example/s.pac\n"), text.constData());
    QVERIFY2(text.contains("proxy lookup for http://ann:***@u.example/a.bin with the script http://joe:***@127.0.0.1:"),
             text.constData());
}

void TestProxy::cleanupTestCase()
{
    // However many lookups ran, the resolver announced itself once.
    QVERIFY(LoadWinHttp());
    QCOMPARE(countLogLines(QStringLiteral("WINHTTP functions was loaded!")), 1);
    m_nginx.stop();
}

QTEST_GUILESS_MAIN(TestProxy)
#include "test_proxy.moc"
