/*
 * Asks a running core's stats service for traffic totals. It posts one gRPC QueryStats call over
 * cleartext HTTP/2 to the local API port and hands the reply body to StatsReader.
 */
#include "stats_client.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

StatsClient::StatsClient()
{
    // No proxy, so the loopback API call is never routed through a system or application proxy.
    m_network.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

QCoro::Task<std::optional<TrafficTotals>> StatsClient::query(CoreInfo::Kind kind, int apiPort)
{
    const QString service = kind == CoreInfo::Kind::Xray
                                ? QStringLiteral("xray.app.stats.command.StatsService")
                                : QStringLiteral("v2ray.core.app.stats.command.StatsService");
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/%2/QueryStats").arg(apiPort).arg(service)));
    request.setAttribute(QNetworkRequest::Http2DirectAttribute, true);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/grpc"));
    request.setRawHeader("te", "trailers");
    request.setTransferTimeout(3000);
    // gRPC's trailers arrive as a second header block; with caching allowed Qt complains.
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_network.post(request, StatsReader::queryRequest());
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    // Any network error, including the 3 s transfer timeout, gives nullopt.
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    co_return StatsReader::parseReply(reply->readAll());
}
