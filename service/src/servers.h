#pragma once

#include <string>
#include <vector>

// The demo catalogue: each answering server sits on its own loopback address of one /24.
struct DemoServer {
    int id;
    std::string name;
    std::string countryCode;
    std::string protocol; // vless | vmess | ss | trojan
    std::string load;     // low | medium | high, or empty (no load given)
    bool available;
    bool answers; // something listens on its host (core inbound or a bare TCP listener)
    std::string host;
    int port = 443; // where the inbound really listens (443 unless that could not be bound)
};

struct VpnCreds {
    std::string uuid;   // VLESS / VMess id
    std::string secret; // Trojan password
    std::string ssPassword;
    int ssPort = 0; // the user's own Shadowsocks inbound, 0 while not provisioned
};

inline constexpr const char *kSsMethod = "chacha20-ietf-poly1305";
inline constexpr const char *kTrojanSni = "trojan.qarn.local";

std::vector<DemoServer> demoServers(const std::string &subnet);
std::string shareLink(const DemoServer &s, const VpnCreds &c);
// A random 127.A.B prefix away from 127.0.0.x; the caller keeps it for the next start.
std::string randomSubnet();
