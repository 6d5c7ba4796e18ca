#pragma once

// The configuration a core started with CAP_NET_ADMIN may run: only the shape the client makes.
// With that capability a core could otherwise send from addresses the machine does not own
// (`sendThrough` with transparent sockets), set any firewall mark, bind to devices, listen
// transparently on foreign addresses or call setsockopt freely (Xray's `customSockopt`).

#include <cstdint>
#include <string>

namespace CoreConfig
{

// The loopback ports of the session the core is started for; the tunnel inbounds on them are
// the only places a socket option (their `tproxy` mode) may be set.
struct SessionPorts {
    std::uint16_t tcp = 0;
    std::uint16_t udp = 0; // 0: no transparent UDP inbound
    std::uint16_t dns = 0;
};

inline constexpr std::size_t kMaxSize = 1 << 20;
// The one mark a core may set, on its direct (freedom) outbound alone: what it sends directly
// for a bypassed host name leaves beside the tunnel instead of being redirected back into it.
inline constexpr std::uint32_t kDirectMark = 0x5173;

// Empty when the configuration (JSON text) is acceptable, else why not.
std::string check(const std::string &text, const SessionPorts &session);

} // namespace CoreConfig
