/*
 * Runs speed tests on the speed tab and keeps the recent results. start builds an engine through
 * m_makeEngine, and run steps through ping, download and upload, publishing the phase, the live
 * rate and the figures through changed. A finished run is prepended to the history, which is cut
 * to kHistoryLimit and written to Storage. The history is loaded at construction and whenever
 * another store is set. The text getters turn the optional figures into display strings.
 */
#include "speed_tab_controller.h"

#include "core/build_config.h"
#include "core/storage.h"
#include "state/vpn_controller.h"
#include "ui/format.h"

#include <QDebug>
#include <QPointer>

namespace
{

const QString kNone = QStringLiteral("—");

QString mbps(double bytesPerSecond)
{
    // Converts bytes per second to megabits with one decimal: 1,250,000 gives "10.0".
    return QString::number(bytesPerSecond * 8 / 1e6, 'f', 1);
}
QString ms(double value, int decimals)
{
    return QString::number(value, 'f', decimals) + QStringLiteral(" ms");
}

} // namespace

SpeedTabController::SpeedTabController(QObject *parent) : QObject(parent)
{
    // While the VPN is connected the test runs through the tunnel's local inbound.
    m_makeEngine = [] {
        return std::make_shared<SpeedTest>(QUrl(BuildConfig::speedTestBase()),
                                           [] { return VpnController::instance()->localProxy(); });
    };
    m_vpnConnected = [] {
        return VpnController::instance()->state() == VpnController::VpnState::Connected;
    };
    m_history = loadHistory();
    connect(VpnController::instance(), &VpnController::changed, this, &SpeedTabController::changed);
}

SpeedTabController::~SpeedTabController()
{
    // A run still under way finds its engine cancelled and its tab gone, and changes nothing.
    if (m_engine)
        m_engine->cancel();
}

Storage *SpeedTabController::storage() const
{
    return m_storage ? m_storage : Storage::instance();
}

QList<SpeedResult> SpeedTabController::loadHistory() const
{
    // A closed store or a read that throws yields an empty history rather than an error.
    try {
        if (storage()->isOpen())
            return SpeedResult::decode(storage()->getList(SpeedResult::kKey));
    } catch (const std::exception &e) {
        qDebug() << "speed history unreadable:" << e.what();
    }
    return {};
}

void SpeedTabController::setStorage(Storage *storage)
{
    m_storage = storage;
    m_history = loadHistory();
    Q_EMIT changed();
}

void SpeedTabController::start()
{
    if (running())
        return; // the start buttons are not shown while a test runs
    auto engine = m_makeEngine();
    m_engine = engine;
    run(std::move(engine));
}

QCoro::Task<> SpeedTabController::run(std::shared_ptr<SpeedTest> engine)
{
    // self becomes null if the controller is destroyed while the coroutine is suspended, and
    // abandoned checks it before any member is touched.
    QPointer<SpeedTabController> self(this);
    // A run that was stopped, or whose tab is gone, ends without touching anything.
    const auto abandoned = [&] { return !self || engine->isCancelled(); };
    // Holds its own copies of self and engine, so the check stays valid whenever the engine calls
    // back with a rate.
    const auto progress = [self, engine](double rate) {
        if (self && !engine->isCancelled()) {
            self->m_live = rate;
            Q_EMIT self->changed();
        }
    };

    // The VPN state is read once, at the start, so a result records whether the test began through
    // the tunnel.
    const bool viaVpn = m_vpnConnected();
    m_viaVpn = viaVpn;
    // Earlier figures are cleared, so the text getters show the dash until each phase reports.
    m_download.reset();
    m_upload.reset();
    m_ping.reset();
    m_jitter.reset();
    m_live = 0;
    m_phase = Ping;
    Q_EMIT changed();

    bool failed = false;
    try {
        const PingResult ping = co_await engine->ping();
        if (abandoned())
            co_return;
        m_ping = ping.median;
        m_jitter = ping.jitter;
        m_phase = Download;
        Q_EMIT changed();

        const double download = co_await engine->download(progress);
        if (abandoned())
            co_return;
        m_download = download;
        m_live = 0;
        m_phase = Upload;
        Q_EMIT changed();

        const double upload = co_await engine->upload(progress);
        if (abandoned())
            co_return;
        const SpeedResult result{SpeedResult::now(), download,    upload,
                                 ping.median,        ping.jitter, viaVpn};
        m_upload = upload;
        m_live = 0;
        m_phase = Done;
        m_history.prepend(result);
        // With 20 results already stored, a 21st pushes the oldest off the end.
        if (m_history.size() > SpeedResult::kHistoryLimit)
            m_history.resize(SpeedResult::kHistoryLimit);
        Q_EMIT changed();

        // The screen updates before the save, and an exception from the save is caught below like
        // one from the engine.
        co_await save(m_history);
    } catch (const std::exception &e) {
        qDebug() << "speed test failed:" << e.what();
        failed = true;
    }
    // If the engine throws after being stopped, abandoned keeps Failed from replacing the Idle
    // that stop set.
    if (failed && !abandoned()) {
        m_phase = Failed;
        m_live = 0;
        Q_EMIT changed();
    }
}

QCoro::Task<> SpeedTabController::save(QList<SpeedResult> history)
{
    co_await storage()->setList(SpeedResult::kKey, SpeedResult::encode(history));
}

void SpeedTabController::stop()
{
    // Cancelling lets the suspended run see abandoned and return; the phase resets to Idle at
    // once.
    if (m_engine)
        m_engine->cancel();
    m_live = 0;
    m_phase = Idle;
    Q_EMIT changed();
}

void SpeedTabController::clearHistory()
{
    m_history.clear();
    Q_EMIT changed();
    // The history is cleared on screen first. The store write then runs as a detached coroutine
    // that only logs a failure.
    [](Storage *storage) -> QCoro::Task<> {
        try {
            co_await storage->setList(SpeedResult::kKey, {});
        } catch (const std::exception &e) {
            qDebug() << "clearing the speed history failed:" << e.what();
        }
    }(storage());
}

QString SpeedTabController::quality(double ms)
{
    // For example, 59 ms is excellent, 60 and 119 are good, 120 is ok and 250 is slow.
    if (ms < 60)
        return QStringLiteral("ping_excellent");
    if (ms < 120)
        return QStringLiteral("ping_good");
    if (ms < 250)
        return QStringLiteral("ping_ok");
    return QStringLiteral("ping_slow"); // also not-a-number
}

QString SpeedTabController::statusKey() const
{
    switch (m_phase) {
    case Idle:
        return QStringLiteral("speed_ready");
    case Ping:
        return QStringLiteral("speed_measuring_ping");
    case Download:
        return QStringLiteral("speed_measuring_down");
    case Upload:
        return QStringLiteral("speed_measuring_up");
    case Done:
        return QStringLiteral("speed_done");
    case Failed:
        return QStringLiteral("speed_failed");
    }
    return {};
}

double SpeedTabController::gaugeValue() const
{
    switch (m_phase) {
    case Download:
    case Upload:
        // During a transfer the gauge follows the live rate. After the run it rests on the
        // download result, and in every other phase it stays at 0.
        return m_live;
    case Done:
        return m_download.value_or(0);
    default:
        return 0;
    }
}

QString SpeedTabController::downloadText() const
{
    return m_download ? fmtMbps(*m_download) : kNone;
}
QString SpeedTabController::downloadSub() const
{
    return m_download ? fmtSpeed(*m_download) : QString();
}
QString SpeedTabController::uploadText() const
{
    return m_upload ? fmtMbps(*m_upload) : kNone;
}
QString SpeedTabController::uploadSub() const
{
    return m_upload ? fmtSpeed(*m_upload) : QString();
}
QString SpeedTabController::pingText() const
{
    // Ping shows whole milliseconds and jitter one decimal; a figure not yet measured shows the
    // dash.
    return m_ping ? ms(*m_ping, 0) : kNone;
}
QString SpeedTabController::pingQualityKey() const
{
    return m_ping ? quality(*m_ping) : QString();
}
QString SpeedTabController::jitterText() const
{
    return m_jitter ? ms(*m_jitter, 1) : kNone;
}

QVariantList SpeedTabController::historyRows() const
{
    QVariantList rows;
    for (const SpeedResult &result : m_history) {
        // Each row gets display-ready text: Mbps with one decimal, a formatted time and the ping
        // in whole ms.
        rows.append(QVariantMap{{QStringLiteral("vpn"), result.viaVpn},
                                {QStringLiteral("time"), fmtDate(result.time)},
                                {QStringLiteral("down"), mbps(result.download)},
                                {QStringLiteral("up"), mbps(result.upload)},
                                {QStringLiteral("ping"), ms(result.ping, 0)}});
    }
    return rows;
}
