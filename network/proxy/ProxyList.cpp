#include "network/proxy/ProxyList.h"

#include <QStringList>

#include "platform/Log.h"

namespace {

void LogUnparsableList()
{
    LogMessage("", LOG_COMPONENT_PROXY, LOG_LEVEL_FATAL, " Error, cannot parse proxy host list!!");
}

} // namespace

bool ParseProxyList(const QString &list, QString &host, uint &port, const QString &scheme)
{
    if (list.isEmpty()) {
        LogUnparsableList();
        return false;
    }
    const QStringList parts = list.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return false; // the entries after a broken one are not looked at
        const int equals = part.indexOf(QLatin1Char('='));
        QString found;
        if (equals < 0)
            found = part.left(colon);
        else if (part.left(equals) == scheme)
            found = colon > equals ? part.mid(equals + 1, colon - equals - 1) : QString();
        else
            continue;
        host = found;
        port = part.mid(colon + 1).toUInt(nullptr, 10);
        return true;
    }
    LogUnparsableList();
    return false;
}

QString PacAnswerToProxyList(const QString &answer)
{
    QStringList proxies;
    const QStringList entries = answer.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const QStringList words = entry.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() != 2)
            continue; // "DIRECT", or something no browser would understand either
        const QString kind = words.at(0).toUpper();
        if (kind != QLatin1String("PROXY") && kind != QLatin1String("HTTP"))
            continue;
        QString address = words.at(1);
        // "host" or "[v6]" without a port: the HTTP default, as browsers do.
        const bool bracketed = address.startsWith(QLatin1Char('['));
        const int portColon = address.lastIndexOf(QLatin1Char(':'));
        if (portColon < 0 || (bracketed && portColon < address.indexOf(QLatin1Char(']'))))
            address += QLatin1String(":80");
        proxies << address;
    }
    return proxies.join(QLatin1Char(';'));
}
