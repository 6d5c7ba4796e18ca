#pragma once

// What the root helper may be asked for, read from one line of text and checked field by field,
// and the network changes it makes for it. Plain C++ on purpose: the helper runs as root and
// links nothing it does not need.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TunnelRules
{

// Our nftables table and policy-routing entries; fixed, so a later run finds what a crash left.
inline constexpr char kTable[] = "qarnvpn";
inline constexpr std::uint32_t kMark = 0x5171;
inline constexpr int kRouteTable = 5171;
inline constexpr int kRulePriority = 5171;
// The route the machine's own connections take while the tunnel holds: a device that carries
// nothing (every packet routed to it is taken into the core on the way out) but gives new
// sockets loopback's packet size instead of the network card's. A connection sized for the card
// would cross loopback in 1448-byte segments, a tenth of the redirected path's throughput lost.
inline constexpr char kLink[] = "qarn0";
inline constexpr char kLinkAddress[] = "169.254.51.71";
inline constexpr int kLinkTable = 5172;
inline constexpr int kLinkPriority = 5172;
inline constexpr std::size_t kMaxServers = 16;

struct Request {
    std::uint16_t tcpPort = 0; // loopback port of the core's redirect inbound
    std::uint16_t udpPort = 0; // loopback port of its TPROXY inbound; 0: other UDP is refused
    std::uint16_t dnsPort = 0; // loopback port of its DNS inbound
    std::vector<std::string> servers4; // the VPN server's addresses: the core's own way out
    std::vector<std::string> servers6;
    bool killSwitch = false;

    bool operator==(const Request &) const = default;
};

// "apply tcp=N udp=N dns=N server=ADDR… kill=0|1"; nullopt with a reason in *error.
std::optional<Request> parseApply(const std::string &line, std::string *error);
std::string formatApply(const Request &request);

// The whole table as `nft -f -` reads it, from checked numbers and addresses only.
std::string ruleset(const Request &request);

// argv of the `ip` calls (program name excluded) that add the policy routing of the mark, and
// the lines of one `ip -4 -batch -` that adds kLink and its route, which the server's addresses
// and the ranges routed direct keep out of. kLink is only for speed: where it cannot be made the
// tunnel works without it.
std::vector<std::vector<std::string>> routingAdd();
std::vector<std::vector<std::string>> linkAdd(const Request &request);
// The calls that remove them; the mark's rule last, since while it is listed something of ours
// may be left. A rule deletion is repeated until it fails: an earlier run may have added the
// rule twice.
std::vector<std::vector<std::string>> linkRemove();
std::vector<std::vector<std::string>> routingRemove();

} // namespace TunnelRules
