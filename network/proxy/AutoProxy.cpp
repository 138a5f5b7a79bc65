/*
 * Finds the proxy for one request address by proxy auto-configuration. A script is fetched from a
 * file, http or https address, or from the fixed wpad location when no address is given. It is
 * then handed on standard input to the separate vld_pac_eval program together with the request URL
 * and host, and its answer is turned into a host and port. GetAutoProxy runs that chain and
 * reduces every outcome to Proxy, Direct or Failed. GetProxyFromSystem tries the system's
 * auto-detection, then its script address, then its fixed proxy list, and every failure is carried
 * as a code and text through Fail and logged with address passwords masked.
 */
#include "network/proxy/AutoProxy.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <mutex>

#include "network/proxy/PacScript.h"
#include "network/proxy/ProxyList.h"
#include "network/proxy/SystemProxySettings.h"
#include "platform/Console.h"
#include "platform/Log.h"

namespace {

// The script source used when no script address is given, that is, for auto-detection.
const char kWpadUrl[] = "http://wpad/wpad.dat";
// The evaluator stops itself at kPacEvaluationTimeoutMs; this is the margin
// for its start-up before it is killed.
constexpr int kEvaluatorGraceMs = 1500;
// Bounds both the wait for the evaluator to start and the wait for it to end after it is killed.
constexpr int kEvaluatorStartMs = 3000;

// Writes the code and text to the caller's out-parameters and returns false, so that each failure
// path is a single return.
bool Fail(int code, const QString &why, int &error, QString &detail)
{
    error = code;
    detail = why;
    return false;
}

bool ReadLocalScript(const QUrl &url, QByteArray &script, int &error, QString &detail)
{
    // Only an empty host or localhost is accepted; any other host in a file: address is refused as
    // not local.
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
        return Fail(PAC_ERROR_INVALID_URL, QStringLiteral("a file: address must name a local file"), error, detail);
    const QString path = url.toLocalFile();
    // Only a regular file: a FIFO would block the open, a device never ends.
    const QFileInfo info(path);
    // Checked before opening, because a FIFO or device opened for reading could block or never
    // reach an end.
    if (!info.isFile())
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, QStringLiteral("%1 is not a readable file").arg(path), error, detail);
    if (info.size() > kPacScriptMaxBytes)
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kPacScriptMaxBytes),
                    error, detail);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, file.errorString(), error, detail);
    // The size check above can be stale if the file grows in between, so one byte beyond the limit
    // is read. Example: with a limit of N, a read of N+1 bytes fails below.
    script = file.read(kPacScriptMaxBytes + 1);
    if (script.size() > kPacScriptMaxBytes)
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kPacScriptMaxBytes),
                    error, detail);
    return true;
}

// Never through a proxy: the script is what tells which proxy to use.
bool DownloadScript(const QUrl &url, QByteArray &script, int &error, QString &detail)
{
    QNetworkAccessManager manager;
    // Set explicitly so that no application-wide proxy is applied to this fetch.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    // Redirects are followed for at most 5 hops, and never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    // The network cache is bypassed, so an edited script is seen on the next lookup.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = manager.get(request);

    QByteArray body;
    bool tooLarge = false;
    bool timedOut = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The reply is the context object, so the lambda cannot run after the reply is deleted; the
    // abort ends the reply, finished fires, and the loop quits.
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    // A declared Content-Length over the limit is refused before any body arrives.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > kPacScriptMaxBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        // Reads only up to one byte past the limit. Example: with a limit of 1000 and 990 bytes
        // held, at most 11 more are taken.
        body += reply->read(kPacScriptMaxBytes + 1 - body.size());
        if (body.size() > kPacScriptMaxBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(kPacFetchTimeoutMs);
    // A reply that has already finished would leave exec waiting for a signal that was already
    // sent.
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QString errorText = reply->errorString();
    // Bytes that arrived after the last readyRead are still buffered in the reply and are taken
    // here, again capped at one byte past the limit.
    if (!tooLarge && !timedOut && networkError == QNetworkReply::NoError)
        body += reply->read(kPacScriptMaxBytes + 1 - body.size());
    // Status, error and text are copied out first, since the reply is deleted before the manager
    // that made it.
    delete reply;

    // Timeout and size are tested before the network error because an abort also sets an error,
    // and the real cause should be reported.
    if (timedOut)
        return Fail(PAC_ERROR_TIMEOUT, QStringLiteral("no answer within %1 ms").arg(kPacFetchTimeoutMs), error, detail);
    if (tooLarge || body.size() > kPacScriptMaxBytes)
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, QStringLiteral("larger than %1 bytes").arg(kPacScriptMaxBytes), error,
                    detail);
    if (networkError != QNetworkReply::NoError)
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, errorText, error, detail);
    // A body served with any status outside 200 to 299 is not taken as the script.
    if (status < 200 || status > 299)
        return Fail(PAC_ERROR_DOWNLOAD_FAILED, QStringLiteral("HTTP status %1").arg(status), error, detail);
    script = body;
    return true;
}

// The first line carries only the code; the second adds the detail, masked against both addresses
// because it may quote either one, and flattened to one line.
void LogLookupFailure(const QString &url, const QString &scriptUrl, int error, const QString &detail)
{
    LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "WinHttpGetProxyForUrl returns error %d", error);
    // The detail may quote the script's own words: one log line still.
    LOG_IF(LOG_LEVEL_WARNING, LOG_COMPONENT_PROXY, "proxy lookup for %s with the script %s: %s",
           qPrintable(OneLine(HideUrlPassword(url, url))), qPrintable(OneLine(HideUrlPassword(scriptUrl, scriptUrl))),
           qPrintable(OneLine(HideUrlPassword(HideUrlPassword(detail, scriptUrl), url))));
}

// One of the answer's entries is DIRECT (in any case, as browsers read it).
bool AnswerHasDirect(const QString &answer)
{
    // Empty pieces are skipped and each entry is simplified, so " direct " and "Direct" both
    // count.
    const QStringList entries = answer.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        if (entry.simplified().compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

bool LoadWinHttp()
{
    // The static flag makes the log line appear once per process even across threads; the function
    // returns true on every call.
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "WINHTTP functions was loaded!");
    });
    return true;
}

QString HideUrlPassword(QString text, const QString &url)
{
    const QUrl parsed(url);
    // As written (percent-encoded) and as the network layer prints it.
    for (const QString &password : {parsed.password(QUrl::FullyEncoded), parsed.password()}) {
        if (!password.isEmpty())
            text.replace(QLatin1Char(':') + password + QLatin1Char('@'), QLatin1String(":***@"));
    }
    return text;
}

QString PacEvaluatorPath()
{
    // applicationDirPath needs a QCoreApplication; without one the empty result makes RunPacScript
    // report the evaluator as not installed.
    if (!QCoreApplication::instance())
        return QString();
    const QString dir = QCoreApplication::applicationDirPath();
    // The first candidate is the program's own folder, then a libexec folder beside it; the first
    // regular, executable file wins.
    const QString candidates[] = {dir + QLatin1String("/vld_pac_eval"),
                                  dir + QLatin1String("/../libexec/vld_updater_ctl/vld_pac_eval")};
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return QString();
}

bool FetchPacScript(const QString &scriptUrl, QByteArray &script, int &error, QString &detail)
{
    // Strict parsing refuses malformed addresses instead of correcting them.
    const QUrl url(scriptUrl, QUrl::StrictMode);
    if (!url.isValid())
        return Fail(PAC_ERROR_INVALID_URL, QStringLiteral("not a valid address"), error, detail);
    // The scheme is compared in lower case, so "HTTP" and "http" are treated alike.
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        return ReadLocalScript(url, script, error, detail);
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return DownloadScript(url, script, error, detail);
    return Fail(PAC_ERROR_UNRECOGNIZED_SCHEME, QStringLiteral("only http, https and file addresses are fetched"),
                error, detail);
}

bool RunPacScript(const QByteArray &script, const QString &url, const QString &host, QString &answer, int &error,
                  QString &detail)
{
    const QString program = PacEvaluatorPath();
    if (program.isEmpty())
        return Fail(PAC_ERROR_EVALUATOR, QStringLiteral("the evaluator vld_pac_eval is not installed"), error, detail);
    QProcess process;
    process.setProgram(program);
    // The request URL and host go as arguments, and the script itself goes on standard input.
    process.setArguments({url, host});
    process.start();
    if (!process.waitForStarted(kEvaluatorStartMs))
        return Fail(PAC_ERROR_EVALUATOR, process.errorString(), error, detail);
    process.write(script);
    // Closing the write channel lets the evaluator see the end of the script.
    process.closeWriteChannel();
    // The wait allows the evaluator's own evaluation limit plus a grace period for start-up; past
    // that, the process is killed.
    if (!process.waitForFinished(kPacEvaluationTimeoutMs + kEvaluatorGraceMs)) {
        process.kill();
        // The killed process is waited for so that it has ended before the QProcess object is
        // destroyed.
        process.waitForFinished(kEvaluatorStartMs);
        return Fail(PAC_ERROR_BAD_SCRIPT, QStringLiteral("the script did not finish in time"), error, detail);
    }
    // Standard error is read once here and reused as the reason in every failure text below.
    const QString reason = QString::fromUtf8(process.readAllStandardError()).trimmed();
    if (process.exitStatus() == QProcess::CrashExit)
        return Fail(PAC_ERROR_BAD_SCRIPT, QStringLiteral("the evaluator was ended by the system (memory?): %1").arg(reason),
                    error, detail);
    // Exit codes 1 to 3 are charged to the script; any other non-zero code is charged to the
    // evaluator.
    switch (process.exitCode()) {
    case 0:
        // All of standard output is the answer, for example "PROXY p:8080; DIRECT".
        answer = QString::fromUtf8(process.readAllStandardOutput());
        return true;
    case 1:
    case 2:
    case 3:
        return Fail(PAC_ERROR_BAD_SCRIPT, reason, error, detail);
    default:
        return Fail(PAC_ERROR_EVALUATOR, QStringLiteral("exit status %1: %2").arg(process.exitCode()).arg(reason), error,
                    detail);
    }
}

ProxyLookup GetAutoProxy(const QString &url, QString &host, uint &port, const QString &scriptUrl)
{
    if (!LoadWinHttp())
        return ProxyLookup::Failed;
    // An empty script address selects auto-detection through the wpad address.
    const bool autoDetect = scriptUrl.isEmpty();
    const QString scriptSource = autoDetect ? QString::fromLatin1(kWpadUrl) : scriptUrl;
    int error = 0;
    QString detail;
    QByteArray script;
    QString answer;
    const QUrl requestUrl(url, QUrl::StrictMode);
    // Checked before any fetch, so a bad request address costs no download or evaluator run.
    if (!requestUrl.isValid() || requestUrl.host().isEmpty()) {
        LogLookupFailure(url, scriptSource, PAC_ERROR_INVALID_URL, QStringLiteral("not a valid request address"));
        return ProxyLookup::Failed;
    }
    if (!FetchPacScript(scriptSource, script, error, detail)) {
        // During auto-detection every fetch failure is reported as an auto-detection failure,
        // while the underlying detail text is kept.
        if (autoDetect)
            error = PAC_ERROR_AUTODETECT_FAILED;
        LogLookupFailure(url, scriptSource, error, detail);
        return ProxyLookup::Failed;
    }
    if (!RunPacScript(script, url, requestUrl.host(), answer, error, detail)) {
        LogLookupFailure(url, scriptSource, error, detail);
        return ProxyLookup::Failed;
    }
    const bool https = url.startsWith(QLatin1String("https"));
    const QString list = PacAnswerToProxyList(answer);
    // The request's scheme selects which list entry applies, and a parse that leaves the host
    // empty counts as no proxy.
    if (!list.isEmpty() && ParseProxyList(list, host, port, https ? QStringLiteral("https") : QStringLiteral("http"))
        && !host.isEmpty())
        return ProxyLookup::Proxy;
    // "SOCKS s:1; DIRECT" is direct as well: DIRECT is the one entry of it
    // this program can follow.
    const bool direct = list.isEmpty() && AnswerHasDirect(answer);
    // A direct answer is logged at info level and anything else as a warning; the answer is cut to
    // 200 characters.
    LOG_IF(direct ? LOG_LEVEL_INFO : LOG_LEVEL_WARNING, LOG_COMPONENT_PROXY, "the script %s answers \"%s\" for %s: %s",
           qPrintable(OneLine(HideUrlPassword(scriptSource, scriptSource))), qPrintable(OneLine(answer.left(200))),
           qPrintable(OneLine(HideUrlPassword(url, url))), direct ? "no proxy" : "no usable proxy");
    // Cleared so that values left partly filled by ParseProxyList do not reach the caller.
    host.clear();
    port = 0;
    return direct ? ProxyLookup::Direct : ProxyLookup::Failed;
}

ProxyLookup GetProxyFromSystem(const QString &url, QString &host, uint &port, bool https)
{
    if (!LoadWinHttp())
        return ProxyLookup::Failed;
    SystemProxyConfig config;
    int error = 0;
    if (!ReadSystemProxyConfig(QProcessEnvironment::systemEnvironment(), config, error)) {
        LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, "can not get IE settings by reason error %d", error);
        return ProxyLookup::Failed;
    }
    // A script that answered DIRECT has decided as much as one that named a
    // proxy: the fixed proxy is the fall-back for a script that could not be
    // fetched or run, or that named nothing usable, not a way round the
    // answer of whoever wrote the script.
    if (config.autoDetect) {
        // Example: if auto-detection fails but the configured script answers DIRECT, Direct is
        // returned and the proxy list is never consulted.
        const ProxyLookup found = GetAutoProxy(url, host, port, QString());
        if (found != ProxyLookup::Failed)
            return found;
    }
    if (!config.autoConfigUrl.isEmpty()) {
        const ProxyLookup found = GetAutoProxy(url, host, port, config.autoConfigUrl);
        if (found != ProxyLookup::Failed)
            return found;
    }
    // The fixed list is reached only when no script is configured or every configured script
    // returned Failed.
    if (!config.proxyList.isEmpty()
        && ParseProxyList(config.proxyList, host, port, https ? QStringLiteral("https") : QStringLiteral("http")))
        return ProxyLookup::Proxy;
    return ProxyLookup::Failed;
}
