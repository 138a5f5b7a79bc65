#include "network/proxy/PacScript.h"

#include <QHostAddress>
#include <QJSEngine>
#include <QJSValue>
#include <QNetworkInterface>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The PAC helpers. They are installed by calling this function with the two
// native functions; the natives stay in the closure and are not reachable from
// the script. The date helpers read the clock through now().
const char kPacHelpers[] = R"JS(
(function (global, resolve, localAddress, now) {
    'use strict';
    var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
    var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

    function lookup(host) {
        var address = resolve(String(host));
        return address === '' ? null : address;
    }

    // Dotted IPv4 text to an unsigned 32-bit number; null when it is not one.
    function ipv4(text) {
        var parts = String(text).split('.');
        if (parts.length !== 4)
            return null;
        var value = 0;
        for (var i = 0; i < 4; i++) {
            if (!/^[0-9]{1,3}$/.test(parts[i]) || Number(parts[i]) > 255)
                return null;
            value = value * 256 + Number(parts[i]);
        }
        return value;
    }

    // The trailing "GMT" argument of the date helpers.
    function splitGmt(args) {
        var list = Array.prototype.slice.call(args);
        var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
        if (gmt)
            list.pop();
        return { args: list, gmt: gmt };
    }

    // start <= value <= end, wrapping round when start > end (FRI..MON).
    function inRange(value, start, end, wraps) {
        if (start <= end || !wraps)
            return start <= value && value <= end;
        return value >= start || value <= end;
    }

    global.isPlainHostName = function (host) {
        return String(host).indexOf('.') < 0;
    };
    global.dnsDomainIs = function (host, domain) {
        host = String(host);
        domain = String(domain);
        return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
    };
    global.localHostOrDomainIs = function (host, hostdom) {
        host = String(host);
        hostdom = String(hostdom);
        if (host === hostdom)
            return true;
        return host.indexOf('.') < 0 && hostdom.substring(0, host.length + 1) === host + '.';
    };
    global.isResolvable = function (host) {
        return lookup(host) !== null;
    };
    global.dnsResolve = function (host) {
        return lookup(host);
    };
    global.myIpAddress = function () {
        return localAddress();
    };
    global.dnsDomainLevels = function (host) {
        return String(host).split('.').length - 1;
    };
    global.isInNet = function (host, pattern, mask) {
        var address = ipv4(host);
        if (address === null) {
            var resolved = lookup(host);
            address = resolved === null ? null : ipv4(resolved);
        }
        var base = ipv4(pattern), bits = ipv4(mask);
        if (address === null || base === null || bits === null)
            return false;
        // Unsigned arithmetic: JavaScript's & works on signed 32-bit values.
        return ((address & bits) >>> 0) === ((base & bits) >>> 0);
    };
    global.shExpMatch = function (text, pattern) {
        var source = String(pattern).replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
                                    .replace(/\*/g, '.*').replace(/\?/g, '.');
        return new RegExp('^' + source + '$').test(String(text));
    };
    global.weekdayRange = function () {
        var a = splitGmt(arguments);
        if (a.args.length < 1 || a.args.length > 2)
            return false;
        var first = DAYS.indexOf(String(a.args[0]).toUpperCase());
        var last = a.args.length === 2 ? DAYS.indexOf(String(a.args[1]).toUpperCase()) : first;
        if (first < 0 || last < 0)
            return false;
        var date = now();
        return inRange(a.gmt ? date.getUTCDay() : date.getDay(), first, last, true);
    };
    // Each argument is a day (1..31), a month name or a year (> 31). The first
    // half of the arguments gives the start, the second half the end; the
    // fields given are compared as one number, most significant first. Without
    // a year the range may wrap round the end of the year (or month).
    global.dateRange = function () {
        var a = splitGmt(arguments);
        var n = a.args.length;
        if (n !== 1 && n !== 2 && n !== 4 && n !== 6)
            return false;
        function parse(list) {
            var fields = {};
            for (var i = 0; i < list.length; i++) {
                var value = list[i];
                var month = MONTHS.indexOf(String(value).toUpperCase());
                if (month >= 0 && fields.month === undefined)
                    fields.month = month;
                else if (typeof value === 'number' && value >= 1 && value <= 31 && fields.day === undefined)
                    fields.day = value;
                else if (typeof value === 'number' && value > 31 && fields.year === undefined)
                    fields.year = value;
                else
                    return null;
            }
            return fields;
        }
        var half = n === 1 ? 1 : n / 2;
        var start = parse(a.args.slice(0, half));
        var end = parse(a.args.slice(n - half));
        if (start === null || end === null)
            return false;
        var date = now();
        var today = {
            year: a.gmt ? date.getUTCFullYear() : date.getFullYear(),
            month: a.gmt ? date.getUTCMonth() : date.getMonth(),
            day: a.gmt ? date.getUTCDate() : date.getDate()
        };
        var keys = ['year', 'month', 'day'].filter(function (k) { return start[k] !== undefined; });
        if (keys.join() !== ['year', 'month', 'day'].filter(function (k) { return end[k] !== undefined; }).join())
            return false;
        function key(fields) {
            var value = 0;
            for (var i = 0; i < keys.length; i++)
                value = value * 100 + fields[keys[i]];
            return value;
        }
        return inRange(key(today), key(start), key(end), keys.indexOf('year') < 0);
    };
    // (hour), (hour1, hour2), (h1, m1, h2, m2) or (h1, m1, s1, h2, m2, s2);
    // compared at the precision given, inclusive, wrapping round midnight.
    global.timeRange = function () {
        var a = splitGmt(arguments);
        var n = a.args.length;
        if (n !== 1 && n !== 2 && n !== 4 && n !== 6)
            return false;
        for (var i = 0; i < n; i++) {
            if (typeof a.args[i] !== 'number')
                return false;
        }
        var date = now();
        var clock = a.gmt ? [date.getUTCHours(), date.getUTCMinutes(), date.getUTCSeconds()]
                          : [date.getHours(), date.getMinutes(), date.getSeconds()];
        var half = n === 1 ? 1 : n / 2;
        var fields = half === 3 ? 3 : half === 2 ? 2 : 1;
        function key(list) {
            var value = 0;
            for (var i = 0; i < fields; i++)
                value = value * 60 + list[i];
            return value;
        }
        return inRange(key(clock), key(a.args.slice(0, half)), key(a.args.slice(n - half)), true);
    };
})
)JS";

// getaddrinfo has no timeout of its own: it runs on a helper thread that may
// outlive the call (it owns its share of the state), and the caller gives up
// after kPacDnsTimeoutMs.
QString ResolveIpv4(const QString &host)
{
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        QString address;
    };
    auto lookup = std::make_shared<Lookup>();
    const QByteArray name = host.toUtf8();
    if (name.isEmpty() || name.size() > 253)
        return QString();
    std::thread([lookup, name] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *result = nullptr;
        QString address;
        if (getaddrinfo(name.constData(), nullptr, &hints, &result) == 0 && result) {
            QHostAddress first(result->ai_addr);
            address = first.toString();
            freeaddrinfo(result);
        }
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->address = address;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    lookup->done.wait_for(lock, std::chrono::milliseconds(kPacDnsTimeoutMs), [&] { return lookup->finished; });
    return lookup->address;
}

// The first IPv4 address of an interface that is up and not the loopback, as
// browsers answer; 127.0.0.1 on a machine without one.
QString LocalIpv4()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return entry.ip().toString();
        }
    }
    return QStringLiteral("127.0.0.1");
}

// The natives the helpers call. Reachable only through the helpers' closure.
class CPacNatives : public QObject {
    Q_OBJECT
public:
    explicit CPacNatives(const QDateTime &fixedNow, QObject *parent) : QObject(parent), m_fixedNow(fixedNow) {}
    Q_INVOKABLE QString dnsResolve(const QString &host) const { return ResolveIpv4(host); }
    Q_INVOKABLE QString myIpAddress() const { return LocalIpv4(); }
    // Milliseconds since the epoch, or -1 for the real clock.
    Q_INVOKABLE double fixedNow() const
    {
        return m_fixedNow.isValid() ? static_cast<double>(m_fixedNow.toMSecsSinceEpoch()) : -1.0;
    }

private:
    QDateTime m_fixedNow;
};

// Interrupts the engine when the time is up; cheap to stop early.
class CWatchdog {
public:
    CWatchdog(QJSEngine &engine, int timeoutMs)
        : m_thread([this, &engine, timeoutMs] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_stop; }))
                  engine.setInterrupted(true);
          })
    {
    }
    ~CWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stop = false;
    std::thread m_thread; // last: started after the members it uses
};

PacEvaluation Failed(QJSEngine &engine, const QJSValue &value, const QString &what)
{
    PacEvaluation result;
    if (engine.isInterrupted()) {
        result.status = PacEvaluation::TimedOut;
        result.error = QStringLiteral("%1 did not finish in time").arg(what);
    } else {
        result.status = PacEvaluation::ScriptError;
        result.error = QStringLiteral("%1: %2").arg(what, value.toString());
    }
    return result;
}

} // namespace

PacEvaluation EvaluatePacScript(const QString &script, const QString &url, const QString &host,
                                const PacEvaluationOptions &options)
{
    QJSEngine engine;
    auto *natives = new CPacNatives(options.fixedNow, &engine); // parented: the engine won't delete it
    const QJSValue nativesValue = engine.newQObject(natives);
    QJSValue bind = engine.evaluate(QStringLiteral(
        "(function (n) { return [function (h) { return n.dnsResolve(h); },"
        " function () { return n.myIpAddress(); },"
        " function () { var t = n.fixedNow(); return t < 0 ? new Date() : new Date(t); }]; })"));
    const QJSValue natFns = bind.call({nativesValue});
    QJSValue install = engine.evaluate(QString::fromUtf8(kPacHelpers), QStringLiteral("pac-helpers.js"));
    const QJSValue installed =
        install.call({engine.globalObject(), natFns.property(0), natFns.property(1), natFns.property(2)});
    if (installed.isError()) {
        PacEvaluation result;
        result.error = QStringLiteral("PAC helpers: %1").arg(installed.toString());
        return result;
    }

    CWatchdog watchdog(engine, options.timeoutMs);
    const QJSValue loaded = engine.evaluate(script, QStringLiteral("proxy.pac"));
    if (loaded.isError() || engine.isInterrupted())
        return Failed(engine, loaded, QStringLiteral("the script"));
    QJSValue function = engine.globalObject().property(QStringLiteral("FindProxyForURL"));
    if (!function.isCallable()) {
        PacEvaluation result;
        result.error = QStringLiteral("the script defines no function FindProxyForURL");
        return result;
    }
    const QJSValue answer = function.call({QJSValue(url), QJSValue(host)});
    if (answer.isError() || engine.isInterrupted())
        return Failed(engine, answer, QStringLiteral("FindProxyForURL"));
    PacEvaluation result;
    if (!answer.isString()) {
        result.error = QStringLiteral("FindProxyForURL returned %1, not a string").arg(answer.toString());
        return result;
    }
    result.status = PacEvaluation::Answered;
    result.answer = answer.toString();
    return result;
}

#include "PacScript.moc"
