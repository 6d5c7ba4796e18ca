/*
 * Turns one line of the form "route MODE field=value…" into a Selection, and stops with a short
 * reason at the first word that does not fit. Each value is checked or rewritten before it is
 * kept: application ids against a character set, executable paths through realpath to an existing
 * regular file, and IPv4 ranges into network-address form. escapedAppId and isAppUnit are used
 * apart from the parser, to recognise the systemd units started for an application by matching the
 * escaped id against one dash-separated part of the unit name.
 */
#include "app_selection.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace AppSelection
{

namespace
{

// The line length is checked before any splitting, so a huge line never gets split into words.
constexpr std::size_t kMaxLine = 40000;

bool alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool allOf(const std::string &text, bool (*ok)(char))
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!ok(c))
            return false;
    }
    return true;
}

// Empty pieces are kept: "a--b" gives "a", "", "b", and "" gives one empty piece, so a doubled
// separator shows up as an empty word.
std::vector<std::string> split(const std::string &text, char by)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == by) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// realpath resolves symlinks and relative parts, and stat then checks the resolved name, so only
// the canonical path of a regular file is returned. A relative path or one longer than kMaxPath is
// refused before the file system is touched.
std::optional<std::string> canonicalExecutable(const std::string &path)
{
    if (path.empty() || path.front() != '/' || path.size() > kMaxPath)
        return std::nullopt;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return std::nullopt;
    struct stat st {
    };
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::string(resolved);
}

} // namespace

bool validAppId(const std::string &id)
{
    // Desktop entry ids as file names allow these; a leading dot or dash is nobody's id.
    if (id.empty() || id.size() > 200 || id.front() == '.' || id.front() == '-')
        return false;
    return allOf(id, [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::string> canonicalRange4(const std::string &text)
{
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    int bits = 32;
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 2 ||
            !allOf(length, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        bits = std::atoi(length.c_str());
        if (bits > 32)
            return std::nullopt;
    }
    // /0 is kept out of the shift below because shifting a 32-bit value by 32 is undefined; it is
    // still parsed and is then refused.
    in_addr raw{};
    // The longest dotted quad has 15 characters, so anything longer is refused before parsing.
    if (address.size() > 15 || inet_pton(AF_INET, address.c_str(), &raw) != 1)
        return std::nullopt;
    // Host bits are cleared: the range is what the rules will match, so that is what we keep.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    raw.s_addr = htonl(ntohl(raw.s_addr) & mask);
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, out, sizeof out);
    if (bits == 0)
        return std::nullopt; // everything around the tunnel is no tunnel
    return std::string(out) + "/" + std::to_string(bits);
}

// Example: "org.gnome-Foo" becomes "org.gnome\x2dFoo". With no '-' left, the whole id fits in one
// dash-separated part of a unit name, which isAppUnit relies on.
std::string escapedAppId(const std::string &id)
{
    std::string out;
    for (char c : id)
        out += c == '-' ? std::string("\\x2d") : std::string(1, c);
    return out;
}

// Example: "app-gnome-firefox-1234.scope" loses its six-character suffix and splits into "app",
// "gnome", "firefox", "1234". The launcher part is lower-case alphanumeric, the part before last
// equals the id and the last part is alphanumeric, so it matches. For a service the last part is
// the id alone or id@RANDOM, and RANDOM may be empty.
bool isAppUnit(const std::string &name, const std::string &escapedId)
{
    const auto launcher = [](const std::string &part) {
        return allOf(part, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    };
    const auto random = [](const std::string &part) { return allOf(part, alnum); };
    if (endsWith(name, ".scope")) {
        const std::vector<std::string> parts = split(name.substr(0, name.size() - 6), '-');
        if (parts.size() < 3 || parts.size() > 4 || parts.front() != "app")
            return false;
        if (parts.size() == 4 && !launcher(parts[1]))
            return false;
        return parts[parts.size() - 2] == escapedId && random(parts.back());
    }
    if (endsWith(name, ".service")) {
        const std::vector<std::string> parts = split(name.substr(0, name.size() - 8), '-');
        if (parts.size() < 2 || parts.size() > 3 || parts.front() != "app")
            return false;
        if (parts.size() == 3 && !launcher(parts[1]))
            return false;
        const std::string &last = parts.back();
        const std::size_t at = last.find('@');
        if (at == std::string::npos)
            return last == escapedId;
        return last.substr(0, at) == escapedId &&
               (at + 1 == last.size() || random(last.substr(at + 1)));
    }
    return false;
}

// Fields may come in any order and may repeat, and values are appended in the order given. "route
// all" alone gives a Selection whose lists are all empty.
std::optional<Selection> parseRoute(const std::string &line, std::string *error)
{
    auto fail = [error](const std::string &why) -> std::optional<Selection> {
        *error = why;
        return std::nullopt;
    };
    if (line.size() > kMaxLine)
        return fail("request too long");
    for (char c : line) {
        // Only printable ASCII passes. Where char is signed, bytes from 0x80 up are negative and
        // fail the first test.
        if (c < 0x20 || c > 0x7e)
            return fail("unexpected character");
    }
    const std::vector<std::string> words = split(line, ' ');
    if (words.size() < 2 || words[0] != "route")
        return fail("not a route request");
    Selection selection;
    if (words[1] == "all")
        selection.mode = Mode::All;
    else if (words[1] == "only")
        selection.mode = Mode::Only;
    else if (words[1] == "except")
        selection.mode = Mode::Except;
    else
        return fail("bad routing mode");
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string &w = words[i];
        const std::size_t eq = w.find('=');
        // An empty word comes from a doubled or trailing space, and it is refused like a word
        // without '='.
        if (w.empty() || eq == std::string::npos)
            return fail("malformed field");
        const std::string key = w.substr(0, eq);
        const std::string value = w.substr(eq + 1);
        if (key == "app") {
            if (!validAppId(value))
                return fail("bad application id");
            selection.appIds.push_back(value);
        } else if (key == "exe") {
            const std::optional<std::string> path = canonicalExecutable(value);
            if (!path)
                return fail("not an executable file: " + value.substr(0, 64));
            selection.executables.push_back(*path);
        } else if (key == "bypass") {
            const std::optional<std::string> range = canonicalRange4(value);
            if (!range)
                return fail("bad address range");
            selection.bypass4.push_back(*range);
        } else {
            return fail("unknown field");
        }
        // The limits are checked after each field, so parsing stops as soon as the 65th
        // application or range is added.
        if (selection.appIds.size() + selection.executables.size() > kMaxApps)
            return fail("too many applications");
        if (selection.bypass4.size() > kMaxBypass)
            return fail("too many address ranges");
    }
    // In mode all every application is routed the same way, so naming applications is refused;
    // bypass ranges are still accepted.
    if (selection.mode == Mode::All &&
        (!selection.appIds.empty() || !selection.executables.empty()))
        return fail("applications need the mode only or except");
    return selection;
}

} // namespace AppSelection
