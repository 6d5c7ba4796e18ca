#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoroTask>

class QNetworkAccessManager;

// A failure of one measurement step. The speed tab treats every kind alike; the kind is kept for
// diagnostics and tests.
class SpeedTestError : public std::runtime_error
{
public:
    enum Kind { Network, Timeout, NoSamples };
    SpeedTestError(Kind kind, const QString &message)
        : std::runtime_error(message.toStdString()), m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct PingResult {
    double median = 0; // ms
    double jitter = 0; // ms
};

// One run of the speed test against the speed-test service: round-trip time and jitter, then
// download and upload rates (bytes per second). Made anew for every run; cancel() is final.
class SpeedTest
{
public:
    using Progress = std::function<void(double bytesPerSecond)>;
    // Asked each time a client is made, so the phases follow the tunnel as it is at that moment.
    using ProxySource = std::function<QNetworkProxy()>;

    static constexpr int kProbes = 10;
    static constexpr int kTimeoutMs = 10000;
    static constexpr qint64 kDownloadLimitBytes = 40LL << 20;
    static constexpr int kDownloadLimitSeconds = 8;
    static constexpr int kWarmUpMs = 1000;
    static constexpr double kMinProgressWindow = 0.2;
    static constexpr qint64 kUploadBytes = 2LL << 20;
    static constexpr qint64 kUploadLimitBytes = 16LL << 20;
    static constexpr int kUploadLimitSeconds = 6;

    explicit SpeedTest(QUrl base, ProxySource proxy = {});
    ~SpeedTest();

    QCoro::Task<PingResult> ping();
    QCoro::Task<double> download(Progress onProgress);
    QCoro::Task<double> upload(Progress onProgress);

    // Whether the upload opens its connection before its clock starts (the default), so that it
    // measures the transfer and not the handshakes. Off, the clock also runs through connecting;
    // the accuracy bench measures both ways side by side.
    void setUploadConnectsFirst(bool on) { m_uploadConnectsFirst = on; }

    // Seen by each loop at its next check; a request in flight is finished, not aborted.
    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled; }

    // The upper middle value for an even count (index count / 2 of the sorted samples).
    static double median(QList<double> samples);
    // Mean absolute difference of consecutive samples in measurement order; 0 below two samples.
    static double jitter(const QList<double> &samples);
    // 2 MiB of zeros with a random byte at every multiple of 4096, so it does not compress away.
    static QByteArray uploadPayload();

private:
    struct ClientCloser {
        void operator()(QNetworkAccessManager *nam) const;
    };
    using Client = std::unique_ptr<QNetworkAccessManager, ClientCloser>;

    Client client() const;
    QUrl endpoint(const QString &path, const QString &query = {}) const;
    QCoro::Task<void> probe(QNetworkAccessManager *nam);

    QUrl m_base;
    ProxySource m_proxy;
    bool m_cancelled = false;
    bool m_uploadConnectsFirst = true;
};

// Turns the chunks of one download phase into a rate. The first second is a warm-up that is not
// measured. The chunk that opens the measured window marks its start, and its bytes, which
// arrived before that moment, are not counted; the window closes at the last chunk. (Counting
// the opening chunk read fast lines far too high once the byte limit left a window of a few
// tens of milliseconds.)
class DownloadMeter
{
public:
    // A chunk of `bytes` in hand at `nowMs` since the phase began; the rate to report as progress
    // once the measured window is longer than SpeedTest::kMinProgressWindow.
    std::optional<double> add(double nowMs, qint64 bytes);
    qint64 total() const { return m_total; }
    // The phase's rate when it ends at `nowMs`: the measured window's, or, when nothing was
    // measured (the phase ended within its warm-up), every byte over the whole time.
    double result(double nowMs) const;

private:
    qint64 m_total = 0;
    qint64 m_measured = 0;
    std::optional<double> m_start; // ms
    double m_last = 0;             // ms
};

// A rate in bytes per second as megabits per second with one decimal: "10.0 Mbps".
QString fmtMbps(double bytesPerSecond);
