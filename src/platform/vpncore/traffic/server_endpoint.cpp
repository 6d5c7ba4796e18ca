/*
 * Finds the address and port of the server that the proxy-tagged outbound of a core configuration
 * connects to. Only the first such outbound and its first server are read.
 */
#include "server_endpoint.h"

#include "platform/vpncore/links/link_converter.h"

#include <QJsonArray>

ServerEndpoint ServerEndpoint::of(const QJsonObject &config)
{
    for (const QJsonValue &value : config.value(QStringLiteral("outbounds")).toArray()) {
        const QJsonObject outbound = value.toObject();
        if (outbound.value(QStringLiteral("tag")).toString() != QLatin1String(LinkConverter::kProxyTag))
            continue;
        const QJsonObject settings = outbound.value(QStringLiteral("settings")).toObject();
        // VLESS and VMess list their server under "vnext", the others under "servers".
        const QJsonArray list = settings.contains(QStringLiteral("vnext"))
                                    ? settings.value(QStringLiteral("vnext")).toArray()
                                    : settings.value(QStringLiteral("servers")).toArray();
        const QJsonObject server = list.at(0).toObject();
        const int port = server.value(QStringLiteral("port")).toInt();
        // A missing list or port reads as 0, so it gives a default-constructed endpoint, as do
        // out-of-range ports.
        if (port <= 0 || port > 65535)
            return {};
        return {server.value(QStringLiteral("address")).toString(), quint16(port)};
    }
    // Also returned when no outbound carries the proxy tag.
    return {};
}
