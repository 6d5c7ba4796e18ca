#pragma once

// What ties the helper's parts to one session: a root-only state folder holding the lock that
// makes the session exclusive on the machine (the table, routes and device have fixed names, so
// a second session would remove the first one's kill switch) and the socket through which a core
// started for the session's caller registers with it (so the session knows that core, redirects
// only to it and ends it with itself). The folder also holds the core's copy (core_launch.h).

#include "core_config.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace SessionLink
{

// On a file system that allows execution (unlike /run, which Debian mounts noexec).
inline constexpr char kState[] = "/var/lib/qarnvpn";
inline constexpr char kBusy[] = "busy: another tunnel helper holds this machine's network rules";

// Creates the folder (root's, mode 0700) or checks it; false with *error.
bool makeFolder(std::string *error);
// The session's lock, held until unlock(); -1 with *error when another helper holds it.
int lock(std::string *error);
// Removes the lock file while still holding it, then lets it go.
void unlock(int fd);
// Whether fd is the lock and this process holds it (after a re-execution of the helper).
bool holds(int fd);
// The session's end of the socket; -1 with *error.
int listen(std::string *error);
// Removes the socket and, when it is empty, the folder.
void removeSocketAndFolder();

// The launcher's side: registers this process (which becomes the core) with the live session
// of `caller`; the session's ports, or nullopt with *error.
std::optional<CoreConfig::SessionPorts> join(uid_t caller, std::string *error);

} // namespace SessionLink
