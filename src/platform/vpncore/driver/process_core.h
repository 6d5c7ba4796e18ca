#pragma once

#include "platform/vpncore/core_backend.h"
#include "platform/vpncore/core_info.h"
#include "platform/vpncore/links/link_converter.h"
#include "platform/vpncore/routing/device_tunnel.h"
#include "platform/vpncore/routing/system_proxy.h"
#include "platform/vpncore/traffic/replaced_traffic.h"
#include "platform/vpncore/traffic/server_endpoint.h"
#include "platform/vpncore/traffic/socket_traffic.h"
#include "platform/vpncore/traffic/stats_client.h"
#include "session_marker.h"
#include "turn_gate.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <memory>
#include <optional>

// Drives an Xray-compatible core as a child process: the configuration goes in on standard
// input (credentials never touch the disk), CONNECTED follows once the local SOCKS inbound
// answers a handshake, speeds are sampled once a second, and DISCONNECTED follows whenever the
// process ends. In whole-device mode the machine's traffic enters the core through the kernel
// (DeviceTunnel, made by the root helper); in system-proxy mode, or where whole-device mode
// cannot be had, the system proxy points at the core while connected.
//
// Speeds come from the kernel's counters of the connections the core accepted on its inbounds
// where the system offers them (Linux); the core then runs with its proxy outbound's counters
// switched off, since in v2ray 4.34 they cost plain-TCP links over half their throughput. Elsewhere
// they come from the core's stats API and its counters stay on.
class ProcessCore : public CoreBackend
{
    Q_OBJECT

public:
    explicit ProcessCore(QObject *parent = nullptr);
    ~ProcessCore() override;

    void setSystemProxy(std::unique_ptr<SystemProxy> proxy); // nullptr: leave it alone
    void setMarker(const SessionMarker &marker);
    // The root helper of whole-device mode (default: found beside this program).
    void setTunnelHelper(const QString &path) { m_device.helper().setProgram(path); }
    // What authorises the helper for a client that is not root (default /usr/bin/pkexec).
    void setTunnelLauncher(const QString &path) { m_device.helper().setPkexec(path); }
    // Where the tunnel's DNS goes, through the proxy (default 1.1.1.1).
    void setTunnelResolver(const QString &address) { m_device.setResolver(address); }
    // The mode of the running session (the options ask; this is what could be had).
    TunnelMode activeMode() const { return m_sessionMode; }
    TunnelPorts tunnelPorts() const { return m_device.ports(); }
    void setStatsInterval(int msec) { m_statsTimer.setInterval(msec); }
    // Where the speeds come from; Sockets falls back to the stats API where unavailable.
    enum class TrafficSource { Sockets, StatsApi };
    void setTrafficSource(TrafficSource source) { m_source = source; }
    // Grace between the polite and the forced end of the core on stop.
    void setKillDelay(int msec) { m_killDelay = msec; }

    CoreInfo core() const { return m_core; }
    // A core the caller has already found; initialize() then does not look again.
    void setCore(const CoreInfo &found) { m_core = found; }
    qint64 corePid() const;

    QCoro::Task<void> initialize() override;
    QCoro::Task<bool> requestPermission() override;
    QString convert(const QString &link) override;
    QCoro::Task<void> start(CoreStartRequest request) override;
    QCoro::Task<void> stop() override;
    // Connected, connecting, or held by the kill switch after the core died: a new core takes
    // the old one's place behind the rules (held meanwhile) or the proxy setting, which stay.
    // Fails before the old core is touched when the new configuration cannot be run.
    QCoro::Task<void> replace(CoreStartRequest request) override;
    QNetworkProxy localProxy() const override;

Q_SIGNALS:
    void ended(); // the process is gone and everything it changed is put back

private:
    enum class Phase { Idle, Connecting, Connected, Stopping };

    // A start request's configuration, checked; throws CoreError.
    struct Checked {
        QJsonObject config;
        LocalPorts ports;
    };
    Checked check(const CoreStartRequest &request) const;
    // The configuration as the core gets it, and the kernel counters for its inbounds.
    QByteArray coreConfig(const QJsonObject &config, const LocalPorts &ports,
                          std::optional<SocketTraffic> *sockets) const;
    // Starts the core; the caller has put the counters for its inbounds in m_sockets.
    QCoro::Task<void> launch(const QByteArray &config, const LocalPorts &ports);
    QCoro::Task<void> startInTurn(CoreStartRequest request);
    QCoro::Task<void> replaceInTurn(CoreStartRequest request);
    QCoro::Task<void> retire(QProcess *process);
    void followReplaced(SocketTraffic traffic, TrafficTotals counted,
                        std::optional<SocketTraffic> &next);
    QCoro::Task<void> failReplace(const QString &reason);
    QCoro::Task<void> retryOnOtherPorts();
    QCoro::Task<void> stopInTurn();
    void emitStatus(const QString &state);
    void probeTick();
    QCoro::Task<void> probe(quint64 generation);
    QCoro::Task<void> becomeConnected(quint64 generation);
    void statsTick();
    QCoro::Task<void> pollStats(quint64 generation);
    void takeSample(const std::optional<TrafficTotals> &totals);
    // The kernel's counters also follow the core's connections to this server.
    void watchServer(const ServerEndpoint &server, quint64 generation);
    void onFinished();
    QCoro::Task<void> finishEnd(bool unexpected);
    // Whole-device mode (process_core_tunnel.cpp).
    QCoro::Task<std::optional<QJsonObject>> enterWholeDevice(QJsonObject config);
    QCoro::Task<bool> settleTunnel(bool unexpected);

public:
    // Takes its turn with starts, stops and replacements: the helper's rules and the core's
    // configuration then agree on one choice.
    QCoro::Task<RoutingChange> changeRouting(AppRoutingChoice routing) override;

private:
    QCoro::Task<void> restoreProxy();
    QCoro::Task<void> cleanLeftover();
    void writeMarker();

    CoreInfo m_core;
    // Starts and stops take turns: a start waits for its process to come up, and a second start
    // or a stop arriving meanwhile would otherwise start another core or remove the marker of
    // this one (the start-up cleanup runs while the first connect may already be under way).
    TurnGate m_turns;
    std::unique_ptr<SystemProxy> m_proxy;
    SessionMarker m_marker;
    DeviceTunnel m_device;
    TunnelMode m_sessionMode = TunnelMode::SystemProxy;
    // Set for a whole-device session whose core the helper starts (we are not root).
    std::optional<TunnelHelper::CoreCommand> m_coreCommand;
    QPointer<QProcess> m_process;
    quint64 m_generation = 0;
    Phase m_phase = Phase::Idle;
    bool m_ending = false;
    bool m_stopAsked = false; // a stop waits while a core whose port was taken is started again
    QJsonObject m_startConfig; // the last start's configuration, as the caller gave it
    int m_portRetries = 0;
    bool m_portTaken = false; // the running core said that a port of its was taken
    LocalPorts m_ports;
    QTimer m_probeTimer;
    QTimer m_statsTimer;
    bool m_probing = false;
    bool m_polling = false;
    int m_killDelay = 3000;
    QElapsedTimer m_connectedClock;
    QElapsedTimer m_sampleClock;
    TrafficTotals m_totals;
    TrafficTotals m_carried; // what the cores this one replaced moved while connected
    qint64 m_upSpeed = 0;
    qint64 m_downSpeed = 0;
    std::optional<QJsonObject> m_proxyPrevious; // set while the system proxy is ours
    std::optional<CoreStatus> m_last;
    StatsClient m_stats;
    TrafficSource m_source = TrafficSource::Sockets;
    std::optional<SocketTraffic> m_sockets; // set while the speeds come from the kernel
    ReplacedTraffic m_replaced;
};
