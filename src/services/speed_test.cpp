#include "speed_test.h"

#include "upload_client.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <QCoroNetworkReply>

#include <algorithm>
#include <coroutine>
#include <optional>

namespace
{

struct LaterDeleter {
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};
using Reply = std::unique_ptr<QNetworkReply, LaterDeleter>;

// Resumes when the reply has bytes to read or has finished, whichever comes first.
class ReplyActivity
{
public:
    explicit ReplyActivity(QNetworkReply *reply) : m_reply(reply) {}
    bool await_ready() const { return m_reply->bytesAvailable() > 0 || m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto resume = [this, handle] {
            QObject::disconnect(m_data);
            QObject::disconnect(m_done);
            handle.resume();
        };
        m_data = QObject::connect(m_reply, &QNetworkReply::readyRead, m_reply, resume);
        m_done = QObject::connect(m_reply, &QNetworkReply::finished, m_reply, resume);
    }
    void await_resume() const {}

private:
    QNetworkReply *m_reply;
    QMetaObject::Connection m_data;
    QMetaObject::Connection m_done;
};

bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

// Any answer whose body could be read counts, whatever its status; transport failures do not.
void throwOnFailure(QNetworkReply *reply)
{
    const auto error = reply->error();
    if (error == QNetworkReply::NoError)
        return;
    if (isHttpStatusError(error) &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    // We never abort a reply and then look at it, so a cancelled one ran out of time.
    if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError)
        throw SpeedTestError(SpeedTestError::Timeout, QStringLiteral("timeout"));
    throw SpeedTestError(SpeedTestError::Network, reply->errorString());
}

double seconds(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1e9;
}
double millis(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

void SpeedTest::ClientCloser::operator()(QNetworkAccessManager *nam) const
{
    // Drop kept-alive connections now; replies still in flight go with the manager.
    nam->clearConnectionCache();
    nam->deleteLater();
}

SpeedTest::SpeedTest(QUrl base, ProxySource proxy)
    : m_base(std::move(base)), m_proxy(std::move(proxy))
{
}

SpeedTest::~SpeedTest() = default;

SpeedTest::Client SpeedTest::client() const
{
    Client nam(new QNetworkAccessManager);
    nam->setProxy(m_proxy ? m_proxy() : QNetworkProxy(QNetworkProxy::NoProxy));
    // Qt has no separate connect time-out: a transfer that makes no progress for this long fails,
    // which bounds the connection, a probe's answer and a stalled stream alike.
    nam->setTransferTimeout(kTimeoutMs);
    return nam;
}

QUrl SpeedTest::endpoint(const QString &path, const QString &query) const
{
    QString base = m_base.toString();
    while (base.endsWith(u'/'))
        base.chop(1);
    QUrl url(base + path);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

QCoro::Task<void> SpeedTest::probe(QNetworkAccessManager *nam)
{
    Reply reply(
        nam->get(QNetworkRequest(endpoint(QStringLiteral("/__down"), QStringLiteral("bytes=0")))));
    co_await reply.get();
    reply->readAll();
    throwOnFailure(reply.get());
}

QCoro::Task<PingResult> SpeedTest::ping()
{
    Client nam = client();
    // The warm-up opens the connection the timed probes reuse; it runs even after cancel().
    co_await probe(nam.get());
    QList<double> samples;
    for (int i = 0; i < kProbes && !m_cancelled; ++i) {
        QElapsedTimer clock;
        clock.start();
        co_await probe(nam.get());
        samples.append((clock.nsecsElapsed() / 1000) / 1000.0);
    }
    nam.reset();
    if (samples.isEmpty())
        throw SpeedTestError(SpeedTestError::NoSamples, QStringLiteral("no samples"));
    co_return PingResult{median(samples), jitter(samples)};
}

QCoro::Task<double> SpeedTest::download(Progress onProgress)
{
    Client nam = client();
    QElapsedTimer clock;
    clock.start();
    DownloadMeter meter;
    const auto limitReached = [&] {
        return clock.elapsed() / 1000 >= kDownloadLimitSeconds ||
               meter.total() >= kDownloadLimitBytes;
    };

    while (!m_cancelled && !limitReached()) {
        Reply reply(nam->get(QNetworkRequest(
            endpoint(QStringLiteral("/__down"), QStringLiteral("bytes=50000000")))));
        for (;;) {
            co_await ReplyActivity(reply.get());
            const qint64 n = reply->readAll().size();
            if (n == 0) {
                if (!reply->isFinished())
                    continue;
                throwOnFailure(reply.get());
                break; // the body ended: ask for another while the limits allow
            }
            if (const std::optional<double> rate = meter.add(millis(clock), n); rate && onProgress)
                onProgress(*rate);
            if (m_cancelled || limitReached()) {
                reply->abort();
                break;
            }
        }
    }
    nam.reset();
    co_return meter.result(millis(clock));
}

QCoro::Task<double> SpeedTest::upload(Progress onProgress)
{
    UploadClient http(m_base, m_proxy ? m_proxy() : QNetworkProxy(QNetworkProxy::NoProxy),
                      kTimeoutMs);
    // Connected before the clock starts: the phase measures the transfer, not the handshakes
    // (the other phases leave theirs to a warm-up).
    if (!m_cancelled && m_uploadConnectsFirst)
        co_await http.open();
    const QByteArray payload = uploadPayload();
    const QString path = QStringLiteral("/__up");
    const QByteArray type = QByteArrayLiteral("application/octet-stream");
    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;

    while (!m_cancelled) {
        if (clock.elapsed() / 1000 >= kUploadLimitSeconds || sent >= kUploadLimitBytes)
            break;
        co_await http.post(path, type, payload);
        sent += payload.size();
        if (onProgress)
            onProgress(sent / seconds(clock));
    }

    const double elapsed = seconds(clock);
    co_return elapsed > 0 ? sent / elapsed : 0.0;
}

std::optional<double> DownloadMeter::add(double nowMs, qint64 bytes)
{
    m_total += bytes;
    if (nowMs < SpeedTest::kWarmUpMs)
        return std::nullopt;
    if (!m_start) {
        m_start = m_last = nowMs;
        return std::nullopt;
    }
    m_measured += bytes;
    m_last = nowMs;
    const double window = (nowMs - *m_start) / 1000.0;
    if (window > SpeedTest::kMinProgressWindow)
        return m_measured / window;
    return std::nullopt;
}

double DownloadMeter::result(double nowMs) const
{
    if (m_start && m_measured > 0) {
        const double window = (m_last - *m_start) / 1000.0;
        return window > 0 ? m_measured / window : 0.0;
    }
    return m_total / std::max(nowMs / 1000.0, 0.001);
}

double SpeedTest::median(QList<double> samples)
{
    if (samples.isEmpty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples.at(samples.size() / 2);
}

double SpeedTest::jitter(const QList<double> &samples)
{
    if (samples.size() < 2)
        return 0;
    double sum = 0;
    for (qsizetype i = 1; i < samples.size(); ++i)
        sum += std::abs(samples.at(i) - samples.at(i - 1));
    return sum / (samples.size() - 1);
}

QByteArray SpeedTest::uploadPayload()
{
    QByteArray payload(kUploadBytes, '\0');
    auto *random = QRandomGenerator::global();
    for (qsizetype i = 0; i < payload.size(); i += 4096)
        payload[i] = char(random->bounded(256));
    return payload;
}

QString fmtMbps(double bytesPerSecond)
{
    return QString::number(bytesPerSecond * 8 / 1e6, 'f', 1) + QStringLiteral(" Mbps");
}
