#pragma once

// What the root helper may be asked for, read from one line of text and checked field by field,
// and the network changes it makes for it. Plain C++ on purpose: the helper runs as root and
// links nothing it does not need.

#include "app_cgroups.h"
#include "app_selection.h"

#include <cstdint>
#include <optional>
#include <set>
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
// Every route and policy rule we add carries this protocol number and the device this alias,
// so removal takes exactly ours and leaves another program's entries under the same numbers.
inline constexpr int kProtocol = 171;
inline constexpr char kLinkAlias[] = "qarnvpn";
// What the session's core sends directly for a bypassed host name carries this mark (only a
// process with CAP_NET_ADMIN can set one): left alone by the rules, routed by the main table.
inline constexpr std::uint32_t kDirectMark = 0x5173;
inline constexpr int kDirectPriority = 5170;
// Marks the helper gives the sockets of the applications told apart as they are made
// (cgroup_marks.h), for routing alone: they let nothing out, the table still decides by cgroup.
// With `except` the excluded applications' sockets are routed by the main table, ahead of
// kLink's rule; with `only` kLink's rule takes the selected applications' sockets alone.
inline constexpr std::uint32_t kAppDirectMark = 0x5174;
inline constexpr int kAppDirectPriority = 5169;
inline constexpr std::uint32_t kAppLinkMark = 0x5175;

struct Request {
    std::uint16_t tcpPort = 0; // loopback port of the core's redirect inbound
    std::uint16_t udpPort = 0; // loopback port of its TPROXY inbound; 0: other UDP is refused
    std::uint16_t dnsPort = 0; // loopback port of its DNS inbound
    std::vector<std::string> servers4; // the VPN server's addresses: the core's own way out
    std::vector<std::string> servers6;
    bool killSwitch = false;

    bool operator==(const Request &) const = default;
};

// What goes around the tunnel: the routing mode, the cgroups found for the selected
// applications, and ranges that always go directly.
struct Split {
    AppSelection::Mode mode = AppSelection::Mode::All;
    std::set<AppCgroups::Match> cgroups;
    std::vector<std::string> bypass4;
    // The cgroups' sockets are marked as they are made and kLink stays: with `except`, what
    // the cgroups send on a socket made before that is routed again, directly.
    bool marked = false;

    bool operator==(const Split &) const = default;
};

// "apply tcp=N udp=N dns=N server=ADDR… kill=0|1"; nullopt with a reason in *error.
std::optional<Request> parseApply(const std::string &line, std::string *error);
std::string formatApply(const Request &request);

// The whole table as `nft -f -` reads it, from checked numbers and addresses only. Redirected
// (`redirect`) only once the session's core is known to hold the ports; until then, or when it
// is gone, what would be redirected is refused instead, so that nobody else's listener on a
// port it left can receive the machine's traffic.
// Traffic that `split` sends directly is let out before any of that, kill switch included.
std::string ruleset(const Request &request, bool redirect, const Split &split = {});

// Judges what `ip -4 rule show`, `ip -4 route show table T` for both our tables and
// `ip -d -o link show dev qarn0` printed: empty when every entry under our numbers and name is
// ours (or there is none), else what another program holds there.
std::string foreignEntries(const std::string &rules, const std::string &routes,
                           const std::string &link);
// The device described is the one we make: a tun device with our alias.
bool linkIsOurs(const std::string &link);

// argv of the `ip` calls (program name excluded) that add the policy routing of the mark, and
// the lines of one `ip -4 -batch -` that adds kLink and its route, which the server's addresses
// and the ranges routed direct keep out of. kLink is only for speed: where it cannot be made the
// tunnel works without it.
std::vector<std::vector<std::string>> routingAdd();
// With `marked`, kLink's rule takes only sockets carrying kAppLinkMark (`only`).
std::vector<std::vector<std::string>>
linkAdd(const Request &request, const std::vector<std::string> &bypass4 = {}, bool marked = false);
// The calls that remove them, our entries only; the mark's rule last, since while it is listed
// something of ours may be left. A rule deletion is repeated until it fails: an earlier run may
// have added the rule twice. kLink itself is deleted apart, once linkIsOurs() says so.
std::vector<std::vector<std::string>> linkRemove();
// The batch lines that move kLink's exclusions from one request's servers to another's: the new
// ones' first, then the stale ones go (ours only), so the core's way out never enters kLink.
std::vector<std::vector<std::string>> serverRoutesMove(const Request &from, const Request &to);
std::vector<std::vector<std::string>> routingRemove();

} // namespace TunnelRules
