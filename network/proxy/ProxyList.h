#pragma once
// Proxy lists in the form the system's proxy settings and the PAC resolver
// hand out: entries separated by ";", each "host:port" (for every scheme) or
// "scheme=host:port".
#include <QString>

// Picks the first entry that serves scheme ("http" or "https"). An empty list,
// an entry without ":" or a list without a match gives false; port is the
// text after the ":" read as a decimal number (0 when it is not one).
bool ParseProxyList(const QString &list, QString &host, uint &port, const QString &scheme);

// Turns the answer of FindProxyForURL ("PROXY a:1; PROXY b:2; DIRECT") into a
// proxy list ("a:1;b:2"). Only HTTP proxies are usable: "PROXY" and "HTTP"
// entries are kept, SOCKS and HTTPS (TLS to the proxy) entries are skipped; an
// entry without a port gets 80. "DIRECT" alone gives an empty list.
QString PacAnswerToProxyList(const QString &answer);
