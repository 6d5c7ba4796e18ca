/*
 * Spots the core's "address already in use" output and moves the configuration's SOCKS, HTTP and
 * API inbounds onto newly picked ports, leaving other inbounds unchanged.
 */
#include "port_retry.h"

#include <QJsonArray>

namespace PortRetry
{

bool saysPortTaken(const QString &line)
{
    return line.contains(QLatin1String("address already in use"), Qt::CaseInsensitive);
}

QJsonObject withLocalPorts(QJsonObject config, const LocalPorts &ports)
{
    QJsonArray inbounds = config.value(QStringLiteral("inbounds")).toArray();
    for (qsizetype i = 0; i < inbounds.size(); ++i) {
        QJsonObject inbound = inbounds.at(i).toObject();
        const QString tag = inbound.value(QStringLiteral("tag")).toString();
        int port = 0;
        if (tag == QLatin1String(LinkConverter::kSocksInTag))
            port = ports.socks;
        else if (tag == QLatin1String(LinkConverter::kHttpInTag))
            port = ports.http;
        else if (tag == QLatin1String(LinkConverter::kApiTag))
            port = ports.api;
        // An unmatched tag, or a port of zero or less in ports, keeps the inbound's current port.
        if (port <= 0)
            continue;
        inbound[QStringLiteral("port")] = port;
        // The inbound and the array are copies, so both must be written back.
        inbounds[i] = inbound;
    }
    config[QStringLiteral("inbounds")] = inbounds;
    return config;
}

} // namespace PortRetry
