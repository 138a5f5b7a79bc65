#pragma once
// Proxy discovery for one request address, the part that other platforms get
// from their HTTP service: the system settings, automatic detection (WPAD) and
// proxy auto-configuration (PAC) scripts.
//
// The resolver is built in. A script is fetched without any proxy (an http(s)
// or a local file: address, at most kPacScriptMaxBytes, within
// kPacFetchTimeoutMs) and evaluated by the sandboxed helper vld_pac_eval,
// which is killed when it overruns kPacEvaluationTimeoutMs. Failures are
// logged as "WinHttpGetProxyForUrl returns error %d" with the numbers below,
// the same numbers the HTTP service of other platforms uses for them.
//
// Every function here blocks; the updater calls them on
// Vorlund::CInitAutoProxyThread, tests call them directly.
#include <QString>

enum PacError {
    PAC_ERROR_TIMEOUT = 12002,            // the script server did not answer in time
    PAC_ERROR_INVALID_URL = 12005,        // request or script address unusable
    PAC_ERROR_UNRECOGNIZED_SCHEME = 12006, // script address neither http(s) nor file
    PAC_ERROR_BAD_SCRIPT = 12166,         // throws, no FindProxyForURL, overran time or memory
    PAC_ERROR_DOWNLOAD_FAILED = 12167,    // fetch failed, not 2xx, unreadable, too large
    PAC_ERROR_EVALUATOR = 12178,          // the evaluator process could not be run
    PAC_ERROR_AUTODETECT_FAILED = 12180   // no script at http://wpad/wpad.dat
};

constexpr int kPacFetchTimeoutMs = 5000;

// The resolver needs nothing to be loaded; true, with "WINHTTP functions was
// loaded!" logged on the first call of the process.
bool LoadWinHttp();

// What a lookup found for one request address.
enum class ProxyLookup {
    Proxy,  // host and port name the HTTP proxy to use
    Direct, // connect without a proxy: the script said DIRECT
    Failed  // no answer (logged); host and port are not to be used
};

// Proxy for url from the script at scriptUrl, or from automatic detection
// when scriptUrl is empty. The script's answer gives Proxy when it holds an
// HTTP proxy (the first one), else Direct when it holds DIRECT; an answer
// with neither (only SOCKS or HTTPS proxies, nothing, nonsense) is Failed.
ProxyLookup GetAutoProxy(const QString &url, QString &host, uint &port, const QString &scriptUrl);

// Proxy for url as the system settings say: automatic detection, then their
// script, then their fixed proxy for https or http. The fixed proxy is the
// fall-back for a script lookup that Failed; a script that answered DIRECT has
// decided, and Direct is returned without looking at the fixed proxy.
ProxyLookup GetProxyFromSystem(const QString &url, QString &host, uint &port, bool https);

// The steps of GetAutoProxy, for tests and diagnostics. error is one of
// PacError; detail says why, for the log.
bool FetchPacScript(const QString &scriptUrl, QByteArray &script, int &error, QString &detail);
bool RunPacScript(const QByteArray &script, const QString &url, const QString &host, QString &answer,
                  int &error, QString &detail);
// Where vld_pac_eval is: beside the program (build tree), else in
// ../libexec/vld_updater_ctl (installed).
QString PacEvaluatorPath();

// text with the password of url (scheme://user:password@host/) replaced by
// "***", for messages and the log: a script address may carry one, and the
// network layer's error texts repeat an address whole. Text without it is
// returned unchanged.
QString HideUrlPassword(QString text, const QString &url);
