/*
 * Watches the kernel's rtnetlink link, IPv4 address and IPv4 route groups on a nonblocking socket,
 * and turns the events that concern the outside network into one networkChanged() after a quiet
 * spell. start() opens and binds the socket and hangs a QSocketNotifier on it. Each time the
 * notifier fires, readEvents() drains the queue, asks concerns() what each message changed, emits
 * noticed() for each that counts and restarts the settle timer. The timer is single-shot, so only
 * its last restart in a burst leads to the signal. Outside Linux nothing is opened and start()
 * reports false.
 */
#include "network_watcher.h"

#ifdef Q_OS_LINUX
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// IFF_LOWER_UP, from <linux/if.h>, which cannot be included beside <net/if.h>.
constexpr unsigned kLowerUp = 0x10000;
} // namespace
#endif

NetworkWatcher::NetworkWatcher(QObject *parent) : QObject(parent)
{
    // Each burst restarts this timer, so networkChanged() comes 500 ms after the last event of a
    // series whose events fall less than 500 ms apart.
    m_settle.setSingleShot(true);
    m_settle.setInterval(500);
    connect(&m_settle, &QTimer::timeout, this, &NetworkWatcher::networkChanged);
}

NetworkWatcher::~NetworkWatcher()
{
    stop();
}

bool NetworkWatcher::start()
{
#ifdef Q_OS_LINUX
    // Already listening: a second start() keeps the one socket instead of opening another.
    if (m_fd >= 0)
        return true;
    // Nonblocking, so readEvents() can read until the queue is empty without ever waiting;
    // close-on-exec keeps the descriptor out of started programs.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    // Only these three multicast groups are joined, so IPv6 address and route events never arrive.
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&groups), sizeof(groups)) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &NetworkWatcher::readEvents);
    return true;
#else
    return false;
#endif
}

void NetworkWatcher::stop()
{
    m_settle.stop();
    // The notifier goes before the descriptor is closed, so it never watches a closed or reused
    // number.
    m_notifier.reset();
#ifdef Q_OS_LINUX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
    m_fd = -1;
}

void NetworkWatcher::readEvents()
{
#ifdef Q_OS_LINUX
    alignas(nlmsghdr) char buffer[16 * 1024];
    bool changed = false;
    for (;;) {
        // Reads until recv returns zero or fails with any other error, such as EAGAIN once the
        // queue is empty; one notification may cover several datagrams.
        const ssize_t got = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOBUFS) {
            // Events were lost: something changed, and what it was cannot be known.
            changed = true;
            Q_EMIT noticed(QStringLiteral("lost events"));
            continue;
        }
        if (got <= 0)
            break;
        // NLMSG_OK and NLMSG_NEXT walk the several messages one datagram may hold, counting down
        // the bytes left and stopping before a truncated one.
        int left = int(got);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            const QString what = concerns(header);
            if (what.isEmpty())
                continue;
            changed = true;
            Q_EMIT noticed(what);
        }
    }
    // Restarted only when something counted, so statistics-only news neither causes nor delays the
    // signal.
    if (changed)
        m_settle.start();
#endif
}

QString NetworkWatcher::concerns(const void *message) const
{
#ifdef Q_OS_LINUX
    const auto *header = static_cast<const nlmsghdr *>(message);
    // The device's name, or nothing for loopback and the devices that are ours. A device
    // already gone has no name: its removal is news all the same.
    const auto deviceNews = [this](int index) -> QString {
        char name[IF_NAMESIZE] = {};
        // A failed lookup still yields a name such as "#7", so a device that has vanished is
        // reported, not dropped.
        if (!::if_indextoname(unsigned(index), name))
            return QStringLiteral("#%1").arg(index);
        const QString device = QString::fromLatin1(name);
        if (device == u"lo" || m_ignored.contains(device))
            return {};
        return device;
    };
    switch (header->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return {};
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
        // rtm_table holds only eight bits; a larger table number comes in the RTA_TABLE attribute,
        // which then overrides it.
        unsigned table = route->rtm_table;
        int length = int(RTM_PAYLOAD(header));
        for (auto *attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(quint32))
                table = *static_cast<const quint32 *>(RTA_DATA(attr));
        }
        // The way out of the machine; the tunnel's own tables and other routes are not.
        if (table != RT_TABLE_MAIN || route->rtm_dst_len != 0)
            return {};
        return QStringLiteral("default route");
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return {};
        const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(header));
        const QString device = deviceNews(int(address->ifa_index));
        return device.isEmpty() ? QString() : QStringLiteral("address ") + device;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return {};
        const auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(header));
        // Statistics and other news of a device that works as it did are not a change.
        if (header->nlmsg_type == RTM_NEWLINK &&
            !(link->ifi_change & (IFF_UP | IFF_RUNNING | kLowerUp)))
            return {};
        const QString device = deviceNews(link->ifi_index);
        return device.isEmpty() ? QString() : QStringLiteral("link ") + device;
    }
    default:
        return {};
    }
#else
    Q_UNUSED(message);
    return {};
#endif
}
