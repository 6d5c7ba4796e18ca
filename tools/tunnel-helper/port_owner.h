#pragma once

// Who holds a loopback port: the redirected traffic of every user on the machine goes there, so
// the helper redirects only to ports that the session's own core holds, and checks it from the
// kernel's socket tables (/proc/net/{tcp,udp}[6]) and the core's open files.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace PortOwner
{

struct Socket {
    std::uint16_t port = 0;
    bool reachable =
        false; // bound to 127.0.0.1 or a wildcard address: redirected traffic gets here
    bool listening = false; // TCP in LISTEN
    uid_t uid = 0;
    unsigned long inode = 0;
};

// The rows of one /proc/net/{tcp,tcp6,udp,udp6} table.
std::vector<Socket> parse(const std::string &table);

// Every socket that redirected traffic to `port` could reach (for TCP the listening ones) is
// owned by uid and, when `inodes` is given, one of them; and there is at least one.
bool heldBy(const std::vector<Socket> &sockets, std::uint16_t port, bool tcp, uid_t uid,
            const std::set<unsigned long> *inodes);

// The machine's TCP and UDP sockets, as this process's network namespace sees them.
std::vector<Socket> tcpSockets();
std::vector<Socket> udpSockets();
// The inodes of the sockets process pid has open.
std::set<unsigned long> socketsOf(pid_t pid);

} // namespace PortOwner
