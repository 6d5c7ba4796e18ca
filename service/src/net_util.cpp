/*
 * Opens IPv4 TCP listening sockets on a numeric host address and probes for a port that can be
 * bound.
 */
#include "net_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int listenOn(const std::string &host, int port, int *boundPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets the port be bound again while old connections on it sit in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel picks a port, and getsockname reports which one.
    if (boundPort) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        *boundPort = ntohs(a.sin_port);
    }
    return fd;
}

// Tries preferred first and falls back to any free port, returning 0 if neither can be bound. The
// socket is closed, so the caller gets only a port number to bind later.
int usablePort(const std::string &host, int preferred)
{
    int port = 0;
    int fd = listenOn(host, preferred, &port);
    if (fd < 0 && preferred != 0)
        fd = listenOn(host, 0, &port);
    if (fd < 0)
        return 0;
    close(fd);
    return port;
}
