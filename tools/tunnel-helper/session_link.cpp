/*
 * Keeps one tunnel session per machine through files in the root-only folder kState. makeFolder
 * must succeed before lock, and listen relies on holding that lock to remove a stale socket. On
 * teardown, unlock releases the lock and removeSocketAndFolder cleans up the socket and folder.
 * join is the client side: it connects to the session socket, sends "core <uid>", and reads back a
 * single "ok tcp=… udp=… dns=…" or "error …" line.
 */
#include "session_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace SessionLink
{

namespace
{

std::string path(const char *name)
{
    return std::string(kState) + "/" + name;
}

sockaddr_un address()
{
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // snprintf truncates rather than overflows when the path is longer than sun_path.
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path("session").c_str());
    return where;
}

bool sameFile(int fd, const std::string &file)
{
    struct stat open {
    }, named{};
    // Compares inode and device, so a file replaced under the same name counts as different; lstat
    // makes a symlink at the name never match.
    return fstat(fd, &open) == 0 && lstat(file.c_str(), &named) == 0 &&
           open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

} // namespace

bool makeFolder(std::string *error)
{
    // EEXIST is accepted because an existing folder is then checked just like a new one.
    if (mkdir(kState, 0700) != 0 && errno != EEXIST) {
        *error = std::string("creating ") + kState + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {
    };
    // Exactly 0700 with no setuid, setgid or sticky bits, owned by root, and not a symlink.
    if (lstat(kState, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 07777) != 0700) {
        *error = std::string(kState) + " is not a folder of root's alone";
        return false;
    }
    return true;
}

int lock(std::string *error)
{
    const std::string file = path("lock");
    // Retries only when the file was replaced between open and flock, up to 8 times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *error = "the session's lock: " + std::string(std::strerror(errno));
            return -1;
        }
        // LOCK_NB fails at once instead of waiting; every failure here is reported as kBusy.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            *error = kBusy;
            return -1;
        }
        // The helper that held it may have removed the file meanwhile: lock the one now there.
        if (sameFile(fd, file))
            return fd;
        close(fd);
    }
    *error = "the session's lock keeps changing";
    return -1;
}

void unlock(int fd)
{
    if (fd < 0)
        return;
    // Unlinks only while the name still points at this file, so a lock file made later by another
    // helper stays.
    if (sameFile(fd, path("lock")))
        unlink(path("lock").c_str());
    close(fd);
}

bool holds(int fd)
{
    // Descriptors 0 to 2 are excluded; flock on a description that already holds the lock
    // succeeds, and fails if another process holds it.
    return fd > 2 && sameFile(fd, path("lock")) && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

int listen(std::string *error)
{
    const sockaddr_un where = address();
    // bind fails on an existing path, so a leftover socket file must go first.
    unlink(where.sun_path); // left by a helper that was killed; the lock is ours
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 ||
        ::listen(fd, 4) != 0) {
        *error = "the session's socket: " + std::string(std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void removeSocketAndFolder()
{
    unlink(path("session").c_str());
    // rmdir fails while the folder still holds anything, such as the core's copy, and then leaves
    // it in place.
    rmdir(kState);
}

std::optional<CoreConfig::SessionPorts> join(uid_t caller, std::string *error)
{
    const sockaddr_un where = address();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
        *error = "no tunnel session of this user is active";
        if (fd >= 0)
            close(fd);
        return std::nullopt;
    }
    const std::string request = "core " + std::to_string(caller) + "\n";
    std::string answer;
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        pollfd wait{fd, POLLIN, 0};
        char buffer[128];
        // Stops at a newline, at 256 or more bytes, at end of stream, or after 5 seconds without
        // data.
        while (answer.find('\n') == std::string::npos && answer.size() < 256 &&
               poll(&wait, 1, 5000) > 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            answer.append(buffer, std::size_t(n));
        }
    }
    close(fd);
    // Without a newline, the whole answer is kept.
    answer = answer.substr(0, answer.find('\n'));
    unsigned tcp = 0, udp = 0, dns = 0;
    // The range check keeps the uint16_t casts from wrapping; for example tcp=70000 is rejected.
    if (std::sscanf(answer.c_str(), "ok tcp=%u udp=%u dns=%u", &tcp, &udp, &dns) == 3 &&
        tcp < 65536 && udp < 65536 && dns < 65536)
        return CoreConfig::SessionPorts{std::uint16_t(tcp), std::uint16_t(udp), std::uint16_t(dns)};
    *error = answer.rfind("error ", 0) == 0 ? answer.substr(6) : "the session did not answer";
    return std::nullopt;
}

} // namespace SessionLink
