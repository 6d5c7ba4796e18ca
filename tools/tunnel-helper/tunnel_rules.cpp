#include "tunnel_rules.h"

#include <algorithm>
#include <arpa/inet.h>
#include <sstream>

namespace TunnelRules
{

namespace
{

constexpr std::size_t kMaxLine = 2048;

bool parsePort(const std::string &text, bool zeroAllowed, std::uint16_t *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535 || (value == 0 && !zeroAllowed))
        return false;
    *port = std::uint16_t(value);
    return true;
}

// The address in its canonical form, so that only inet_ntop's output reaches the ruleset.
std::optional<std::string> canonical(const std::string &text, int *family)
{
    char out[INET6_ADDRSTRLEN] = {};
    unsigned char raw[16];
    if (text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET, text.c_str(), raw) == 1) {
        *family = AF_INET;
        return std::string(inet_ntop(AF_INET, raw, out, sizeof out));
    }
    if (text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, text.c_str(), raw) == 1) {
        *family = AF_INET6;
        return std::string(inet_ntop(AF_INET6, raw, out, sizeof out));
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string set(const char *name, const char *type, const std::vector<std::string> &elements,
                bool interval)
{
    std::ostringstream out;
    out << "  set " << name << " { type " << type << ";";
    if (interval)
        out << " flags interval; auto-merge;"; // bypassed ranges may lie inside ours
    if (!elements.empty())
        out << " elements = { " << joined(elements) << " };";
    out << " }\n";
    return out.str();
}

// What the client configuration routes around the proxy, plus multicast and broadcast, which
// never go through a tunnel.
const std::vector<std::string> kDirect4 = {"10.0.0.0/8",     "100.64.0.0/10",  "127.0.0.0/8",
                                           "169.254.0.0/16", "172.16.0.0/12",  "192.168.0.0/16",
                                           "224.0.0.0/4",    "255.255.255.255"};
const std::vector<std::string> kDirect6 = {"::1", "fc00::/7", "fe80::/10", "ff00::/8"};

std::vector<std::string> plus(std::vector<std::string> items, const std::vector<std::string> &more)
{
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// A regular chain the output chains jump to: it accepts what goes directly by the sender's
// cgroup and returns the rest to the tunnel's rules.
std::string appsChain(const Split &split)
{
    const bool only = split.mode == AppSelection::Mode::Only;
    std::ostringstream out;
    out << "  chain apps {\n";
    for (const AppCgroups::Match &m : split.cgroups)
        out << "    socket cgroupv2 level " << m.level << " \"" << m.nftPath << "\" "
            << (only ? "return" : "accept") << "\n";
    if (only)
        out << "    accept\n";
    out << "  }\n";
    return out.str();
}

// With `except` and kLink up: a socket an excluded application made before its cgroup was
// marked is routed to kLink, where nothing would carry it; its packets get the mark here and
// the kernel routes them again, directly. Those that took kLink's address as their source at
// connect() leave under the card's address instead. Connections redirected to the core (made
// before the cgroup was found) stay with it.
std::string unmarkedChains(const Split &split)
{
    std::ostringstream out;
    out << "  chain unmarked_out {\n"
           "    type route hook output priority mangle - 1; policy accept;\n"
           "    oifname != \""
        << kLink
        << "\" return\n"
           "    meta mark != 0 return\n"
           "    ct status dnat return\n";
    for (const AppCgroups::Match &m : split.cgroups)
        out << "    socket cgroupv2 level " << m.level << " \"" << m.nftPath << "\" meta mark set "
            << kAppDirectMark << "\n";
    out << "  }\n"
           "  chain unmarked_post {\n"
           "    type nat hook postrouting priority srcnat; policy accept;\n"
           "    ip saddr "
        << kLinkAddress << " meta mark " << kAppDirectMark
        << " masquerade\n"
           "  }\n";
    return out.str();
}

} // namespace

std::optional<Request> parseApply(const std::string &line, std::string *error)
{
    auto fail = [error](const std::string &why) -> std::optional<Request> {
        *error = why;
        return std::nullopt;
    };
    if (line.size() > kMaxLine)
        return fail("request too long");
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ') {
            if (word.empty())
                return fail("malformed request");
            words.push_back(word);
            word.clear();
        } else if (c < 0x21 || c > 0x7e) {
            return fail("unexpected character");
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    if (words.empty() || words.front() != "apply")
        return fail("not an apply request");

    Request request;
    bool tcp = false, udp = false, dns = false, kill = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        const std::size_t eq = w.find('=');
        if (eq == std::string::npos)
            return fail("malformed field");
        const std::string key = w.substr(0, eq);
        const std::string value = w.substr(eq + 1);
        if (key == "tcp" && !tcp) {
            tcp = parsePort(value, false, &request.tcpPort);
            if (!tcp)
                return fail("bad tcp port");
        } else if (key == "udp" && !udp) {
            udp = parsePort(value, true, &request.udpPort);
            if (!udp)
                return fail("bad udp port");
        } else if (key == "dns" && !dns) {
            dns = parsePort(value, false, &request.dnsPort);
            if (!dns)
                return fail("bad dns port");
        } else if (key == "kill" && !kill && (value == "0" || value == "1")) {
            kill = true;
            request.killSwitch = value == "1";
        } else if (key == "server") {
            int family = 0;
            const std::optional<std::string> address = canonical(value, &family);
            if (!address)
                return fail("bad server address");
            auto &list = family == AF_INET ? request.servers4 : request.servers6;
            list.push_back(*address);
            if (request.servers4.size() + request.servers6.size() > kMaxServers)
                return fail("too many server addresses");
        } else {
            return fail("unknown or repeated field");
        }
    }
    if (!tcp || !udp || !dns || !kill)
        return fail("missing field");
    if (request.servers4.empty() && request.servers6.empty())
        return fail("no server address");
    if (request.tcpPort == request.dnsPort || request.tcpPort == request.udpPort)
        return fail("ports must differ");
    return request;
}

std::string formatApply(const Request &request)
{
    std::ostringstream out;
    out << "apply tcp=" << request.tcpPort << " udp=" << request.udpPort
        << " dns=" << request.dnsPort;
    for (const std::string &s : request.servers4)
        out << " server=" << s;
    for (const std::string &s : request.servers6)
        out << " server=" << s;
    out << " kill=" << (request.killSwitch ? 1 : 0);
    return out.str();
}

std::string ruleset(const Request &r, bool redirect, const Split &split)
{
    const bool apps = split.mode != AppSelection::Mode::All;
    const std::string jump = apps ? "    jump apps\n" : "";
    std::ostringstream out;
    // Declared, deleted and declared again in one transaction: replaces an earlier table whole.
    out << "table inet " << kTable << " {}\n"
        << "delete table inet " << kTable << "\n"
        << "table inet " << kTable << " {\n"
        << set("servers4", "ipv4_addr", r.servers4, false)
        << set("servers6", "ipv6_addr", r.servers6, false)
        << set("direct4", "ipv4_addr", plus(kDirect4, split.bypass4), true)
        << set("direct6", "ipv6_addr", kDirect6, true);
    if (apps)
        out << appsChain(split);
    if (split.marked && split.mode == AppSelection::Mode::Except)
        out << unmarkedChains(split);

    // Redirection switches connection tracking on for every packet; the tunnel's own traffic to
    // the server needs none (it is never rewritten and is let out by address), so it skips it.
    out << "  chain raw_out {\n"
           "    type filter hook output priority raw; policy accept;\n"
           "    ip daddr @servers4 notrack\n"
           "    ip6 daddr @servers6 notrack\n"
           "  }\n"
           "  chain raw_pre {\n"
           "    type filter hook prerouting priority raw; policy accept;\n"
           "    ip saddr @servers4 notrack\n"
           "    ip6 saddr @servers6 notrack\n"
           "  }\n";

    // TCP and DNS into the core by redirection (the core reads the original destination of a
    // redirected connection; DNS goes to the tunnel's resolver whatever the query's target, so
    // local stub resolvers cannot go around it). While held, new connections that would be
    // redirected are refused first (after connection tracking, before the redirection), while
    // those redirected earlier keep their translation: when their core ends they end at once,
    // where without it they would wait out their own timeouts, and DNS to a resolver in the
    // local network cannot leave beside the tunnel meanwhile.
    const auto toCore = [&](const std::string &dns, const std::string &tcp) {
        std::ostringstream body;
        body << "    meta nfproto ipv6 return\n"
                "    ip daddr @servers4 return\n"
                "    meta mark "
             << kDirectMark
             << " return\n"
                "    meta l4proto { tcp, udp } th dport 53 "
             << dns << "\n"
             << jump
             << "    fib daddr type local return\n"
                "    ip daddr @direct4 return\n"
                "    meta l4proto tcp "
             << tcp << "\n";
        return body.str();
    };
    if (!redirect) {
        const std::string refuse = "reject with icmpx admin-prohibited";
        // A DNS flow redirected earlier is refused too: UDP has no handshake, so its next
        // query would reach whoever took the resolver's port meanwhile.
        out << "  chain hold_out {\n"
               "    type filter hook output priority -150; policy accept;\n"
               "    meta l4proto udp ct direction original ct status dnat ct original proto-dst 53 "
            << refuse
            << "\n"
               "    ct state != new return\n"
            << toCore(refuse, refuse) << "  }\n";
    }
    out << "  chain nat_out {\n"
           "    type nat hook output priority -100; policy accept;\n"
        << toCore("redirect to :" + std::to_string(r.dnsPort),
                  "redirect to :" + std::to_string(r.tcpPort))
        << "  }\n";

    if (redirect && r.udpPort != 0) {
        // Other UDP by TPROXY: marked here, routed back in through loopback by our policy
        // route, handed to the core's transparent socket there. The core's replies to local
        // applications go to a local address and are left alone.
        out << "  chain route_out {\n"
               "    type route hook output priority mangle; policy accept;\n"
               "    meta nfproto ipv6 return\n"
               "    meta l4proto != udp return\n"
               "    ip daddr @servers4 return\n"
               "    meta mark "
            << kDirectMark
            << " return\n"
               "    udp dport 53 return\n"
            << jump
            << "    fib daddr type local return\n"
               "    ip daddr @direct4 return\n"
               "    meta mark set "
            << kMark
            << "\n  }\n"
               "  chain tproxy_pre {\n"
               "    type filter hook prerouting priority mangle; policy accept;\n"
               "    meta nfproto ipv4 iif lo meta mark "
            << kMark << " meta l4proto udp tproxy ip to 127.0.0.1:" << r.udpPort
            << " accept\n  }\n";
    }

    // What may still leave directly: loopback, the server, the ranges routed direct. IPv6 is
    // not carried by the tunnel, so it is refused while connected rather than left open; so is
    // anything else the core cannot carry.
    out << "  chain filter_out {\n"
           "    type filter hook output priority 0; policy accept;\n"
           "    oif lo accept\n"
           // UDP marked for TPROXY: rerouted to loopback by then, but the hook still names the
           // device it was first routed to, which the kill switch would refuse.
           "    meta nfproto ipv4 meta mark "
        << kMark
        << " accept\n"
           // Before the applications' chain: whatever it decides, the server is let out, and
           // the tunnel's own packets to it are most of what passes here.
           "    ip daddr @servers4 accept\n"
           "    ip6 daddr @servers6 accept\n"
           // DNS over IPv6 to a resolver in the local network would be answered from outside,
           // beside the tunnel; the core's resolver takes IPv4 only, so it is refused and
           // resolvers fall back to an IPv4 one, which goes to the core.
           "    meta nfproto ipv6 meta mark != "
        << kDirectMark
        << " meta l4proto { tcp, udp } th dport 53 reject with icmpx admin-prohibited\n"
        << jump << "    meta mark " << kDirectMark
        << " accept\n"
           "    ip6 daddr @direct6 accept\n"
           "    meta nfproto ipv6 reject with icmpx admin-prohibited\n"
           // Ping and the protocols the core cannot carry would go out beside the tunnel, under
           // the machine's own address.
           "    meta l4proto != { tcp, udp } ip daddr != @direct4 reject with icmpx "
           "admin-prohibited\n";
    if (r.udpPort == 0)
        out << "    meta l4proto udp ip daddr != @direct4 reject with icmpx admin-prohibited\n";
    if (r.killSwitch || !redirect)
        out << "    ip daddr @direct4 accept\n"
               "    reject with icmpx admin-prohibited\n";
    out << "  }\n}\n";
    return out.str();
}

std::vector<std::vector<std::string>> routingAdd()
{
    const std::string table = std::to_string(kRouteTable);
    const std::string protocol = std::to_string(kProtocol);
    // Every address counts as local in this table, which only packets carrying our mark look
    // up: the UDP that route_out marked comes back in through loopback and TPROXY hands it to
    // the core. Marks never come from the wire, so nothing from outside is taken in by it.
    return {{"-4", "rule", "add", "fwmark", std::to_string(kMark), "lookup", table, "priority",
             std::to_string(kRulePriority), "protocol", protocol},
            {"-4", "rule", "add", "fwmark", std::to_string(kDirectMark), "lookup", "main",
             "priority", std::to_string(kDirectPriority), "protocol", protocol},
            {"-4", "rule", "add", "fwmark", std::to_string(kAppDirectMark), "lookup", "main",
             "priority", std::to_string(kAppDirectPriority), "protocol", protocol},
            {"-4", "route", "replace", "local", "0.0.0.0/0", "dev", "lo", "table", table, "proto",
             protocol}};
}

std::vector<std::vector<std::string>> linkAdd(const Request &request,
                                              const std::vector<std::string> &bypass4, bool marked)
{
    const std::string table = std::to_string(kLinkTable);
    const std::string protocol = std::to_string(kProtocol);
    std::vector<std::vector<std::string>> steps = {
        {"tuntap", "add", "dev", kLink, "mode", "tun"},
        {"link", "set", "dev", kLink, "alias", kLinkAlias},
        {"link", "set", "dev", kLink, "mtu", "65535", "up"},
        {"addr", "replace", std::string(kLinkAddress) + "/32", "dev", kLink},
        {"route", "replace", "default", "dev", kLink, "src", kLinkAddress, "table", table, "proto",
         protocol}};
    for (const std::string &range : plus(kDirect4, bypass4))
        steps.push_back({"route", "replace", "throw", range, "table", table, "proto", protocol});
    for (const std::string &server : request.servers4)
        steps.push_back({"route", "replace", "throw", server, "table", table, "proto", protocol});
    // Only this machine's own traffic: what it forwards for others keeps its way.
    std::vector<std::string> rule = {"rule",     "add",   "iif",      "lo",
                                     "lookup",   table,   "priority", std::to_string(kLinkPriority),
                                     "protocol", protocol};
    if (marked)
        rule.insert(rule.begin() + 2, {"fwmark", std::to_string(kAppLinkMark)});
    steps.push_back(rule);
    return steps;
}

std::vector<std::vector<std::string>> serverRoutesMove(const Request &from, const Request &to)
{
    const std::string table = std::to_string(kLinkTable);
    const std::string protocol = std::to_string(kProtocol);
    auto listed = [](const std::vector<std::string> &list, const std::string &item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    std::vector<std::vector<std::string>> steps;
    for (const std::string &server : to.servers4) {
        if (!listed(from.servers4, server))
            steps.push_back(
                {"route", "replace", "throw", server, "table", table, "proto", protocol});
    }
    for (const std::string &server : from.servers4) {
        if (!listed(to.servers4, server))
            steps.push_back({"route", "del", "throw", server, "table", table, "proto", protocol});
    }
    return steps;
}

std::vector<std::vector<std::string>> linkRemove()
{
    const std::string protocol = std::to_string(kProtocol);
    return {{"-4", "rule", "del", "iif", "lo", "lookup", std::to_string(kLinkTable), "priority",
             std::to_string(kLinkPriority), "protocol", protocol},
            {"-4", "route", "flush", "table", std::to_string(kLinkTable), "proto", protocol}};
}

std::vector<std::vector<std::string>> routingRemove()
{
    const std::string protocol = std::to_string(kProtocol);
    return {{"-4", "route", "flush", "table", std::to_string(kRouteTable), "proto", protocol},
            {"-4", "rule", "del", "fwmark", std::to_string(kDirectMark), "lookup", "main",
             "priority", std::to_string(kDirectPriority), "protocol", protocol},
            {"-4", "rule", "del", "fwmark", std::to_string(kAppDirectMark), "lookup", "main",
             "priority", std::to_string(kAppDirectPriority), "protocol", protocol},
            {"-4", "rule", "del", "fwmark", std::to_string(kMark), "lookup",
             std::to_string(kRouteTable), "priority", std::to_string(kRulePriority), "protocol",
             protocol}};
}

namespace
{

bool hasWord(const std::string &line, const std::string &words)
{
    for (std::size_t at = line.find(words); at != std::string::npos;
         at = line.find(words, at + 1)) {
        const std::size_t after = at + words.size();
        const auto boundary = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\\';
        };
        if ((at == 0 || boundary(line[at - 1])) && (after == line.size() || boundary(line[after])))
            return true;
    }
    return false;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find_first_not_of(" \t") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

} // namespace

bool linkIsOurs(const std::string &link)
{
    return hasWord(link, "tun type tun") && hasWord(link, std::string("alias ") + kLinkAlias);
}

std::string foreignEntries(const std::string &rules, const std::string &routes,
                           const std::string &link)
{
    const std::string ours = "proto " + std::to_string(kProtocol);
    for (const std::string &line : lines(rules)) {
        const bool ourTable = hasWord(line, "lookup " + std::to_string(kRouteTable)) ||
                              hasWord(line, "lookup " + std::to_string(kLinkTable));
        if (ourTable && !hasWord(line, ours))
            return "another program's policy rule uses routing table " +
                   std::to_string(kRouteTable) + " or " + std::to_string(kLinkTable);
    }
    for (const std::string &line : lines(routes)) {
        if (!hasWord(line, ours))
            return "another program's routes are in routing table " + std::to_string(kRouteTable) +
                   " or " + std::to_string(kLinkTable);
    }
    if (!lines(link).empty() && !linkIsOurs(link))
        return std::string("another program's network device is named ") + kLink;
    return {};
}

} // namespace TunnelRules
