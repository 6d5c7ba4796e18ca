#pragma once

// Which applications and destinations go around the tunnel: the helper's "route" request,
// read from one line and checked word by word. Nothing of it reaches nft or ip as given:
// application ids only select cgroups the helper finds itself, executable paths are only
// compared with what the kernel reports, and ranges are rewritten in canonical form.
//   route all|only|except [app=DESKTOP-ID]… [exe=/ABSOLUTE/PATH]… [bypass=A.B.C.D/N]…

#include <optional>
#include <string>
#include <vector>

namespace AppSelection
{

enum class Mode { All, Only, Except };

inline constexpr std::size_t kMaxApps = 64;
inline constexpr std::size_t kMaxBypass = 64;
inline constexpr std::size_t kMaxPath = 512;

struct Selection {
    Mode mode = Mode::All;
    std::vector<std::string> appIds;      // desktop entry ids, without ".desktop"
    std::vector<std::string> executables; // canonical absolute paths
    std::vector<std::string> bypass4;     // IPv4 ranges in canonical form, always direct

    // Whether some traffic is told apart by the application that sends it.
    bool splitsApplications() const
    {
        return mode != Mode::All && (mode == Mode::Only || !appIds.empty() || !executables.empty());
    }
    bool operator==(const Selection &) const = default;
};

// nullopt with the reason in *error. Executable paths are canonicalised (realpath) and must
// name an existing regular file.
std::optional<Selection> parseRoute(const std::string &line, std::string *error);

// Pure checks, also used by the parser.
bool validAppId(const std::string &id);
std::optional<std::string> canonicalRange4(const std::string &text);

// The unit-name form of a desktop id in systemd's application scopes: '-' escaped as "\x2d".
std::string escapedAppId(const std::string &id);
// Whether a cgroup named `name` is a scope or service that the desktop started for the
// application whose escaped id is `escapedId`: app[-LAUNCHER]-ID-RANDOM.scope,
// app[-LAUNCHER]-ID@RANDOM.service or app[-LAUNCHER]-ID.service.
bool isAppUnit(const std::string &name, const std::string &escapedId);

} // namespace AppSelection
