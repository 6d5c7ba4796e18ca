#pragma once

#include "platform/health/health_monitor.h"
#include "platform/health/http_check.h"
#include "platform/vpncore/core_backend.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

class NetworkWatcher;
class SleepWatcher;

// When the keeper restarts the core and how it backs off; the defaults are what the README
// explains.
struct RecoveryPolicy {
    // No signal this long (after the monitor's own few seconds) before the first restart.
    int graceMs = 2000;
    // Between failed restarts: 1, 2, 4 … seconds, never more than the last.
    int firstDelayMs = 1000;
    int maxDelayMs = 30000;
    // A restarted core must carry a probe within this long, or the restart failed.
    int verifyMs = 6000;
    // One probe's time limit.
    int probeLimitMs = 3000;
    // Failed restarts on one server before the automatic choice chooses again.
    int rechooseAfter = 2;

    // The pause after this many failed restarts in a row.
    int delayAfter(int failures) const;
};

// Keeps a tunnel the user wants carrying: measures its health (HealthMonitor, fed with the core's
// totals and probes sent through the core's own local inbound, never around it), and restarts
// only the core (CoreBackend::replace) when the signal is gone past a grace period, when the
// network under it changes, when the machine wakes, or when the core dies. Restarts back off;
// with a rechooser (the automatic server choice), another server is chosen after two failed
// restarts. Where the tunnel has no signal, a plain request to the VPN server's own address
// (which the kill switch lets out anyway) tells whether the network holds its users on a sign-in
// page.
class ConnectionKeeper : public QObject
{
    Q_OBJECT

public:
    using Probe =
        std::function<QCoro::Task<HttpAnswer>(QUrl, QNetworkProxy, std::chrono::milliseconds)>;
    // Another server's start request and its name; nullopt keeps the current one.
    struct Choice {
        CoreStartRequest request;
        QString name;
    };
    using Rechooser = std::function<QCoro::Task<std::optional<Choice>>(CoreStartRequest current)>;

    explicit ConnectionKeeper(CoreBackend *core, QObject *parent = nullptr);
    ~ConnectionKeeper() override;

    void setPolicy(const RecoveryPolicy &policy) { m_policy = policy; }
    const RecoveryPolicy &policy() const { return m_policy; }
    HealthMonitor &monitor() { return m_monitor; }
    void setProbeUrl(const QUrl &url) { m_probeUrl = url; }
    // The HTTP check (tests put a scripted one in its place).
    void setProbe(Probe probe) { m_probe = std::move(probe); }
    void setRechooser(Rechooser rechooser) { m_rechooser = std::move(rechooser); }
    // Whether network changes and resumes are listened to (default: yes; the watchers exist
    // either way).
    void setWatching(bool watch) { m_watch = watch; }
    NetworkWatcher *networkWatcher() const { return m_network; }
    SleepWatcher *sleepWatcher() const { return m_sleep; }

    // The user wants this tunnel from now on (its start has been asked of the core).
    void begin(CoreStartRequest request);
    // The user no longer wants it: nothing more is restarted.
    void end();
    bool wanted() const { return m_wanted; }

    Health health() const { return m_health; }
    bool reconnecting() const { return m_reconnecting; }
    // The network answered a plain request with a sign-in page while the tunnel had no signal.
    bool signInNeeded() const { return m_signIn; }

    // Restarts the core at once, whatever the health (a network change, a resume).
    void restartNow(const QString &why);
    // Moves the wanted tunnel to another server by replacing only the core (the user chose
    // another server while connected). Throws what the core's replacement throws; a refusal of
    // the new server's configuration (CoreTooOld) leaves the running core and its request, any
    // other failure hands the tunnel to recovery on the server it had.
    QCoro::Task<> follow(CoreStartRequest request);

Q_SIGNALS:
    void healthChanged(Health health);
    void reconnectingChanged(bool reconnecting);
    void signInNeededChanged(bool needed);
    // Recovery moved to another server (the automatic choice).
    void serverChanged(const QString &name);
    // Recovery cannot help (the core refused its configuration right after it died): the
    // session is over as far as the keeper is concerned.
    void gaveUp(const QString &reason);
    // Internal: a restart at once was asked while recovery waited; a new core said CONNECTED.
    void woken();
    void coreConnected();

private:
    void onStatus(const CoreStatus &status);
    void onMonitorHealth(Health health);
    QCoro::Task<> runProbe(quint64 session);
    QCoro::Task<> recover(QString why, bool afterDeath);
    QCoro::Task<bool> verify(quint64 session);
    QCoro::Task<> checkSignIn(quint64 session);
    QCoro::Task<> pause(int ms);
    void setHealth(Health health);
    void setReconnecting(bool on);
    void setSignIn(bool needed);
    bool current(quint64 session) const { return m_wanted && session == m_session; }

    QPointer<CoreBackend> m_core;
    RecoveryPolicy m_policy;
    HealthMonitor m_monitor;
    QUrl m_probeUrl;
    Probe m_probe;
    Rechooser m_rechooser;
    NetworkWatcher *m_network = nullptr;
    SleepWatcher *m_sleep = nullptr;
    bool m_watch = true;
    QTimer m_grace;
    CoreStartRequest m_request;
    quint64 m_session = 0;
    bool m_wanted = false;
    bool m_connected = false; // the current core has said CONNECTED
    // The current core has come to life (CONNECTING outside a replace, or CONNECTED): only such
    // a core can die. A DISCONNECTED before that is the end of an earlier one, arriving late.
    bool m_alive = false;
    bool m_replacing = false;
    bool m_recovering = false;
    bool m_kicked = false; // a restart was asked at once while one was under way
    QString m_kickReason;
    Health m_health = Health::Good;
    bool m_reconnecting = false;
    bool m_signIn = false;
    bool m_signInChecked = false;
};
