#include "socket_traffic.h"

#include <QtGlobal>

#include <chrono>
#include <utility>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{

// How long a connection gone from the dump waits for the kernel's report of its closing.
constexpr std::chrono::seconds kReportWait{10};

struct Reading {
    quint64 cookie = 0;
    qint64 up = 0;   // what the socket received
    qint64 down = 0; // what it sent and had acknowledged
    bool server = false; // the core's connection to the VPN server, not one it accepted
};

// Which sockets count: those the core accepted on its inbounds, and its own to the server.
struct Selection {
    const QList<quint16> &ports;
    const QList<quint32> &servers; // IPv4, host order
    quint16 serverPort = 0;
};

#ifdef Q_OS_LINUX

// Kernel TCP states (include/net/tcp_states.h), not exported to user space.
enum : unsigned {
    kEstablished = 1,
    kSynSent,
    kSynRecv,
    kFinWait1,
    kFinWait2,
    kTimeWait,
    kClose,
    kCloseWait,
    kLastAck,
    kListen,
    kClosing,
    kNewSynRecv,
};

// Every state a connection can carry counters in: listeners move no data, and sockets waiting
// out TIME_WAIT or a handshake come without tcp_info.
constexpr unsigned kStates = (1u << kEstablished) | (1u << kSynSent) | (1u << kFinWait1) |
                             (1u << kFinWait2) | (1u << kClose) | (1u << kCloseWait) |
                             (1u << kLastAck) | (1u << kClosing);

// Both the dump and the closing reports are read into this one buffer, on the calling thread.
alignas(nlmsghdr) thread_local char buffer[64 * 1024];

constexpr size_t kCountersEnd =
    offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A socket the core accepted on one of its inbounds. The applications' own ends of the same
// connections are in the dump too, with the inbound as their peer: counting them as well would
// double every figure.
bool isAccepted(const inet_diag_msg &msg, const QList<quint16> &ports)
{
    const quint32 local = ntohl(msg.id.idiag_src[0]);
    return msg.idiag_family == AF_INET && (local >> 24) == 127 &&
           ports.contains(ntohs(msg.id.idiag_sport));
}

bool isToServer(const inet_diag_msg &msg, const Selection &selection)
{
    return selection.serverPort != 0 && msg.idiag_family == AF_INET &&
           ntohs(msg.id.idiag_dport) == selection.serverPort &&
           selection.servers.contains(ntohl(msg.id.idiag_dst[0]));
}

std::optional<Reading> readingOf(const nlmsghdr &header, const Selection &selection)
{
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(&header));
    const bool server = isToServer(*msg, selection);
    if (!server && !isAccepted(*msg, selection.ports))
        return std::nullopt;
    int length = int(header.nlmsg_len - NLMSG_LENGTH(sizeof(*msg)));
    for (auto *attr = reinterpret_cast<const rtattr *>(msg + 1); RTA_OK(attr, length);
         attr = RTA_NEXT(attr, length)) {
        // Kernels before 4.2 send a shorter tcp_info without these counters.
        if (attr->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(attr) < kCountersEnd)
            continue;
        tcp_info info{};
        std::memcpy(&info, RTA_DATA(attr), qMin<size_t>(RTA_PAYLOAD(attr), sizeof(info)));
        Reading reading;
        reading.cookie = quint64(msg->id.idiag_cookie[0]) | quint64(msg->id.idiag_cookie[1]) << 32;
        reading.up = qint64(info.tcpi_bytes_received);
        reading.down = qint64(info.tcpi_bytes_acked);
        reading.server = server;
        return reading;
    }
    return std::nullopt;
}

// A filter the kernel runs on each socket before it reports it: a local port of an inbound, or
// the server's port as the peer's. Without it every TCP socket of the machine came back with its
// counters once a second, most of the sample's cost on a busy machine. Compares as "at least and
// at most" (every kernel has those); what passes is still checked in full here.
QByteArray portFilter(const Selection &selection)
{
    struct Port {
        bool local;
        quint16 port;
    };
    QList<Port> ports;
    for (quint16 port : selection.ports)
        ports.append(Port{true, port});
    if (selection.serverPort != 0)
        ports.append(Port{false, selection.serverPort});
    // One block a port: at least, at most, then a jump to the end (the socket is reported).
    // Failing a comparison goes on to the next block; past the last one, beyond the end, which
    // drops the socket.
    constexpr int kCompare = 2 * sizeof(inet_diag_bc_op);
    constexpr int kBlock = 2 * kCompare + sizeof(inet_diag_bc_op);
    const int total = int(ports.size()) * kBlock;
    QByteArray code;
    const auto op = [&code](unsigned char kind, int yes, int no) {
        const inet_diag_bc_op value{kind, quint8(yes), quint16(no)};
        code.append(reinterpret_cast<const char *>(&value), sizeof(value));
    };
    for (qsizetype i = 0; i < ports.size(); ++i) {
        const int left = total - int(i) * kBlock; // from this block's start to the end
        const int next = kBlock;                  // the next block, or just past the end
        const bool last = i + 1 == ports.size();
        const unsigned char ge = ports.at(i).local ? INET_DIAG_BC_S_GE : INET_DIAG_BC_D_GE;
        const unsigned char le = ports.at(i).local ? INET_DIAG_BC_S_LE : INET_DIAG_BC_D_LE;
        op(ge, kCompare, last ? left + 4 : next);
        op(0, 0, ports.at(i).port);
        op(le, kCompare, last ? left - kCompare + 4 : next - kCompare);
        op(0, 0, ports.at(i).port);
        op(INET_DIAG_BC_JMP, sizeof(inet_diag_bc_op), left - 2 * kCompare);
    }
    return code;
}

// One dump of the IPv4 TCP sockets; nullopt when the kernel refused or the answer broke off.
std::optional<QList<Reading>> dumpAccepted(const Selection &selection)
{
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return std::nullopt;

    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    };
    const QByteArray filter = portFilter(selection);
    const int filterAt = NLMSG_ALIGN(sizeof(Request));
    const int length = filter.isEmpty() ? int(sizeof(Request))
                                        : filterAt + int(RTA_SPACE(filter.size()));
    QByteArray message(length, '\0');
    auto *request = reinterpret_cast<Request *>(message.data());
    request->header.nlmsg_len = quint32(length);
    request->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request->header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->header.nlmsg_seq = 1;
    request->body.sdiag_family = AF_INET;
    request->body.sdiag_protocol = IPPROTO_TCP;
    request->body.idiag_states = kStates;
    request->body.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    if (!filter.isEmpty()) {
        auto *attr = reinterpret_cast<rtattr *>(message.data() + filterAt);
        attr->rta_type = INET_DIAG_REQ_BYTECODE;
        attr->rta_len = quint16(RTA_LENGTH(filter.size()));
        std::memcpy(RTA_DATA(attr), filter.constData(), size_t(filter.size()));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), message.constData(), size_t(length), 0,
                 reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) != ssize_t(length))
        return std::nullopt;

    QList<Reading> readings;
    for (;;) {
        iovec io{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd.get(), &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || (message.msg_flags & MSG_TRUNC))
            return std::nullopt;
        int left = int(got);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return readings;
            if (header->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                continue;
            if (const std::optional<Reading> reading = readingOf(*header, selection))
                readings.append(*reading);
        }
    }
}

// Subscribes to the kernel's report of every IPv4 TCP socket as it is destroyed, with its final
// counters; -1 when refused. Read without blocking.
int subscribeClosed()
{
    const int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    // A busy machine closes many sockets a second; the reports wait here between samples.
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1u << (SKNLGRP_INET_TCP_DESTROY - 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&group), sizeof(group)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The closing counters of accepted sockets reported since the last call.
QList<Reading> drainClosed(int fd, const Selection &selection)
{
    QList<Reading> readings;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        // ENOBUFS: some reports were dropped; their sockets lose what they moved after the
        // last dump.
        if (got < 0 && (errno == EINTR || errno == ENOBUFS))
            continue;
        if (got <= 0)
            return readings; // EAGAIN: nothing more for now
        int left = int(got);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (const std::optional<Reading> reading = readingOf(*header, selection))
                readings.append(*reading);
        }
    }
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

#else

std::optional<QList<Reading>> dumpAccepted(const Selection &)
{
    return std::nullopt;
}

int subscribeClosed()
{
    return -1;
}

QList<Reading> drainClosed(int, const Selection &)
{
    return {};
}

void closeFd(int) {}

#endif

} // namespace

SocketTraffic::SocketTraffic(QList<quint16> inboundPorts) : m_ports(std::move(inboundPorts))
{
    m_ports.removeAll(0);
    // Before the first dump, so no connection can close unseen in between.
    m_closed = subscribeClosed();
    // Connections already there (an earlier core that listened on the same port, still closing)
    // are not this session's.
    if (const std::optional<QList<Reading>> earlier = dumpAccepted(Selection{m_ports, m_servers, m_serverPort})) {
        for (const Reading &reading : *earlier)
            m_foreign.insert(reading.cookie);
    }
}

SocketTraffic::~SocketTraffic()
{
    closeFd(m_closed);
}

SocketTraffic::SocketTraffic(SocketTraffic &&other) noexcept
    : m_ports(std::move(other.m_ports)), m_servers(std::move(other.m_servers)),
      m_serverPort(other.m_serverPort), m_sockets(std::move(other.m_sockets)),
      m_gone(std::move(other.m_gone)), m_foreign(std::move(other.m_foreign)),
      m_totals(other.m_totals), m_closed(std::exchange(other.m_closed, -1)),
      m_adopting(other.m_adopting)
{
}

SocketTraffic &SocketTraffic::operator=(SocketTraffic &&other) noexcept
{
    if (this != &other) {
        closeFd(m_closed);
        m_ports = std::move(other.m_ports);
        m_servers = std::move(other.m_servers);
        m_serverPort = other.m_serverPort;
        m_sockets = std::move(other.m_sockets);
        m_gone = std::move(other.m_gone);
        m_foreign = std::move(other.m_foreign);
        m_totals = other.m_totals;
        m_closed = std::exchange(other.m_closed, -1);
        m_adopting = other.m_adopting;
    }
    return *this;
}

bool SocketTraffic::available()
{
    const QList<quint16> none;
    const QList<quint32> noServer;
    return dumpAccepted(Selection{none, noServer}).has_value();
}

void SocketTraffic::watchServer(const QList<QHostAddress> &addresses, quint16 port)
{
    m_servers.clear();
    for (const QHostAddress &address : addresses) {
        bool ipv4 = false;
        const quint32 value = address.toIPv4Address(&ipv4);
        if (ipv4)
            m_servers.append(value);
    }
    m_serverPort = m_servers.isEmpty() ? 0 : port;
    if (m_serverPort && m_totals.fromServer < 0)
        m_totals.fromServer = 0;
}

void SocketTraffic::count(qint64 up, qint64 down, bool server, const Counted &before)
{
    if (server) {
        m_totals.fromServer += qMax<qint64>(0, up - before.up);
        return;
    }
    m_totals.up += qMax<qint64>(0, up - before.up);
    m_totals.down += qMax<qint64>(0, down - before.down);
}

std::optional<TrafficTotals> SocketTraffic::sample()
{
    const std::optional<QList<Reading>> readings = dumpAccepted(Selection{m_ports, m_servers, m_serverPort});
    if (!readings)
        return std::nullopt;
    // A socket counts what it moved since the last sample, a new one all it has moved.
    QHash<quint64, Counted> seen;
    seen.reserve(readings->size());
    for (const Reading &reading : *readings) {
        if (m_foreign.contains(reading.cookie) ||
            (!m_adopting && !m_sockets.contains(reading.cookie)))
            continue;
        count(reading.up, reading.down, reading.server, m_sockets.value(reading.cookie));
        seen.insert(reading.cookie, Counted{reading.up, reading.down});
    }
    // A socket that left the dump has its last counters in the kernel's report of its closing,
    // which comes a little after (later still on a busy machine): it waits for it a while,
    // however often the samples come. Without the reports, what it moved after the last sample
    // is lost.
    const auto now = std::chrono::steady_clock::now();
    if (m_closed >= 0) {
        for (auto it = m_sockets.cbegin(); it != m_sockets.cend(); ++it) {
            if (!seen.contains(it.key()))
                m_gone.insert(it.key(), Gone{it.value(), now});
        }
    }
    m_sockets = std::move(seen);
    if (m_closed < 0)
        return m_totals;
    for (const Reading &closed :
         drainClosed(m_closed, Selection{m_ports, m_servers, m_serverPort})) {
        if (m_foreign.remove(closed.cookie))
            continue;
        // Seen in this dump, gone before it, or opened and closed between two samples.
        Counted before;
        if (const auto live = m_sockets.constFind(closed.cookie); live != m_sockets.cend())
            before = *live;
        else if (const auto left = m_gone.constFind(closed.cookie); left != m_gone.cend())
            before = left->counted;
        else if (!m_adopting)
            continue;
        count(closed.up, closed.down, closed.server, before);
        m_sockets.remove(closed.cookie);
        m_gone.remove(closed.cookie);
    }
    // A report the kernel dropped (its queue overflowed) never comes.
    m_gone.removeIf([now](const auto &it) { return now - it.value().since > kReportWait; });
    return m_totals;
}

QSet<quint64> SocketTraffic::known() const
{
    QSet<quint64> cookies;
    cookies.reserve(m_sockets.size() + m_gone.size());
    for (auto it = m_sockets.cbegin(); it != m_sockets.cend(); ++it)
        cookies.insert(it.key());
    for (auto it = m_gone.cbegin(); it != m_gone.cend(); ++it)
        cookies.insert(it.key());
    return cookies;
}
