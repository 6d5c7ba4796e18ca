/*
 * Builds a fixed list of demo servers and the client share links for them. demoServers gives each
 * entry a host inside the subnet it is passed, and randomSubnet produces such a three-part 127.x.y
 * prefix. shareLink formats one server with one set of credentials as a vless, vmess, ss or trojan
 * URI.
 */
#include "servers.h"

#include "crypto.h"

#include <nlohmann/json.hpp>

std::vector<DemoServer> demoServers(const std::string &subnet)
{
    std::vector<DemoServer> list = {
        {1, "Frankfurt", "DE", "vless", "low", true, true, ""},
        {2, "Amsterdam", "NL", "vmess", "medium", true, true, ""},
        {3, "Istanbul", "TR", "ss", "low", true, true, ""},
        {4, "Paris", "FR", "trojan", "high", true, true, ""},
        {5, "Dubai", "AE", "vless", "low", true, false, ""},
        {6, "Stockholm", "SE", "vmess", "", true, false, ""},
        {7, "Warsaw", "PL", "vless", "medium", false, false, ""},
    };
    // The host is the subnet plus the id as the last octet; for example, subnet 127.5.9 gives
    // server 3 the host 127.5.9.3.
    for (auto &s : list)
        s.host = subnet + "." + std::to_string(s.id);
    return list;
}

namespace
{
std::string urlEncode(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Unreserved characters are kept and every other byte becomes %XX in upper-case hex, so a
        // space becomes %20.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

std::string shareLink(const DemoServer &s, const VpnCreds &c)
{
    const std::string name = "QarnVPN-" + s.name;
    const std::string port = std::to_string(s.port);
    if (s.protocol == "vless")
        return "vless://" + c.uuid + "@" + s.host + ":" + port +
               "?encryption=none&security=none&type=tcp#" + urlEncode(name);
    if (s.protocol == "vmess") {
        nlohmann::json j = {{"v", "2"},       {"ps", name}, {"add", s.host}, {"port", port},
                            {"id", c.uuid},   {"aid", "0"}, {"scy", "auto"}, {"net", "tcp"},
                            {"type", "none"}, {"host", ""}, {"path", ""},    {"tls", ""}};
        return "vmess://" + base64(j.dump());
    }
    if (s.protocol == "ss") {
        // A positive ss port in the credentials takes precedence over the server's port.
        const int ssPort = c.ssPort > 0 ? c.ssPort : s.port;
        return "ss://" + base64(std::string(kSsMethod) + ":" + c.ssPassword) + "@" + s.host + ":" +
               std::to_string(ssPort) + "#" + urlEncode(name);
    }
    // Any protocol other than vless, vmess or ss falls through to a trojan link.
    return "trojan://" + urlEncode(c.secret) + "@" + s.host + ":" + port +
           "?security=tls&type=tcp&sni=" + kTrojanSni + "&allowInsecure=1#" + urlEncode(name);
}

std::string randomSubnet()
{
    return "127." + std::to_string(1 + randomBelow(254)) + "." + std::to_string(randomBelow(256));
}
