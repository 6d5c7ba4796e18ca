#pragma once

#include <QByteArray>
#include <optional>

// Bytes through the tunnel, up and down: the "proxy" outbound's counters from the core's stats
// API, or the kernel's counters of the inbound connections (SocketTraffic).
struct TrafficTotals {
    qint64 up = 0;
    qint64 down = 0;
    // What the core received from the VPN server itself, -1 where not counted. Unlike `down`, no
    // byte of it can come from the core's own inbound handshakes: it is proof that the server
    // answers.
    qint64 fromServer = -1;
};

// The wire form of the stats API's QueryStats call: gRPC messages (a 5-byte frame header and a
// protobuf body) written and read by hand, so no protobuf library is needed for two messages.
namespace StatsReader
{

// QueryStatsRequest{pattern: "outbound>>>proxy>>>", reset: false}, framed.
QByteArray queryRequest();
// QueryStatsResponse{repeated Stat{name, value}}, framed; a counter still at zero may be absent.
// nullopt when the bytes are not such a message.
std::optional<TrafficTotals> parseReply(const QByteArray &body);

} // namespace StatsReader
