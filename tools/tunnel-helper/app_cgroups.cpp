/*
 * Finds the cgroup v2 mount, collects the cgroups whose sockets per-application routing should
 * match, and removes the cgroups it made. open() must succeed first, because it sets m_root and
 * m_nftPrefix, which the other methods build paths from; openDir() and release() return at once
 * while m_root is empty. refresh() searches the caller's user manager for app units and /proc for
 * selected executables, moving those processes into a kOurs cgroup. release() walks the whole
 * tree, sending processes of unkept kOurs cgroups back to the parent before deleting them.
 */
#include "app_cgroups.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace AppCgroups
{

namespace
{

constexpr char kSysCgroup[] = "/sys/fs/cgroup";
// A user may make deep or wide trees in the part of the hierarchy delegated to it: walks stop.
constexpr int kMaxDepth = 16;
// kMaxUserDepth bounds the search below the user manager, and kMaxDepth bounds the release walk;
// kMaxEntries is one budget shared by a whole walk, and every directory entry read costs one.
constexpr int kMaxUserDepth = 5;
constexpr std::size_t kMaxEntries = 100000;

bool hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts letters, digits, . _ @ : - and backslash-x escapes with two hex digits; empty, "." and
// ".." fail, as does a backslash without a full escape, such as one followed by x and a single hex
// digit.
bool plainComponent(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '@' || c == ':' ||
                           c == '-';
        if (plain)
            continue;
        if (c == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) &&
            hex(name[i + 3])) {
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string &path, const std::string &text)
{
    // Without O_CREAT only an existing file is written, and O_NOFOLLOW refuses a link at the last
    // component; true only when one write takes the whole text.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Counts '/'-separated components: "a/b/c" gives 3 and "a" gives 1.
int depthOf(const std::string &relative)
{
    int level = 0;
    std::size_t at = 0;
    while (at < relative.size()) {
        const std::size_t next = relative.find('/', at);
        ++level;
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    return level;
}

// Subdirectories of a cgroup (cgroupfs holds no links; every directory is a cgroup).
std::vector<std::string> children(const std::string &dir, std::size_t *budget)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (const dirent *e = readdir(d)) {
        // The budget is charged for every entry read, files and dot entries included, and the
        // listing stops once it is spent.
        if (*budget == 0)
            break;
        --*budget;
        if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 &&
            std::strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

// The caller's application units of the selected ids, below `relative` (under m_root).
void findUnits(const std::string &root, const std::string &relative,
               const std::vector<std::string> &escapedIds, int depth, std::size_t *budget,
               std::vector<std::string> *found)
{
    if (depth > kMaxUserDepth)
        return;
    for (const std::string &name : children(root + "/" + relative, budget)) {
        // A child with an unplain name is skipped along with everything below it; a unit is
        // recorded and not descended into, and any other child is searched one level deeper.
        if (!plainComponent(name))
            continue;
        const std::string path = relative + "/" + name;
        bool unit = false;
        for (const std::string &id : escapedIds)
            unit = unit || AppSelection::isAppUnit(name, id);
        if (unit)
            found->push_back(path);
        else
            findUnits(root, path, escapedIds, depth + 1, budget, found);
    }
}

// The cgroup v2 path of a process ("/a/b"; "/" for the root), or empty.
std::string cgroupOf(pid_t pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(in, line);) {
        // Only the unified-hierarchy line "0::/path" counts; substr(3) leaves "/path".
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    }
    return {};
}

std::string exeOf(pid_t pid)
{
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

void releaseBelow(const std::string &root, const std::string &relative, int depth,
                  const std::set<std::string> &keep, std::size_t *budget)
{
    if (depth > kMaxDepth)
        return;
    for (const std::string &name : children(root + relative, budget)) {
        const std::string path = relative + "/" + name;
        // Children first, so a cgroup of ours nested below another is emptied and removed before
        // its parent is visited.
        releaseBelow(root, path, depth + 1, keep, budget);
        if (name != kOurs || keep.count(path))
            continue;
        // Back to where they were: the cgroup ours was made in.
        std::istringstream procs(readFile(root + path + "/cgroup.procs"));
        // Each pid is written to the parent's cgroup.procs, emptying the cgroup so rmdir can
        // succeed; ENOENT means it is already gone.
        for (std::string pid; std::getline(procs, pid);)
            writeFile(root + relative + "/cgroup.procs", pid + "\n");
        if (rmdir((root + path).c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "cannot remove cgroup %s: %s\n", path.c_str(),
                         std::strerror(errno));
    }
}

} // namespace

bool plainCgroupPath(const std::string &path)
{
    std::size_t at = 0;
    // `at <= size` lets the last component be checked too; a leading, trailing or double slash
    // gives an empty component and fails.
    while (at <= path.size()) {
        const std::size_t next = std::min(path.find('/', at), path.size());
        if (!plainComponent(path.substr(at, next - at)))
            return false;
        at = next + 1;
    }
    return true;
}

bool Hierarchy::open(std::string *error)
{
    std::istringstream in(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        const std::size_t dash = line.find(" - ");
        // In mountinfo the filesystem type follows " - "; only cgroup2 mounts count.
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // Only a mount of the hierarchy's own root counts, at a point without the backslash
        // escapes mountinfo writes.
        if (root != "/" || point.find('\\') != std::string::npos)
            continue;
        const std::string base = kSysCgroup;
        // Mounted at /sys/fs/cgroup itself the prefix is empty, and at /sys/fs/cgroup/v2 it is
        // "v2/"; any other point is skipped, and the first usable line wins.
        if (point == base)
            m_nftPrefix.clear();
        else if (point.rfind(base + "/", 0) == 0 && plainCgroupPath(point.substr(base.size() + 1)))
            m_nftPrefix = point.substr(base.size() + 1) + "/";
        else
            continue;
        m_root = point;
        return true;
    }
    *error = "per-application routing needs the cgroup v2 hierarchy under /sys/fs/cgroup";
    return false;
}

std::set<Match> Hierarchy::refresh(const AppSelection::Selection &selection, uid_t caller,
                                   const std::set<pid_t> &skip)
{
    std::set<Match> matches;
    // Strips the leading slash and skips the root itself; e.g. with an empty prefix,
    // "/user.slice/a.scope" becomes nftPath "user.slice/a.scope" at level 2.
    const auto add = [&](const std::string &relative) {
        // relative: "/a/b" below the root
        const std::string path = relative.substr(1);
        if (path.empty() || !plainCgroupPath(path))
            return;
        matches.insert(Match{m_nftPrefix + path, depthOf(path)});
    };
    if (!selection.appIds.empty()) {
        const std::string uid = std::to_string(caller);
        const std::string manager = "/user.slice/user-" + uid + ".slice/user@" + uid + ".service";
        std::vector<std::string> ids, found;
        for (const std::string &id : selection.appIds)
            ids.push_back(AppSelection::escapedAppId(id));
        std::size_t budget = kMaxEntries;
        findUnits(m_root, manager, ids, 0, &budget, &found);
        for (const std::string &unit : found)
            add(unit);
    }
    if (selection.executables.empty())
        return matches;
    DIR *proc = opendir("/proc");
    if (!proc)
        return matches;
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        // Non-numeric /proc entries leave *end non-zero and are skipped.
        const long pid = std::strtol(e->d_name, &end, 10);
        // Never the init process, nor ours: moving them would move their whole world.
        if (pid <= 1 || *end || skip.count(pid_t(pid)) || pid == getpid())
            continue;
        const std::string exe = exeOf(pid_t(pid));
        bool selected = false;
        for (const std::string &path : selection.executables)
            selected = selected || exe == path;
        if (!selected)
            continue;
        std::string group = cgroupOf(pid_t(pid));
        if (group.empty() || group.front() != '/')
            continue;
        const std::string leaf = group.substr(group.rfind('/') + 1);
        // A process already in a cgroup of ours is matched where it is, so a second refresh()
        // moves nothing.
        if (leaf != kOurs) {
            // For the root cgroup "/", ours becomes "/qarnvpn-app"; otherwise "/a/b" becomes
            // "/a/b/qarnvpn-app".
            const std::string parent = group == "/" ? std::string() : group;
            if (!plainCgroupPath(parent.empty() ? std::string(kOurs) : parent.substr(1)))
                continue; // a name nft could misread; the process keeps the default way
            group = parent + "/" + kOurs;
            // EEXIST is accepted: processes sharing a cgroup share the one made inside it.
            if (mkdir((m_root + group).c_str(), 0755) != 0 && errno != EEXIST)
                continue;
            if (!writeFile(m_root + group + "/cgroup.procs", std::to_string(pid) + "\n"))
                continue; // gone, or a cgroup that cannot hold it (threaded): left as it was
        }
        add(group);
    }
    closedir(proc);
    return matches;
}

int Hierarchy::openDir(const Match &cgroup) const
{
    // Accepts only a path refresh() could have built: under the prefix, with plain components.
    if (m_root.empty() || cgroup.nftPath.rfind(m_nftPrefix, 0) != 0)
        return -1;
    const std::string relative = cgroup.nftPath.substr(m_nftPrefix.size());
    if (!plainCgroupPath(relative))
        return -1;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dir = ::open(m_root.c_str(), kFlags);
    std::size_t at = 0;
    while (dir >= 0 && at <= relative.size()) {
        const std::size_t next = std::min(relative.find('/', at), relative.size());
        // Each step opens the next component under the previous descriptor and closes that one; a
        // failed step leaves -1 and ends the loop, and the caller owns any descriptor returned.
        const int child = ::openat(dir, relative.substr(at, next - at).c_str(), kFlags);
        ::close(dir);
        dir = child;
        at = next + 1;
    }
    return dir;
}

void Hierarchy::release(const std::set<Match> &keep)
{
    if (m_root.empty())
        return;
    std::set<std::string> kept;
    for (const Match &m : keep) {
        // Kept matches go back to the "/a/b" form relative to m_root that releaseBelow builds;
        // those outside the prefix are ignored.
        if (m.nftPath.rfind(m_nftPrefix, 0) == 0)
            kept.insert("/" + m.nftPath.substr(m_nftPrefix.size()));
    }
    std::size_t budget = kMaxEntries;
    releaseBelow(m_root, "", 0, kept, &budget);
}

} // namespace AppCgroups
