#pragma once

// The cgroups whose sockets per-application routing tells apart, on the cgroup v2 hierarchy.
// A desktop application started by the desktop already has one: its systemd user scope (or
// service), found by its desktop id under the caller's own user manager and nowhere else. A
// process of a selected executable that has none of those gets a cgroup of ours made for it
// *inside* the cgroup it is in: its unit (and systemd's stop, kill and accounting of it) keeps
// it, only the socket match sees the difference. Every cgroup of ours has one fixed name, so
// what a killed helper left is found again and taken away.

#include "app_selection.h"

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace AppCgroups
{

inline constexpr char kOurs[] = "qarnvpn-app";

// One cgroup for an nft `socket cgroupv2 level N "PATH"` match: nft looks PATH up under
// /sys/fs/cgroup itself, so the path is relative to that, and checked to hold only characters
// that mean nothing to nft.
struct Match {
    std::string nftPath;
    int level = 0;
    bool operator==(const Match &) const = default;
    bool operator<(const Match &other) const { return nftPath < other.nftPath; }
};

class Hierarchy
{
public:
    // Finds the cgroup v2 mount; false with the reason where per-application routing cannot be
    // had (no cgroup v2, or mounted where nft does not look).
    bool open(std::string *error);

    // The cgroups to match for the selection right now: the caller's application units of the
    // selected desktop ids, and ours around the processes of the selected executables (made and
    // joined here; processes in `skip` are left alone). Safe to call again and again: a process
    // already in a cgroup of ours stays there.
    std::set<Match> refresh(const AppSelection::Selection &selection, uid_t caller,
                            const std::set<pid_t> &skip);

    // Every cgroup of ours but those in `keep`, also those an earlier run left: its processes
    // go back to the cgroup they came from, then it is removed.
    void release(const std::set<Match> &keep = {});

    // A directory descriptor of a cgroup that refresh() returned, or -1: opened one component
    // at a time from the mount point, following no link on the way.
    int openDir(const Match &cgroup) const;

private:
    std::string m_root;      // the cgroup v2 mount point
    std::string m_nftPrefix; // m_root relative to /sys/fs/cgroup, with a trailing slash
};

// Whether every component of a cgroup path (relative, '/'-separated) is plain enough to stand
// inside an nft string and as a file name: letters, digits, ". _ @ : -" and the "\xHH" escapes
// of systemd's unit names.
bool plainCgroupPath(const std::string &path);

} // namespace AppCgroups
