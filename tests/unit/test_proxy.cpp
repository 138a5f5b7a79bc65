// Proxy discovery: the proxy list parser, the system settings read from the
// environment, the PAC helpers and evaluator, and the resolver against a real
// nginx, a file: address and a server that never answers.
#include <QAuthenticator>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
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

#include <fcntl.h>
#include <unistd.h>

#include "VorlundObjects/ProxySettings.h"
#include "network/proxy/AutoProxy.h"
#include "network/proxy/CInitAutoProxyThread.h"
#include "network/proxy/PacScript.h"
#include "network/proxy/ProxyList.h"
#include "network/proxy/SystemProxySettings.h"
#include "platform/Log.h"
#include "platform/PasswordProtect.h"
#include "updater/CUpdater.h"
#include "updater/UpdaterCommandLine.h"

// The controller's proxy fields, for the checks below.
class CUpdaterTestAccess {
public:
    static QNetworkProxy proxy(const CUpdater &u) { return u.m_pNetworkManager->proxy(); }
    static bool autoConfig(const CUpdater &u) { return u.m_bProxyAutoConfig; }
    static QString pacUrl(const CUpdater &u) { return u.m_qsPacUrl; }
    static QString downloadDir(const CUpdater &u) { return u.m_qsDownloadDir; }
    static int tries(const CUpdater &u) { return u.m_nProxyTryCount; }
    static int stateBefore(const CUpdater &u) { return u.m_nStateBeforeProxyConfig; }
    static void setState(CUpdater &u, int state) { u.m_nState = state; }
};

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
    void workerThread();
    void setupProxy_data();
    void setupProxy();
    void readUserProxySettings_data();
    void readUserProxySettings();
    void downloadDirDefault_data();
    void downloadDirDefault();
    void autoConfigDiversion();
    void proxyAuthentication_data();
    void proxyAuthentication();
    void addressPasswordsNotLogged();
    void cleanupTestCase();

private:
    int countLogLines(const QString &text) const;
    qint64 logSize() const { return QFileInfo(m_dir.filePath(QStringLiteral("vorlund.log"))).size(); }
    // What the log got after offset (the file is never removed: the log layer
    // notices that only once a second).
    QByteArray logSince(qint64 offset) const;
    bool writeFile(const QString &name, const QByteArray &data);
    // Replaces the proxy environment and the "Vorlund Home" user settings:
    // "key=value" as text, "key:=password" protected.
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
    // The console prompt must find no terminal, however the tests are started.
    const int devNull = open("/dev/null", O_RDONLY);
    QVERIFY(devNull >= 0);
    dup2(devNull, STDIN_FILENO);
    close(devNull);
    LogVerbosity = 3;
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

void TestProxy::autoProxy_data()
{
    QTest::addColumn<QString>("scriptUrl"); // "@name" = served by nginx, "file:name" = in the temp dir
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("requestUrl");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<int>("error"); // the logged error when the lookup fails, 0 for none

    const QByteArray twoProxies = PacReturning("PROXY first.example:8080; PROXY second.example:3128; DIRECT");
    QByteArray huge = "// padding\n" + QByteArray(2 * 1024 * 1024, ' ') + PacReturning("PROXY p:1");

    QTest::newRow("http script") << "@proxy.pac" << twoProxies << "http://updates.example/a.bin" << true
                                 << "first.example:8080" << 0;
    QTest::newRow("https request") << "@proxy.pac" << twoProxies << "https://updates.example/a.bin" << true
                                   << "first.example:8080" << 0;
    QTest::newRow("direct") << "@direct.pac" << PacReturning("DIRECT") << "http://updates.example/a.bin" << false
                            << "" << 0;
    QTest::newRow("throws") << "@throws.pac" << QByteArray("function FindProxyForURL(u, h) { throw 1; }")
                            << "http://updates.example/a.bin" << false << "" << int(PAC_ERROR_BAD_SCRIPT);
    QTest::newRow("not found") << "@missing.pac" << QByteArray() << "http://updates.example/a.bin" << false << ""
                               << int(PAC_ERROR_DOWNLOAD_FAILED);
    QTest::newRow("huge script over http") << "@huge.pac" << huge << "http://updates.example/a.bin" << false << ""
                                           << int(PAC_ERROR_DOWNLOAD_FAILED);
    QTest::newRow("file script") << "file:local.pac" << twoProxies << "http://updates.example/a.bin" << true
                                 << "first.example:8080" << 0;
    QTest::newRow("huge file script") << "file:huge.pac" << huge << "http://updates.example/a.bin" << false << ""
                                      << int(PAC_ERROR_DOWNLOAD_FAILED);
    QTest::newRow("missing file") << "file:absent.pac" << QByteArray() << "http://updates.example/a.bin" << false
                                  << "" << int(PAC_ERROR_DOWNLOAD_FAILED);
    QTest::newRow("unsupported scheme") << "ftp://127.0.0.1/proxy.pac" << QByteArray()
                                        << "http://updates.example/a.bin" << false << ""
                                        << int(PAC_ERROR_UNRECOGNIZED_SCHEME);
    QTest::newRow("request without host") << "@proxy.pac" << twoProxies << "file:///etc/hosts" << false << ""
                                          << int(PAC_ERROR_INVALID_URL);
}

void TestProxy::autoProxy()
{
    QFETCH(QString, scriptUrl);
    QFETCH(QByteArray, script);
    QFETCH(QString, requestUrl);
    QFETCH(bool, ok);
    QFETCH(QString, proxy);
    QFETCH(int, error);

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

    const QString errorLine = QStringLiteral("WinHttpGetProxyForUrl returns error %1").arg(error);
    const int before = countLogLines(errorLine);
    QString host;
    uint port = 0;
    QCOMPARE(GetAutoProxy(requestUrl, host, port, scriptUrl), ok);
    if (ok)
        QCOMPARE(QStringLiteral("%1:%2").arg(host).arg(port), proxy);
    if (error)
        QCOMPARE(countLogLines(errorLine) - before, 1);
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
    QVERIFY(!GetAutoProxy(QStringLiteral("http://updates.example/a.bin"), host, port,
                          QStringLiteral("http://127.0.0.1:%1/proxy.pac").arg(silent.serverPort())));
    QCOMPARE(countLogLines(errorLine) - before, 1);
}

// ---------------------------------------------------------------------------

void TestProxy::proxyFromSystem_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("requestUrl");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("proxy");

    QTest::newRow("http list entry") << QStringList{"http_proxy=a:1", "https_proxy=b:2"} << "http://x.example/"
                                     << true << "a:1";
    QTest::newRow("https list entry") << QStringList{"http_proxy=a:1", "https_proxy=b:2"} << "https://x.example/"
                                      << true << "b:2";
    QTest::newRow("no https entry") << QStringList{"http_proxy=a:1"} << "https://x.example/" << false << "";
    QTest::newRow("nothing set") << QStringList() << "http://x.example/" << false << "";
    QTest::newRow("script wins over list") << QStringList{"auto_proxy=file:SCRIPT", "http_proxy=a:1"}
                                           << "http://x.example/" << true << "script.example:81";
    QTest::newRow("failing script falls back to list")
        << QStringList{"auto_proxy=file:/nonexistent/proxy.pac", "http_proxy=a:1"} << "http://x.example/" << true
        << "a:1";
    QTest::newRow("bad variable") << QStringList{"http_proxy=http://"} << "http://x.example/" << false << "";
}

void TestProxy::proxyFromSystem()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, requestUrl);
    QFETCH(bool, ok);
    QFETCH(QString, proxy);

    QVERIFY(writeFile(QStringLiteral("system.pac"), PacReturning("PROXY script.example:81")));
    const char *names[] = {"auto_proxy", "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"};
    for (const char *name : names)
        qunsetenv(name);
    for (QString entry : environment) {
        entry.replace(QLatin1String("file:SCRIPT"),
                      QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("system.pac"))).toString());
        qputenv(entry.section(QLatin1Char('='), 0, 0).toLatin1().constData(),
                entry.section(QLatin1Char('='), 1).toUtf8());
    }
    QString host;
    uint port = 0;
    const bool got = GetProxyFromSystem(requestUrl, host, port, requestUrl.startsWith(QLatin1String("https")));
    for (const char *name : names)
        qunsetenv(name);
    QCOMPARE(got, ok);
    if (ok)
        QCOMPARE(QStringLiteral("%1:%2").arg(host).arg(port), proxy);
}

void TestProxy::workerThread()
{
    QVERIFY(writeFile(QStringLiteral("worker.pac"), PacReturning("PROXY worker.example:3129")));
    const QByteArray scriptUrl = QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("worker.pac"))).toEncoded();
    QPointer<Vorlund::CInitAutoProxyThread> worker =
        new Vorlund::CInitAutoProxyThread(QByteArray("http://updates.example/a%20b.bin"), scriptUrl);
    QSignalSpy detected(worker.data(), &Vorlund::CInitAutoProxyThread::proxyDetected);
    worker->start();
    QVERIFY(detected.wait(30000));
    QCOMPARE(detected.first().at(0).toBool(), true);
    QCOMPARE(detected.first().at(1).toString(), QStringLiteral("worker.example"));
    QCOMPARE(detected.first().at(2).toUInt(), 3129u);
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 10000); // deleted itself after finishing
}

// ---------------------------------------------------------------------------
// The controller's side: SetupProxy, the detour through state 19, and 407.

namespace {

const char *const kProxyVariables[] = {"auto_proxy", "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                       "ALL_PROXY"};
const char kUserProxy[] = "User Preferences/Proxy/";

QString Describe(const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::HttpProxy)
        return QString();
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

UpdaterCommandLine MakeCommandLine(const QStringList &options)
{
    return UpdaterCommandLine(QStringList{QStringLiteral("vld_updater_ctl"), QStringLiteral("check"),
                                          QStringLiteral("-u"), QStringLiteral("home")}
                              + options);
}

} // namespace

void TestProxy::prepare(const QStringList &environment, const QStringList &entries)
{
    for (const char *name : kProxyVariables)
        qunsetenv(name);
    for (const QString &entry : environment)
        qputenv(entry.section(QLatin1Char('='), 0, 0).toLatin1().constData(),
                entry.section(QLatin1Char('='), 1).toUtf8());
    QSettings settings(QStringLiteral("Vorlund Software"), QStringLiteral("Vorlund Home"));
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

void TestProxy::setupProxy_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("settings"); // below "User Preferences/Proxy/"
    QTest::addColumn<QString>("proxy");         // "host:port" of an HTTP proxy, "" for none
    QTest::addColumn<QString>("credentials");   // "user/password"
    QTest::addColumn<bool>("autoConfig");
    QTest::addColumn<QString>("pacUrl");

    const QStringList userProxy{"Import Settings From IE=false", "Proxy Enabled=true",
                                "Proxy Http Host=user.example", "Proxy Http Port=8888",
                                "Proxy Http Username=joe", "Proxy Http Password:=S3cr3t-user-pass"};
    const QStringList noImport{"Import Settings From IE=false"};

    QTest::newRow("nothing: direct") << QStringList() << QStringList() << QStringList() << "" << "/" << false << "";
    QTest::newRow("command line") << QStringList{"-ps", "cmd.example", "-po", "8080"} << QStringList()
                                  << QStringList() << "cmd.example:8080" << "/" << false << "";
    QTest::newRow("command line, default port") << QStringList{"-ps", "cmd.example"} << QStringList()
                                                << QStringList() << "cmd.example:3128" << "/" << false << "";
    QTest::newRow("command line, port 0") << QStringList{"-ps", "cmd.example", "-po", "0"} << QStringList()
                                          << QStringList() << "cmd.example:3128" << "/" << false << "";
    QTest::newRow("command line URL") << QStringList{"-ps", "http://cmd.example:8081"} << QStringList()
                                      << QStringList() << "cmd.example:8081" << "/" << false << "";
    QTest::newRow("command line URL, port option wins") << QStringList{"-ps", "http://cmd.example:8081", "-po", "9000"}
                                                        << QStringList() << QStringList() << "cmd.example:9000" << "/"
                                                        << false << "";
    QTest::newRow("command line URL without port") << QStringList{"-ps", "http://cmd.example/"} << QStringList()
                                                   << QStringList() << "cmd.example:3128" << "/" << false << "";
    QTest::newRow("command line host:port") << QStringList{"-ps", "cmd.example:8082"} << QStringList()
                                            << QStringList() << "cmd.example:8082" << "/" << false << "";
    QTest::newRow("command line hides the rest")
        << QStringList{"-ps", "cmd.example"} << QStringList{"http_proxy=env.example:1", "auto_proxy=http://c/p.pac"}
        << userProxy << "cmd.example:3128" << "/" << false << "";
    QTest::newRow("system list") << QStringList() << QStringList{"http_proxy=a.example:1", "https_proxy=b.example:2"}
                                 << QStringList() << "a.example:1" << "/" << false << "";
    QTest::newRow("system proxy with credentials")
        << QStringList() << QStringList{"http_proxy=http://ann:S3cr3t-env-pass@a.example:1"} << QStringList()
        << "a.example:1" << "ann/S3cr3t-env-pass" << false << "";
    QTest::newRow("system script: the worker follows the system")
        << QStringList() << QStringList{"auto_proxy=http://cfg.example/p.pac", "http_proxy=a.example:1"}
        << QStringList() << "" << "/" << true << "";
    QTest::newRow("system detection alone changes nothing") << QStringList() << QStringList{"auto_proxy="}
                                                            << QStringList() << "" << "/" << false << "";
    QTest::newRow("importing wins over the user's proxy") << QStringList() << QStringList()
                                                          << QStringList{"Proxy Enabled=true", "Proxy Http Host=u",
                                                                         "Proxy Http Port=1"}
                                                          << "" << "/" << false << "";
    QTest::newRow("user script") << QStringList() << QStringList{"http_proxy=a.example:1"}
                                 << noImport + QStringList{"Automatic Config Url Enabled=true",
                                                           "Automatic Config Url=http://cfg.example/u.pac"}
                                 << "" << "/" << true << "http://cfg.example/u.pac";
    QTest::newRow("user script enabled but empty")
        << QStringList() << QStringList() << userProxy + QStringList{"Automatic Config Url Enabled=true"}
        << "user.example:8888" << "joe/S3cr3t-user-pass" << false << "";
    QTest::newRow("user proxy") << QStringList() << QStringList() << userProxy << "user.example:8888"
                                << "joe/S3cr3t-user-pass" << false << "";
    QTest::newRow("user proxy, authorization off still read")
        << QStringList() << QStringList() << userProxy + QStringList{"Proxy Http Autorization Enabled=false"}
        << "user.example:8888" << "joe/S3cr3t-user-pass" << false << "";
    QTest::newRow("user proxy, password stored in clear is not taken")
        << QStringList() << QStringList()
        << noImport + QStringList{"Proxy Enabled=true", "Proxy Http Host=user.example", "Proxy Http Port=8888",
                                  "Proxy Http Username=joe", "Proxy Http Password=S3cr3t-clear-pass"}
        << "user.example:8888" << "joe/" << false << "";
    QTest::newRow("user proxy, empty host applied as read")
        << QStringList() << QStringList() << noImport + QStringList{"Proxy Enabled=true"} << ":65535" << "/" << false
        << "";
    QTest::newRow("-ui reads the system settings too") << QStringList{"-ui"} << QStringList{"http_proxy=a.example:1"}
                                                       << noImport << "a.example:1" << "/" << false << "";
}

void TestProxy::setupProxy()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, settings);
    QFETCH(QString, proxy);
    QFETCH(QString, credentials);
    QFETCH(bool, autoConfig);
    QFETCH(QString, pacUrl);

    prepare(environment, settings);
    const UpdaterCommandLine cmdLine = MakeCommandLine(options);
    const qint64 logStart = logSize();
    {
        CUpdater updater(cmdLine);
        const QNetworkProxy got = CUpdaterTestAccess::proxy(updater);
        QCOMPARE(Describe(got), proxy);
        QCOMPARE(got.user() + QLatin1Char('/') + got.password(), credentials);
        QCOMPARE(CUpdaterTestAccess::autoConfig(updater), autoConfig);
        QCOMPARE(CUpdaterTestAccess::pacUrl(updater), pacUrl);
    }
    prepare(QStringList(), QStringList());

    // The debug lines (LogVerbosity 3 here) say whether there is a password.
    const QByteArray text = logSince(logStart);
    QVERIFY2(!text.contains("S3cr3t"), text.constData());
    if (proxy.startsWith(QLatin1String("user.example")))
        QVERIFY(text.contains(credentials.endsWith(QLatin1Char('/')) ? "user = joe, pass = \n"
                                                                     : "user = joe, pass = ***\n"));
}

void TestProxy::readUserProxySettings_data()
{
    QTest::addColumn<QStringList>("settings"); // below "User Preferences/Proxy/"
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("result");       // "host:port user/password", "" for false

    const QStringList both{"Proxy Enabled=true",
                           "Proxy Http Host=h.example",
                           "Proxy Http Port=1",
                           "Proxy Http Autorization Enabled=true",
                           "Proxy Http Username=hu",
                           "Proxy Http Password:=S3cr3t-h",
                           "Proxy Https Host=s.example",
                           "Proxy Https Port=2",
                           "Proxy Https Autorization Enabled=true",
                           "Proxy Https Username=su",
                           "Proxy Https Password:=S3cr3t-s"};
    QTest::newRow("http") << both << false << false << "h.example:1 hu/S3cr3t-h";
    QTest::newRow("https, common server") << both << true << false << "h.example:1 hu/S3cr3t-h";
    QTest::newRow("https, own server") << both + QStringList{"Proxy Do Not Use Common Server=true"} << true << false
                                       << "s.example:2 su/S3cr3t-s";
    QTest::newRow("http ignores the https server") << both + QStringList{"Proxy Do Not Use Common Server=true"}
                                                   << false << false << "h.example:1 hu/S3cr3t-h";
    QTest::newRow("disabled") << both + QStringList{"Proxy Enabled=false"} << false << false << "";
    QTest::newRow("disabled, forced") << both + QStringList{"Proxy Enabled=false"} << false << true
                                      << "h.example:1 hu/S3cr3t-h";
    QTest::newRow("no host") << QStringList{"Proxy Enabled=true", "Proxy Http Port=1"} << false << false << "";
    QTest::newRow("no port") << QStringList{"Proxy Enabled=true", "Proxy Http Host=h.example"} << false << false
                             << "";
    QTest::newRow("no host, forced") << QStringList{"Proxy Http Port=1"} << false << true << ":1 /";
    QTest::newRow("no port, forced") << QStringList{"Proxy Http Host=h.example"} << false << true
                                     << "h.example:-1 /";
    QTest::newRow("authorization off") << both + QStringList{"Proxy Http Autorization Enabled=false"} << false
                                       << false << "h.example:1 /";
    QTest::newRow("authorization off, forced") << both + QStringList{"Proxy Http Autorization Enabled=false"}
                                               << false << true << "h.example:1 hu/S3cr3t-h";
}

void TestProxy::readUserProxySettings()
{
    QFETCH(QStringList, settings);
    QFETCH(bool, https);
    QFETCH(bool, force);
    QFETCH(QString, result);

    prepare(QStringList(), QStringList{"Import Settings From IE=false"});
    const UpdaterCommandLine cmdLine = MakeCommandLine({QStringLiteral("-ui")});
    CUpdater updater(cmdLine);
    prepare(QStringList(), settings);
    QSettings store(QStringLiteral("Vorlund Software"), QStringLiteral("Vorlund Home"));
    QString host = QStringLiteral("untouched"), user = QStringLiteral("untouched"), password;
    int port = 7;
    const bool ok = updater.ReadUserProxySettings(store, host, port, user, password, https, force);
    prepare(QStringList(), QStringList());
    QCOMPARE(ok, !result.isEmpty());
    if (ok)
        QCOMPARE(QStringLiteral("%1:%2 %3/%4").arg(host).arg(port).arg(user, password), result);
}

void TestProxy::downloadDirDefault_data()
{
    QTest::addColumn<bool>("downloadsExists");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("expected"); // below HOME, or the setting

    QTest::newRow("home") << false << "" << "";
    QTest::newRow("Downloads") << true << "" << "/Downloads";
    QTest::newRow("setting wins") << true << "/srv/updates" << "/srv/updates";
}

void TestProxy::downloadDirDefault()
{
    QFETCH(bool, downloadsExists);
    QFETCH(QString, setting);
    QFETCH(QString, expected);

    const QString home = m_dir.filePath(QStringLiteral("home"));
    QDir(home).rmdir(QStringLiteral("Downloads"));
    if (downloadsExists)
        QVERIFY(QDir(home).mkdir(QStringLiteral("Downloads")));
    prepare(QStringList(), QStringList());
    if (!setting.isEmpty())
        QSettings(QStringLiteral("Vorlund Software"), QStringLiteral("Vorlund Home"))
            .setValue(QStringLiteral("User Preferences/Update/Download Path"), setting);
    const UpdaterCommandLine cmdLine = MakeCommandLine({QStringLiteral("-ui")}); // -ui: nothing written back
    CUpdater updater(cmdLine);
    QCOMPARE(CUpdaterTestAccess::downloadDir(updater), setting.isEmpty() ? home + expected : setting);
}

void TestProxy::autoConfigDiversion()
{
    prepare(QStringList(), QStringList{"Import Settings From IE=false", "Automatic Config Url Enabled=true",
                                       "Automatic Config Url=http://cfg.example/u.pac"});
    const UpdaterCommandLine cmdLine = MakeCommandLine({QStringLiteral("-ui")});
    CUpdater updater(cmdLine);
    QVERIFY(CUpdaterTestAccess::autoConfig(updater));

    CUpdaterTestAccess::setState(updater, CUpdater::StateDownloadNext);
    QVERIFY(updater.NeedsProxyAutoConfig(QStringLiteral("http://u.example/a.bin")));
    QCOMPARE(updater.State(), int(CUpdater::StateProxyAutoConfig));
    QCOMPARE(CUpdaterTestAccess::stateBefore(updater), int(CUpdater::StateDownloadNext));

    updater.OnProxyAutoConfig(true, QStringLiteral("pac.example"), 3130);
    QCOMPARE(updater.State(), int(CUpdater::StateProxyAutoConfigDone));
    QCOMPARE(updater.ExitCode(), 0);
    QCOMPARE(Describe(CUpdaterTestAccess::proxy(updater)), QStringLiteral("pac.example:3130"));

    // The same address again (the second HEAD): no detour.
    CUpdaterTestAccess::setState(updater, CUpdater::StateProbeRange);
    QVERIFY(!updater.NeedsProxyAutoConfig(QStringLiteral("http://u.example/a.bin")));
    QCOMPARE(updater.State(), int(CUpdater::StateProbeRange));
    // The next file: a new lookup, which fails.
    QVERIFY(updater.NeedsProxyAutoConfig(QStringLiteral("http://u.example/b.bin")));
    QCOMPARE(CUpdaterTestAccess::stateBefore(updater), int(CUpdater::StateProbeRange));
    const int before = countLogLines(
        QStringLiteral("Proxy auto configuration failed. URL : http://u.example/b.bin. PAC : http://cfg.example/u.pac"));
    updater.OnProxyAutoConfig(false, QString(), 0);
    QCOMPARE(updater.ExitCode(), 23);
    QCOMPARE(updater.State(), int(CUpdater::StateProxyAutoConfigDone));
    QCOMPARE(countLogLines(QStringLiteral(
                 "Proxy auto configuration failed. URL : http://u.example/b.bin. PAC : http://cfg.example/u.pac")),
             before + 1);

    // Once the run is ending nothing moves it any more.
    updater.Finish(23);
    QVERIFY(!updater.NeedsProxyAutoConfig(QStringLiteral("http://u.example/b.bin")));
    QVERIFY(updater.NeedsProxyAutoConfig(QStringLiteral("http://u.example/c.bin")));
    QCOMPARE(updater.State(), int(CUpdater::StateExit));
    prepare(QStringList(), QStringList());
}

void TestProxy::proxyAuthentication_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("cached");   // "server|user|password", password stored protected
                                               // ("!password": stored as it is)
    QTest::addColumn<QString>("proxyHost");
    QTest::addColumn<QString>("preset");       // "user/password" already in the authenticator
    QTest::addColumn<QString>("credentials");  // "user/password" handed to the proxy
    QTest::addColumn<int>("exitCode");         // 0: the request goes on

    const QStringList cache{"other.example|bob|S3cr3t-other", "proxy.example|joe|S3cr3t-cached"};
    QTest::newRow("cached credentials") << QStringList() << cache << "proxy.example" << "/"
                                        << "joe/S3cr3t-cached" << 0;
    QTest::newRow("cached credentials refused, no user") << QStringList() << cache << "proxy.example"
                                                         << "joe/S3cr3t-cached" << "joe/S3cr3t-cached" << 5;
    QTest::newRow("host matched exactly") << QStringList() << cache << "PROXY.example" << "/" << "/" << 5;
    QTest::newRow("nothing cached, no user") << QStringList() << QStringList() << "proxy.example" << "/" << "/" << 5;
    QTest::newRow("-ui skips the cache") << QStringList{"-ui"} << cache << "proxy.example" << "/" << "/" << 5;
    QTest::newRow("user, no terminal to ask") << QStringList{"-pu", "joe"} << QStringList() << "proxy.example"
                                              << "/" << "/" << 5;
    QTest::newRow("user, no tries") << QStringList{"-pu", "joe", "-pc", "0"} << QStringList() << "proxy.example"
                                    << "/" << "/" << 5;
    QTest::newRow("user, try count not a number") << QStringList{"-pu", "joe", "-pc", "many"} << QStringList()
                                                  << "proxy.example" << "/" << "/" << 5;
    QTest::newRow("cached entry without user") << QStringList() << QStringList{"proxy.example||S3cr3t-cached"}
                                               << "proxy.example" << "/" << "/" << 5;
    QTest::newRow("cached password not unprotectable: empty")
        << QStringList() << QStringList{"proxy.example|joe|!S3cr3t-stored-in-clear"} << "proxy.example" << "/"
        << "joe/" << 0;
}

void TestProxy::proxyAuthentication()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, cached);
    QFETCH(QString, proxyHost);
    QFETCH(QString, preset);
    QFETCH(QString, credentials);
    QFETCH(int, exitCode);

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
    const UpdaterCommandLine cmdLine = MakeCommandLine(options);
    {
        CUpdater updater(cmdLine);
        CUpdaterTestAccess::setState(updater, CUpdater::StateDownloadNext);
        const int tries = CUpdaterTestAccess::tries(updater);
        QAuthenticator auth;
        auth.setUser(preset.section(QLatin1Char('/'), 0, 0));
        auth.setPassword(preset.section(QLatin1Char('/'), 1));
        updater.ProxyAuthenticationRequired(QNetworkProxy(QNetworkProxy::HttpProxy, proxyHost, 3128), &auth);

        QCOMPARE(auth.user() + QLatin1Char('/') + auth.password(), credentials);
        QCOMPARE(updater.ExitCode(), exitCode);
        QCOMPARE(updater.State(), exitCode ? int(CUpdater::StateExit) : int(CUpdater::StateDownloadNext));
        QCOMPARE(CUpdaterTestAccess::tries(updater), tries); // neither the cache nor a refusal uses a try
    }
    prepare(QStringList(), QStringList());

    const QByteArray text = logSince(logStart);
    QVERIFY2(!text.contains("S3cr3t"), text.constData());
    if (exitCode)
        QVERIFY(text.contains("Proxy authentication failed."));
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
    QVERIFY(!GetAutoProxy(request, host, port, refused));
    // A 404: that text repeats the script address whole (an encoded password here).
    if (m_nginxUp) {
        QString missing = m_nginx.url(QStringLiteral("missing.pac"));
        missing.replace(QLatin1String("http://"), QLatin1String("http://joe:S3cr3t%40pac@"));
        QVERIFY(!GetAutoProxy(request, host, port, missing));
    }

    // The controller's message and debug line.
    prepare(QStringList(), QStringList{"Import Settings From IE=false", "Automatic Config Url Enabled=true",
                                       "Automatic Config Url=http://joe:S3cr3t-pac@cfg.example/u.pac"});
    {
        const UpdaterCommandLine cmdLine = MakeCommandLine({QStringLiteral("-ui")});
        CUpdater updater(cmdLine);
        CUpdaterTestAccess::setState(updater, CUpdater::StateDownloadNext);
        QVERIFY(updater.NeedsProxyAutoConfig(request));
        updater.OnProxyAutoConfig(false, QString(), 0);
        QCOMPARE(updater.ExitCode(), 23);
    }
    prepare(QStringList(), QStringList());

    const QByteArray text = logSince(logStart);
    QVERIFY2(!text.contains("S3cr3t"), text.constData());
    QVERIFY2(text.contains("Proxy auto configuration failed. URL : http://ann:***@u.example/a.bin. "
                           "PAC : http://joe:***@cfg.example/u.pac\n"),
             text.constData());
    QVERIFY2(text.contains("qsPacUrl = http://joe:***@cfg.example/u.pac\n"), text.constData());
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
