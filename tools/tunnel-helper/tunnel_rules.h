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

// argv of the `ip` calls that add and remove the policy routing (program name excluded).
std::vector<std::vector<std::string>> routingAdd();
std::vector<std::vector<std::string>> routingRemove();

} // namespace TunnelRules
