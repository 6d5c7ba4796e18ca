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
    qint64 total = 0;
    qint64 measured = 0;
    std::optional<double> measureStart; // ms since the start
    const auto limitReached = [&] {
        return clock.elapsed() / 1000 >= kDownloadLimitSeconds || total >= kDownloadLimitBytes;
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
            const double now = millis(clock);
            // The first second lets the connection ramp up and is not measured.
            if (now >= kWarmUpMs) {
                if (!measureStart)
                    measureStart = now;
                measured += n;
                const double window = (now - *measureStart) / 1000.0;
                if (window > kMinProgressWindow && onProgress)
                    onProgress(measured / window);
            }
            total += n;
            if (m_cancelled || limitReached()) {
                reply->abort();
                break;
            }
        }
    }
    nam.reset();

    if (measureStart) {
        const double window = (millis(clock) - *measureStart) / 1000.0;
        co_return window > 0 ? measured / window : 0.0;
    }
    co_return total / std::max(seconds(clock), 0.001);
}

QCoro::Task<double> SpeedTest::upload(Progress onProgress)
{
    UploadClient http(m_base, m_proxy ? m_proxy() : QNetworkProxy(QNetworkProxy::NoProxy),
                      kTimeoutMs);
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
