/*
 * Keeps a tunnel the user wants carrying by restarting only its core when it stops carrying. The
 * core's status reports feed the health monitor with traffic totals, and probes go through the
 * core's local proxy. A NoSignal health arms the grace timer. The timer, a network change, a
 * wake-up or a core death all lead to recover(), which loops through replace, verify and a
 * backed-off pause. begin() and end() bump m_session, and every coroutine holds that number and a
 * QPointer to the keeper, so after each await it stops if the tunnel changed or the keeper was
 * deleted.
 */
#include "connection_keeper.h"

#include "platform/health/network_watcher.h"
#include "platform/health/sleep_watcher.h"
#include "platform/vpncore/traffic/server_endpoint.h"

#include <QDebug>
#include <QJsonDocument>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace
{

// The tunnel's own device: its changes are the tunnel's, not the network's.
const QString kTunnelDevice = QStringLiteral("qarn0");

} // namespace

// The grace timer re-checks its conditions when it fires, because health may have come back or
// recovery may have started during the wait. The watchers are created here but only start
// listening in begin().
ConnectionKeeper::ConnectionKeeper(CoreBackend *core, QObject *parent)
    : QObject(parent), m_core(core), m_probe(headRequest)
{
    m_grace.setSingleShot(true);
    connect(&m_grace, &QTimer::timeout, this, [this] {
        if (m_wanted && !m_recovering && m_health == Health::NoSignal)
            recover(QStringLiteral("no signal"), false);
    });
    connect(&m_monitor, &HealthMonitor::healthChanged, this, &ConnectionKeeper::onMonitorHealth);
    connect(&m_monitor, &HealthMonitor::probeWanted, this, [this] { runProbe(m_session); });
    connect(core, &CoreBackend::status, this, &ConnectionKeeper::onStatus);
    m_network = new NetworkWatcher(this);
    m_network->ignoreDevice(kTunnelDevice);
    connect(m_network, &NetworkWatcher::noticed, this,
            [](const QString &what) { qInfo().noquote() << "network:" << what; });
    connect(m_network, &NetworkWatcher::networkChanged, this,
            [this] { restartNow(QStringLiteral("the network changed")); });
    m_sleep = new SleepWatcher(this);
    connect(m_sleep, &SleepWatcher::resumed, this,
            [this] { restartNow(QStringLiteral("the machine woke up")); });
}

// Doubles from firstDelayMs and is capped at maxDelayMs. With the defaults, 1 failure gives 1000,
// 3 give 4000, and 6 give 32000, capped to 30000. The shift stops at 20 and is computed in qint64,
// so long failure streaks cannot overflow int.
int RecoveryPolicy::delayAfter(int failures) const
{
    if (failures <= 0)
        return 0;
    return int(qMin<qint64>(qint64(firstDelayMs) << qMin(failures - 1, 20), maxDelayMs));
}

ConnectionKeeper::~ConnectionKeeper() = default;

// Bumping m_session makes current() false for every coroutine still running for an earlier tunnel.
// A failed network watcher start is only logged, because the health check still covers the tunnel.
void ConnectionKeeper::begin(CoreStartRequest request)
{
    m_request = std::move(request);
    ++m_session;
    m_wanted = true;
    m_connected = false;
    m_alive = false;
    m_signInChecked = false;
    m_monitor.restart();
    setHealth(Health::Good);
    setSignIn(false);
    if (!m_watch)
        return;
    if (!m_network->listening() && !m_network->start())
        qWarning() << "network changes cannot be heard here; recovery relies on the health check";
    m_sleep->start();
}

// Calling it twice does nothing. Emitting woken() ends a pending pause, so a running recover()
// wakes, finds its session stale, leaves its loop and clears reconnecting.
void ConnectionKeeper::end()
{
    if (!m_wanted)
        return;
    m_wanted = false;
    ++m_session;
    m_grace.stop();
    m_network->stop();
    m_sleep->stop();
    Q_EMIT woken(); // a pause between restarts ends now
    setReconnecting(false);
    setSignIn(false);
    m_monitor.restart();
    setHealth(Health::Good);
}

// While recovery runs, the new request is only handed to it as a kick. Otherwise the core is
// replaced here with m_replacing set, so the old core's DISCONNECTED is not taken for a death.
QCoro::Task<> ConnectionKeeper::follow(CoreStartRequest request)
{
    if (!m_wanted || !m_core)
        co_return;
    if (m_recovering) {
        // Recovery is replacing cores already: its next attempt takes the new server.
        m_request = std::move(request);
        m_signInChecked = false;
        restartNow(QStringLiteral("another server was chosen"));
        co_return;
    }
    const quint64 session = m_session;
    const QPointer<ConnectionKeeper> self(this);
    m_grace.stop();
    m_replacing = true;
    m_connected = false;
    m_alive = false;
    try {
        co_await m_core->replace(request);
    } catch (const CoreTooOld &) {
        if (self) {
            m_replacing = false;
            m_alive = true; // checked before the running core was touched: it still carries
        }
        throw;
    } catch (const std::exception &) {
        if (self && current(session)) {
            m_replacing = false;
            recover(QStringLiteral("the move to another server failed"), false);
        }
        throw;
    }
    // A keeper deleted or a session ended during the replace keeps nothing from it.
    if (!self || !current(session))
        co_return;
    m_replacing = false;
    m_request = std::move(request);
    m_signInChecked = false;
    // The monitor starts over, so the new core's totals form a fresh baseline.
    m_monitor.restart();
    setHealth(Health::Good);
}

void ConnectionKeeper::restartNow(const QString &why)
{
    if (!m_wanted)
        return;
    if (m_recovering) {
        // Under way: the next attempt comes at once, without the rest of the pause.
        m_kicked = true;
        m_kickReason = why;
        Q_EMIT woken();
        return;
    }
    recover(why, false);
}

// Traffic reaches the monitor only outside recovery. A negative serverTotal falls back to
// downTotal.
void ConnectionKeeper::onStatus(const CoreStatus &status)
{
    if (!m_wanted)
        return;
    if (status.state == u"CONNECTED" || (status.state == u"CONNECTING" && !m_replacing))
        m_alive = true;
    if (status.state == u"CONNECTED") {
        if (!m_connected) {
            // A new core counts from zero: its first sample is the new baseline.
            m_connected = true;
            m_monitor.restart();
            Q_EMIT coreConnected();
        }
        if (!m_recovering)
            m_monitor.traffic(status.upTotal,
                              status.serverTotal >= 0 ? status.serverTotal : status.downTotal);
        return;
    }
    m_connected = false;
    // A core being replaced says DISCONNECTED on the way; only one that ends by itself died.
    if (status.state != u"DISCONNECTED" || m_replacing || !m_alive)
        return;
    // Clearing m_alive makes a repeated DISCONNECTED from the same core restart nothing.
    m_alive = false;
    qInfo() << "the VPN core ended while the tunnel is wanted: restarting it";
    m_grace.stop();
    setHealth(Health::NoSignal);
    // With afterDeath true, a core that refuses its configuration right after dying makes recovery
    // give up instead of looping.
    if (m_recovering) {
        m_kicked = true;
        m_kickReason = QStringLiteral("the core ended");
        Q_EMIT woken();
        return;
    }
    recover(QStringLiteral("the core ended"), true);
}

// During recovery the health is set by recover() itself, so monitor reports are ignored then. Each
// NoSignal restarts the grace timer and starts a sign-in check, which runs at most once per
// server.
void ConnectionKeeper::onMonitorHealth(Health health)
{
    if (m_recovering)
        return;
    setHealth(health);
    if (health != Health::NoSignal) {
        m_grace.stop();
        if (health == Health::Good)
            setSignIn(false);
        return;
    }
    m_grace.start(m_policy.graceMs);
    checkSignIn(m_session);
}

// Without the core's local proxy or a valid probe URL, nothing is sent, and the
// default-constructed answer decides between answered and failed.
QCoro::Task<> ConnectionKeeper::runProbe(quint64 session)
{
    const QNetworkProxy proxy = m_core ? m_core->localProxy() : QNetworkProxy();
    // Never around the tunnel: without the core's inbound there is nothing to ask through.
    HttpAnswer answer;
    const QPointer<ConnectionKeeper> self(this);
    if (proxy.type() != QNetworkProxy::NoProxy && m_probeUrl.isValid())
        answer = co_await m_probe(m_probeUrl, proxy, std::chrono::milliseconds(m_policy.probeLimitMs));
    if (!self || !current(session))
        co_return;
    if (answer.answered)
        m_monitor.probeAnswered(answer.ms);
    else
        m_monitor.probeFailed();
}

// Only one recovery runs at a time. Kicked attempts count no failure and skip the pause. With the
// defaults, the first failure pauses 1 s; at the second, a rechooser may swap the server, then a 2
// s pause follows.
QCoro::Task<> ConnectionKeeper::recover(QString why, bool afterDeath)
{
    if (m_recovering || !m_core)
        co_return;
    const quint64 session = m_session;
    // Every wait below may outlive this keeper (a backend replaced while it recovers).
    const QPointer<ConnectionKeeper> self(this);
    m_recovering = true;
    m_grace.stop();
    setReconnecting(true);
    int failures = 0;
    int onThisServer = 0;
    bool recovered = false;
    while (current(session)) {
        qInfo().noquote() << "restarting the VPN core:" << why;
        m_kicked = false;
        QString error;
        bool tooOld = false;
        m_replacing = true;
        m_connected = false;
        m_alive = false;
        try {
            co_await m_core->replace(m_request);
        } catch (const CoreTooOld &e) {
            error = e.reason();
            tooOld = true;
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // The keeper may be gone after the await, so no member is touched.
        if (!self)
            co_return;
        m_replacing = false;
        if (!current(session))
            break;
        if (!error.isEmpty()) {
            qWarning().noquote() << "the VPN core could not be restarted:" << error;
            // Its configuration refused right after it died: no restart will do better.
            if (tooOld || afterDeath) {
                m_recovering = false;
                setReconnecting(false);
                Q_EMIT gaveUp(error);
                co_return;
            }
        } else if (co_await verify(session)) {
            recovered = true;
            break;
        }
        if (!self)
            co_return;
        if (!current(session))
            break;
        // Only the first attempt after a death may give up on a configuration error.
        afterDeath = false;
        if (!m_kicked) {
            ++failures;
            ++onThisServer;
        }
        if (!m_signInChecked)
            checkSignIn(session);
        if (!m_kicked && m_rechooser && onThisServer >= m_policy.rechooseAfter) {
            onThisServer = 0;
            const std::optional<Choice> choice = co_await m_rechooser(m_request);
            if (!self)
                co_return;
            if (!current(session))
                break;
            if (choice) {
                m_request = choice->request;
                m_signInChecked = false;
                qInfo().noquote() << "recovery moves to another server:" << choice->name;
                Q_EMIT serverChanged(choice->name);
            }
        }
        if (!m_kicked)
            co_await pause(m_policy.delayAfter(failures));
        if (!self)
            co_return;
        // The reason is only for the next log line.
        why = m_kicked ? m_kickReason : QStringLiteral("still no signal after %1 restart(s)").arg(failures);
    }
    // The loop ends either on a verified restart or on a stale session. Health is reset only in
    // the first case, but reconnecting is cleared in both.
    m_recovering = false;
    if (recovered && current(session)) {
        qInfo() << "the tunnel carries again";
        m_monitor.restart();
        setHealth(Health::Good);
        setSignIn(false);
    }
    setReconnecting(false);
}

// A restart counts as carrying only if, within verifyMs, the core says CONNECTED and a probe
// through its local proxy is answered. Each probe gets at most the time left. For example, with
// the defaults and CONNECTED after 1500 ms, the probe gets min(4500, 3000) = 3000 ms. A kick
// returns false, so recover() retries at once.
QCoro::Task<bool> ConnectionKeeper::verify(quint64 session)
{
    QElapsedTimer clock;
    clock.start();
    const QPointer<ConnectionKeeper> self(this);
    while (current(session) && !m_kicked) {
        const qint64 left = m_policy.verifyMs - clock.elapsed();
        if (left <= 0)
            co_return false;
        if (!m_connected) {
            co_await qCoro(this, &ConnectionKeeper::coreConnected, std::chrono::milliseconds(left));
            if (!self)
                co_return false;
            continue;
        }
        const QNetworkProxy proxy = m_core ? m_core->localProxy() : QNetworkProxy();
        if (proxy.type() == QNetworkProxy::NoProxy || !m_probeUrl.isValid())
            co_return false;
        QElapsedTimer asked;
        asked.start();
        const HttpAnswer answer = co_await m_probe(
            m_probeUrl, proxy, std::chrono::milliseconds(qMin<qint64>(left, m_policy.probeLimitMs)));
        if (!self || !current(session))
            co_return false;
        if (answer.answered)
            co_return true;
        // A refusal comes back at once: not a probe a millisecond.
        if (asked.elapsed() < 500)
            co_await pause(500 - int(asked.elapsed()));
        if (!self)
            co_return false;
    }
    co_return false;
}

// m_signInChecked is reset whenever the request changes, so each server is checked once. An
// unreadable configuration or an empty host skips the check. A result that arrives after health
// turned Good is dropped.
QCoro::Task<> ConnectionKeeper::checkSignIn(quint64 session)
{
    if (m_signInChecked || !current(session))
        co_return;
    m_signInChecked = true;
    // The VPN server's own address is the one place the kill switch lets this machine reach
    // directly: the core's connections go there anyway. A network that holds its users on a
    // sign-in page answers a plain request to it with a redirect elsewhere.
    const QString host =
        ServerEndpoint::of(QJsonDocument::fromJson(m_request.config.toUtf8()).object()).host;
    if (host.isEmpty())
        co_return;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPath(QStringLiteral("/"));
    const QPointer<ConnectionKeeper> self(this);
    const HttpAnswer answer = co_await m_probe(url, QNetworkProxy(QNetworkProxy::NoProxy),
                                               std::chrono::milliseconds(m_policy.probeLimitMs));
    if (!self || !current(session) || m_health == Health::Good)
        co_return;
    if (answer.looksLikeSignIn(host)) {
        qInfo().noquote() << "the network answers with a sign-in page:" << answer.status
                          << answer.location;
        setSignIn(true);
    }
}

// Ends early on woken(), which a kick or end() emits. ms of zero or less returns at once.
QCoro::Task<> ConnectionKeeper::pause(int ms)
{
    if (ms > 0)
        co_await qCoro(this, &ConnectionKeeper::woken, std::chrono::milliseconds(ms));
}

// The three setters emit only on a real change, so repeated calls send no duplicate signals.
void ConnectionKeeper::setHealth(Health health)
{
    if (health == m_health)
        return;
    m_health = health;
    Q_EMIT healthChanged(health);
}

void ConnectionKeeper::setReconnecting(bool on)
{
    if (on == m_reconnecting)
        return;
    m_reconnecting = on;
    Q_EMIT reconnectingChanged(on);
}

void ConnectionKeeper::setSignIn(bool needed)
{
    if (needed == m_signIn)
        return;
    m_signIn = needed;
    Q_EMIT signInNeededChanged(needed);
}
