#pragma once

#include "stats_reader.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSet>
#include <chrono>
#include <optional>

// The bytes the user's applications moved through the core, read from the kernel's TCP
// counters of the connections the core accepted on its local inbounds (Linux: one sock_diag
// dump per sample, and the kernel's reports of such sockets as they close). The core's own counters
// cost the tunnel its vectored I/O in v2ray 4.34 (see bench-vpn); these cost it nothing. The
// inbounds listen on 127.0.0.1, so IPv4 is enough. Where the kernel offers no such dump the figures
// are unavailable and the stats API is used instead.
class SocketTraffic
{
public:
    explicit SocketTraffic(QList<quint16> inboundPorts);
    ~SocketTraffic();
    SocketTraffic(SocketTraffic &&other) noexcept;
    SocketTraffic &operator=(SocketTraffic &&other) noexcept;

    // Whether this system can report the counters at all.
    static bool available();
    // Whether the kernel also reports the final counters of connections as they close (without
    // it, what a connection moved after the last sample and before it closed is lost).
    bool seesClosedConnections() const { return m_closed >= 0; }

    // Also counts what the core receives on its connections to the VPN server (IPv4 addresses;
    // others are not counted), into TrafficTotals::fromServer from the next sample on.
    void watchServer(const QList<QHostAddress> &addresses, quint16 port);

    // Totals since construction: up is what the applications sent, down what they were sent and
    // acknowledged. They never go down. nullopt when the kernel could not be asked.
    std::optional<TrafficTotals> sample();

    // From now on counts only the connections it already knows, as they finish: those of a core
    // that has been replaced, while a new one takes connections on the same ports.
    void followKnownOnly() { m_adopting = false; }
    // The connections it knows that may still move bytes or report their closing.
    QSet<quint64> known() const;
    // Connections another counter follows; never counted here.
    void ignore(const QSet<quint64> &connections) { m_foreign.unite(connections); }

private:
    struct Counted {
        qint64 up = 0;
        qint64 down = 0;
    };

    void count(qint64 up, qint64 down, bool server, const Counted &before);

    QList<quint16> m_ports;
    QList<quint32> m_servers; // IPv4, host order
    quint16 m_serverPort = 0;
    QHash<quint64, Counted> m_sockets; // by the kernel's socket cookie, as of the last sample
    struct Gone {
        Counted counted;
        std::chrono::steady_clock::time_point since;
    };
    // Gone from a dump, their closing counters not read yet.
    QHash<quint64, Gone> m_gone;
    QSet<quint64> m_foreign; // there before this session began
    TrafficTotals m_totals;
    int m_closed = -1; // subscription to the kernel's reports of closed TCP sockets
    bool m_adopting = true; // connections new to it count
};
