#pragma once

// Gives the sockets of chosen cgroups a mark as they are made, so that the routing decision at
// connect() already tells them apart: nftables can match a socket's cgroup only once a packet
// exists, by which time the route and the source address are chosen. A fixed four-instruction
// cgroup program (run at the creation of every IPv4/IPv6 socket below the cgroup) sets the
// mark; it is attached through links this process holds. A link ends with its descriptor, so
// the helper's end, even by SIGKILL, leaves no attachment behind.

#include "app_cgroups.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace CgroupMarks
{

class Marker
{
public:
    Marker() = default;
    ~Marker();
    Marker(const Marker &) = delete;
    Marker &operator=(const Marker &) = delete;

    // The program that gives new sockets `mark` is loaded (again only for another mark, which
    // ends the links of the former one); false with the kernel's reason where cgroup programs
    // cannot be had (no CONFIG_CGROUP_BPF, no privilege in a container).
    bool load(std::uint32_t mark, std::string *error);

    // Attached to exactly these cgroups afterwards: links to others end, new ones are made.
    // `open` gives a cgroup's directory descriptor, or -1. A cgroup that cannot take the
    // program is told once and tried again only once it has left the set.
    void attach(const std::set<AppCgroups::Match> &cgroups,
                const std::function<int(const AppCgroups::Match &)> &open);

    // Every link and the program end.
    void clear();

private:
    void detachAll();

    int m_program = -1;
    std::uint32_t m_mark = 0;
    std::map<std::string, int> m_links; // by nft path; -1 where attaching failed
};

} // namespace CgroupMarks
