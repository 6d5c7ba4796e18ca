// bench_auto_choice: how long the automatic server choice (what happens between pressing Connect
// and the start of the tunnel) takes for growing numbers of servers, on loopback. Hosts are
// "silent" (a listener whose accept queue is full, so the kernel drops the handshake and every
// attempt runs into its time limit: the worst case), "answering" (a listener that completes the
// handshake) or refused (nothing listens). Each run uses hosts never measured before. Prints
// `name: value` lines; the target is 6.5 s whatever the number of servers.
#include "figures.h"
#include "services/server_picker.h"
#include "support/coro_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVariantList>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr double kTargetSeconds = 6.5;

enum class Kind { Silent, Answering, Refused };

// Listeners on loopback addresses, all on one port (the picker pings every host on one port).
class Hosts
{
public:
    ~Hosts()
    {
        for (int fd : m_fds)
            ::close(fd);
    }

    // Binds the first listener to a free port, the rest to that port. False on failure.
    bool add(const QString &host, Kind kind)
    {
        if (kind == Kind::Refused)
            return true;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        m_fds.push_back(fd);
        sockaddr_in addr = address(host, m_port);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        if (m_port == 0) {
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
            m_port = ntohs(addr.sin_port);
        }
        if (::listen(fd, kind == Kind::Silent ? 0 : 64) != 0)
            return false;
        if (kind == Kind::Silent) {
            // Never accepted: one finished handshake fills the queue, later SYNs are dropped.
            for (int i = 0; i < 2; ++i) {
                const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                m_fds.push_back(c);
                sockaddr_in to = address(host, m_port);
                ::connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
        }
        return true;
    }
    quint16 port() const { return m_port; }

private:
    static sockaddr_in address(const QString &host, quint16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, qPrintable(host), &a.sin_addr);
        return a;
    }

    std::vector<int> m_fds;
    quint16 m_port = 0;
};

int nextNet = 1; // 127.90.<net>.x: fresh host names for every run

struct Run {
    double seconds = -1;
    bool picked = false;
};

// `kinds` gives the kind of each server in list order.
Run choose(const QList<Kind> &kinds, Hosts &hosts, QVariantList &servers)
{
    const int net = nextNet++;
    for (int i = 0; i < kinds.size(); ++i) {
        const QString host = QStringLiteral("127.90.%1.%2").arg(net + i / 250).arg(1 + i % 250);
        if (!hosts.add(host, kinds.at(i)))
            return {};
        servers.append(
            QVariantMap{{"server_id", i + 1},
                        {"host", host},
                        {"available", true},
                        {"load", "low"},
                        {"links", QVariantList{QStringLiteral("vless://x@%1:1").arg(host)}}});
    }
    nextNet += kinds.size() / 250;
    QElapsedTimer clock;
    clock.start();
    const auto pick = testing::wait(ServerPicker::chooseAuto(servers, hosts.port()));
    return {clock.nsecsElapsed() / 1e9, pick.has_value()};
}

Run choose(const QList<Kind> &kinds)
{
    Hosts hosts;
    QVariantList servers;
    return choose(kinds, hosts, servers);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("# Automatic server choice on loopback (pings run concurrently, 3 attempts of 2 s\n"
                "# each): seconds from the call to the pick. \"silent\" hosts drop the handshake,\n"
                "# the worst case. The target ratio is the slowest run over the fixed 6.5 s\n"
                "# target, a goal rather than a figure of this run (<= 1 meets it); the other\n"
                "# ratio compares two runs of this one.\n");
    double worst = 0;
    double silentFew = 0;
    double silentMany = 0;
    bool ok = true;
    for (int n : {2, 10, 50, 200}) {
        const Run silent = choose(QList<Kind>(n, Kind::Silent));
        ok = ok && silent.picked;
        print(QStringLiteral("auto_choice_silent_%1_s").arg(n), silent.seconds);
        worst = std::max(worst, silent.seconds);
        if (n == 2)
            silentFew = silent.seconds;
        silentMany = silent.seconds;
    }
    for (int n : {10, 200}) {
        QList<Kind> mixed;
        for (int i = 0; i < n; ++i)
            mixed << (i % 3 == 0 ? Kind::Answering : i % 3 == 1 ? Kind::Silent : Kind::Refused);
        const Run run = choose(mixed);
        ok = ok && run.picked;
        print(QStringLiteral("auto_choice_mixed_%1_s").arg(n), run.seconds);
        worst = std::max(worst, run.seconds);
    }
    {
        const Run answering = choose(QList<Kind>(200, Kind::Answering));
        ok = ok && answering.picked;
        print(QStringLiteral("auto_choice_answering_200_s"), answering.seconds);
        worst = std::max(worst, answering.seconds);
    }
    {
        // A second press within three minutes measures nothing again.
        Hosts hosts;
        QVariantList servers;
        choose(QList<Kind>(50, Kind::Answering), hosts, servers);
        QElapsedTimer clock;
        clock.start();
        ok = ok && testing::wait(ServerPicker::chooseAuto(servers, hosts.port())).has_value();
        print(QStringLiteral("auto_choice_warm_50_s"), clock.nsecsElapsed() / 1e9);
    }
    print(QStringLiteral("auto_choice_slowest_s"), worst);
    print(QStringLiteral("auto_choice_slowest_target_ratio"), worst / kTargetSeconds);
    print(QStringLiteral("auto_choice_silent_200_over_silent_2"),
          silentFew > 0 ? silentMany / silentFew : 0);
    if (!ok) {
        std::fprintf(stderr, "a choice came back empty\n");
        return 1;
    }
    return 0;
}
