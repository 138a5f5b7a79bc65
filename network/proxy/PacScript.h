#pragma once
// Evaluation of a proxy auto-configuration (PAC) script: the script is run in a
// fresh QJSEngine that holds the ECMAScript built-ins and the standard PAC
// helpers and nothing else (no Qt objects, no file or network access), then
// FindProxyForURL(url, host) is called.
//
// This runs inside the sandboxed evaluator process (vld_pac_eval), never in the
// updater itself: a single built-in call of a hostile script can allocate
// gigabytes before the engine looks at its interrupt flag again, so only a
// process with its own memory limit, killed on time, bounds it. See
// AutoProxy.h for the calling side.
#include <QByteArray>
#include <QDateTime>
#include <QString>

// Bounds shared by both sides of the evaluator.
constexpr qint64 kPacScriptMaxBytes = 1024 * 1024;
constexpr int kPacEvaluationTimeoutMs = 4000;
// A single dnsResolve waits this long at most; a slow name server makes a
// name unresolvable instead of failing the whole lookup.
constexpr int kPacDnsTimeoutMs = 1500;

struct PacEvaluation {
    enum Status {
        Answered,   // answer holds FindProxyForURL's result
        ScriptError, // syntax error, exception, no FindProxyForURL, not a string
        TimedOut    // interrupted at the time limit
    };
    Status status = ScriptError;
    QString answer;
    QString error; // for the log
};

struct PacEvaluationOptions {
    int timeoutMs = kPacEvaluationTimeoutMs;
    // Tests pin the clock that weekdayRange, dateRange and timeRange read.
    QDateTime fixedNow;
};

PacEvaluation EvaluatePacScript(const QString &script, const QString &url, const QString &host,
                                const PacEvaluationOptions &options = PacEvaluationOptions());

// AddressSanitizer reserves terabytes of shadow address space, so the
// evaluator cannot cap its address space in such a build.
#if defined(__SANITIZE_ADDRESS__)
#define VLD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLD_ADDRESS_SANITIZER 1
#endif
#endif

