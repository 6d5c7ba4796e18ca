#pragma once

#include "app_routing.h"
#include "tunnel_helper.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

// Loopback ports of the inbounds that take the machine's traffic in whole-device mode.
struct TunnelPorts {
    int tcp = 0; // redirected TCP (the core reads each connection's original destination)
    int udp = 0; // UDP by TPROXY; 0 when the core may not open transparent sockets
    int dns = 0; // DNS, TCP and UDP, forwarded to the tunnel's resolver

    static TunnelPorts pickFree(bool udp); // free for TCP and UDP a moment ago
};

// Whole-device mode on Linux: the machine's TCP, UDP and DNS go into the core through the
// kernel's own stack (nftables redirect and TPROXY), IPv6 is refused while connected, and the
// kill switch keeps everything else from leaving. The network changes are made by the root
// helper; this side prepares the core's configuration for them and keeps the helper's session.
class DeviceTunnel : public QObject
{
    Q_OBJECT

public:
    explicit DeviceTunnel(QObject *parent = nullptr);

    TunnelHelper &helper() { return m_helper; }
    // Where the tunnel's DNS inbound sends queries (through the proxy); default 1.1.1.1.
    void setResolver(const QString &address) { m_resolver = address; }
    QString resolver() const { return m_resolver; }

    // The configuration with the tunnel's inbounds and the server's address resolved (once the
    // rules are in, a name lookup by the core would itself enter the tunnel).
    // `transparent`: the core will be able to open transparent sockets, so other UDP can be
    // carried too. Throws CoreError when the server cannot be resolved.
    QCoro::Task<QJsonObject> prepare(QJsonObject config, bool transparent);
    // What goes around the tunnel from the next engage() on; a checked choice (AppRouting::check).
    void setRouting(const AppRoutingChoice &routing) { m_routing = routing; }
    AppRoutingChoice routing() const { return m_routing; }
    // While engaged: the helper replaces the rules for a new choice in place, the kill switch
    // holding throughout. Empty on success, else why not (the earlier choice stays).
    QCoro::Task<QString> changeRouting(AppRoutingChoice routing);
    // Puts the rules in place; empty on success, else why whole-device mode cannot be had.
    // Until confirm(), what would go to the core is refused rather than redirected.
    QCoro::Task<QString> engage(bool killSwitch);
    // Once the core serves: the machine's traffic goes to it, after the helper has seen that
    // the tunnel's ports are held by this session's core and nobody else (every user's traffic
    // is redirected there). Empty on success, else why not.
    QCoro::Task<QString> confirm();
    // For the core's replacement while the rules stay: the new configuration with the server's
    // address looked up again (a failed lookup of the same name keeps the addresses it had) and
    // the session's ports. Throws CoreError when a new server's name does not resolve.
    QCoro::Task<QJsonObject> follow(QJsonObject config);
    // Holds back what would go to the core until the next confirm() and brings the rules'
    // server exclusion to what follow() found. Empty on success; on failure the helper has
    // taken its rules away.
    QCoro::Task<QString> hold();
    // Other ports for the next core (the last one found one taken); hold() hands them on.
    void repickPorts() { m_ports = TunnelPorts::pickFree(m_ports.udp > 0); }
    // Takes every rule away (also the kill switch); harmless when nothing is engaged.
    QCoro::Task<void> release();
    bool engaged() const { return m_engaged; }
    bool killSwitch() const { return m_engaged && m_killSwitch; }
    TunnelPorts ports() const { return m_ports; }
    // What the session marker records while the rules are in place.
    QJsonObject markerEntry() const;

    // Removes what a crashed session left, through the helper; empty on success. Without root
    // the helper (and its prompt) is only asked when our policy route, which anyone may list,
    // shows that something is left: the helper of that session normally removed it already.
    QCoro::Task<QString> removeLeftover();

    // Tags of the tunnel's inbounds in the core's configuration.
    static constexpr char kTcpTag[] = "tunnel-tcp";
    static constexpr char kUdpTag[] = "tunnel-udp";
    static constexpr char kDnsTag[] = "tunnel-dns";

    // Pure parts, tested on their own.
    static QJsonObject withInbounds(QJsonObject config, const TunnelPorts &ports,
                                    const QString &resolver);
    // Connections to the bypassed host names leave the core by its direct outbound, whose
    // sockets carry the mark the rules let out (settable by a core with CAP_NET_ADMIN only):
    // the tunnel's TCP inbound sniffs each connection's name (TLS, HTTP) for the routing rule.
    static QJsonObject withBypassedHosts(QJsonObject config, const QStringList &hosts);
    static constexpr int kDirectMark = 0x5173; // the helper's TunnelRules::kDirectMark
    // The helper's request for these ports, server addresses and kill switch.
    static QString applyLine(const TunnelPorts &ports, const QStringList &servers, bool killSwitch);
    static QString serverHost(const QJsonObject &config); // the proxy outbound's address
    static QJsonObject withServerAddress(QJsonObject config, const QString &address);
    // Whether the core at corePath, started by us directly, may open transparent sockets: we
    // are root, or hold an ambient CAP_NET_ADMIN that its execution keeps (it does not when the
    // core has file capabilities of its own).
    static bool coreMayTproxy(const QString &corePath);

Q_SIGNALS:
    // The helper went away while the rules were wanted.
    void lost();

private:
    // Looks the configuration's server up: sets m_servers, returns the address to dial.
    QCoro::Task<QString> resolve(const QJsonObject &config);
    // The session's inbounds, the chosen address and the bypassed names in the configuration.
    QJsonObject tunnelled(const QJsonObject &config, const QString &chosen) const;

    TunnelHelper m_helper;
    QString m_resolver = QStringLiteral("1.1.1.1");
    TunnelPorts m_ports;
    QStringList m_servers;
    QString m_host;   // the server as the configuration names it
    QString m_chosen; // the address the core dials
    bool m_engaged = false;
    bool m_killSwitch = false;
    AppRoutingChoice m_routing;
};
