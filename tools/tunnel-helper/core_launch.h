#pragma once

// The helper's second use: starting the VPN core for a client that is not root, as that client's
// user but holding CAP_NET_ADMIN, which the core needs for its transparent (TPROXY) sockets.
// Reached through pkexec, so the caller is named by PKEXEC_UID; the core must be one of the
// known programs in a place only root can change, with one of the fixed argument lists (the
// configuration always comes on standard input), and it is started only for the caller's live
// session (session_link.h) with a configuration of the client's shape (core_config.h).

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace CoreLaunch
{

// Where the core's copies are executed from (see exec()); the client names the same place.
// Root's alone (the copy is executed through its descriptor) and not on /run, which is
// mounted noexec on a normal boot.
inline constexpr char kCopies[] = "/var/lib/qarnvpn";

struct Launch {
    std::string path;              // canonical
    std::vector<std::string> args; // after the program name
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::string home;

    bool operator==(const Launch &) const = default;
};

// A regular file that only root can replace (it and every directory above it owned by root and
// writable by nobody else) and that everyone may read and execute: a file kept from users is
// never copied where they can read it. *canonical gets the resolved path.
bool trustedProgram(const std::string &path, std::string *canonical, std::string *error);

// argv after "core": PROGRAM ARG…; pkexecUid: the PKEXEC_UID variable, or nullptr.
std::optional<Launch> parse(const std::vector<std::string> &argv, const char *pkexecUid,
                            std::string *error);

// Becomes launch.uid with CAP_NET_ADMIN kept across the execution (an ambient capability) and
// executes the core in place, `config` on its standard input; returns only with the reason it
// could not, the copy removed (by the session as this process ends, once it is the caller's).
// What is executed is a fresh copy of the core in kCopies: a file
// with capabilities of its own (Debian's v2ray has one) would have the ambient capability taken
// away at execution, and a copy has none.
std::string exec(const Launch &launch, const std::string &config);

// Removes the copies; a core still running from one keeps its file until it ends.
void removeCopies();

} // namespace CoreLaunch
