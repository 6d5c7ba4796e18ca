/*
 * Reads the kernel's socket tables under /proc/net for IPv4 and IPv6 and turns each row into a
 * Socket: its port, whether its local address is loopback or the wildcard, whether it listens, its
 * owner's uid and its inode. heldBy then asks whether every such socket on a port is the given
 * user's and, optionally, one process's, whose sockets socketsOf finds through the links in
 * /proc/PID/fd. Each call reads the tables afresh.
 */
#include "port_owner.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace PortOwner
{

namespace
{

// Addresses as the kernel prints them: 32-bit words in host order (little-endian here).
bool reachableAddress(const std::string &hex)
{
    // Only loopback and the wildcard count, both plain and IPv4-mapped under IPv6; a socket bound
    // to one other address is ignored.
    return hex == "0100007F" || hex == "00000000" || hex == std::string(32, '0') ||
           hex == "0000000000000000FFFF00000100007F" || hex == "0000000000000000FFFF000000000000";
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<Socket> both(const char *v4, const char *v6)
{
    std::vector<Socket> sockets = parse(readAll(v4));
    const std::vector<Socket> six = parse(readAll(v6));
    sockets.insert(sockets.end(), six.begin(), six.end());
    return sockets;
}

} // namespace

std::vector<Socket> parse(const std::string &table)
{
    std::vector<Socket> sockets;
    std::istringstream in(table);
    std::string line;
    // Rows with fewer than ten fields or no colon in the local address are skipped.
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        Socket socket;
        // The port is hex after the colon: "0100007F:1F90" gives 8080. State 0A is TCP's listening
        // state, so UDP callers pass tcp=false.
        socket.port = std::uint16_t(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        socket.reachable = reachableAddress(local.substr(0, colon));
        socket.listening = state == "0A";
        socket.uid = uid_t(std::strtoul(uid.c_str(), nullptr, 10));
        socket.inode = std::strtoul(inode.c_str(), nullptr, 10);
        sockets.push_back(socket);
    }
    return sockets;
}

bool heldBy(const std::vector<Socket> &sockets, std::uint16_t port, bool tcp, uid_t uid,
            const std::set<unsigned long> *inodes)
{
    bool held = false;
    for (const Socket &socket : sockets) {
        // One matching socket of another user, or outside the given inodes, makes the whole answer
        // false; no matching socket at all is also false.
        if (socket.port != port || !socket.reachable || (tcp && !socket.listening))
            continue;
        if (socket.uid != uid || (inodes && !inodes->count(socket.inode)))
            return false;
        held = true;
    }
    return held;
}

std::vector<Socket> tcpSockets()
{
    return both("/proc/net/tcp", "/proc/net/tcp6");
}

std::vector<Socket> udpSockets()
{
    return both("/proc/net/udp", "/proc/net/udp6");
}

std::set<unsigned long> socketsOf(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return inodes;
    while (const dirent *entry = readdir(listing)) {
        char target[64] = {};
        const std::string path = dir + "/" + entry->d_name;
        // readlink adds no terminator, and a failed read gives empty text. A vanished process
        // yields an empty set, so heldBy with it fails for every port.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        const std::string text(target, n > 0 ? std::size_t(n) : 0);
        if (text.rfind("socket:[", 0) == 0)
            inodes.insert(std::strtoul(text.c_str() + 8, nullptr, 10));
    }
    closedir(listing);
    return inodes;
}

} // namespace PortOwner
