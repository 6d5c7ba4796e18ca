#include "stats_client.h"

#include <QAbstractNetworkCache>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

namespace
{

// Keeps nothing. gRPC's trailers reach Qt as a second header block, and a reply whose caching is
// still off at that point turns it on, finds bytes already read and logs a critical "backend
// error" each time: once a second. With a cache present caching is on from the first block, and
// a POST is never stored.
class NoCache : public QAbstractNetworkCache
{
public:
    explicit NoCache(QObject *parent) : QAbstractNetworkCache(parent) {}
    QNetworkCacheMetaData metaData(const QUrl &) override { return {}; }
    void updateMetaData(const QNetworkCacheMetaData &) override {}
    QIODevice *data(const QUrl &) override { return nullptr; }
    bool remove(const QUrl &) override { return false; }
    qint64 cacheSize() const override { return 0; }
    QIODevice *prepare(const QNetworkCacheMetaData &) override { return nullptr; }
    void insert(QIODevice *) override {}
    void clear() override {}
};

} // namespace

StatsClient::StatsClient()
{
    m_network.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_network.setCache(new NoCache(&m_network));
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
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_network.post(request, StatsReader::queryRequest());
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    co_return StatsReader::parseReply(reply->readAll());
}
