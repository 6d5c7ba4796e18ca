// bench_tunnel_soak <link> <cycles> [<server namespace>]: connect and disconnect the application's
// driver in whole-device mode over and over, in one process (run by bench-tunnel.sh inside the
// client namespace of its lab), then print what it holds against before: open file descriptors,
// child processes, resident memory. With the lab's server namespace, every tenth cycle has an
// outage: an application asks through the tunnel, the server's link goes down until the client's
// recovery says "no signal" and restarts the core, then comes back, and the cycle ends only once
// the tunnel carries again. A cycle that fails, or that could not have whole-device mode, is said
// and fails the run.
#include "support/await_task.h"
#include "support/tunnel_asker.h"

#include "platform/vpncore/driver/process_core.h"
#include "platform/vpncore/links/link_converter.h"
#include "state/connection_keeper.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <cstdio>
#include <functional>

namespace
{

int openFds()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

// Running children of this process (the core, the root helper).
int children()
{
    int count = 0;
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest.at(0) != "Z" && rest.at(1) == self)
            ++count;
    }
    return count;
}

// Whether the rules of whole-device mode are in place: a driver that ignored the mode would
// pass the proxy mode's cycles off as whole-device ones.
bool rulesInPlace()
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("tables")});
    return nft.waitForFinished(10000) && !nft.readAllStandardOutput().trimmed().isEmpty();
}

double rssMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

bool waitUntil(const std::function<bool()> &done, int msec)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < msec)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

bool waitFor(const QString &wanted, const QString &state, int msec)
{
    return waitUntil([&] { return state == wanted; }, msec);
}

// The lab's server side link down or up (up also puts back the IPv6 route the kernel took away).
bool serverLink(const QString &serverNamespace, bool up)
{
    const QString state = up ? QStringLiteral("up") : QStringLiteral("down");
    if (QProcess::execute(QStringLiteral("ip"),
                          {"-n", serverNamespace, "link", "set", "qs0", state}) != 0)
        return false;
    return !up || QProcess::execute(QStringLiteral("ip"), {"-n", serverNamespace, "-6", "route",
                                                           "replace", "2001:db8:1::/64", "dev",
                                                           "qs0"}) == 0;
}

// One outage while connected; empty when the client recovered by itself, else what went wrong.
QString outage(const QString &serverNamespace, ConnectionKeeper &keeper, TunnelAsker &app)
{
    if (!waitUntil([&] { return app.carried() >= 2 && keeper.health() == Health::Good; }, 10000))
        return QStringLiteral("the tunnel did not carry before the outage");
    if (!serverLink(serverNamespace, false))
        return QStringLiteral("the server's link could not be taken down");
    const bool noSignal = waitUntil([&] { return keeper.health() == Health::NoSignal; }, 30000) &&
                          waitUntil([&] { return keeper.reconnecting(); }, 10000);
    if (!serverLink(serverNamespace, true))
        return QStringLiteral("the server's link could not be brought back");
    if (!noSignal)
        return QStringLiteral("no signal and no restart within 40 s of the outage");
    const int before = app.carried();
    if (!waitUntil([&] { return !keeper.reconnecting() && keeper.health() == Health::Good &&
                                app.carried() > before; },
                   60000))
        return QStringLiteral("the tunnel did not carry again within 60 s of the server's return");
    return QString();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 4) {
        std::fprintf(stderr, "usage: bench_tunnel_soak <link> <cycles> [<server namespace>]\n");
        return 64;
    }
    const int cycles = args.at(2).toInt();
    const QString serverNamespace = args.value(3);
    ProcessCore core;
    core.setSystemProxy(nullptr); // no desktop in the lab
    core.setTunnelOptions(TunnelOptions{TunnelMode::WholeDevice, false});
    QString state;
    QString unavailable;
    QObject::connect(&core, &CoreBackend::status, &core,
                     [&state](const CoreStatus &s) { state = s.state; });
    QObject::connect(&core, &CoreBackend::wholeDeviceUnavailable, &core,
                     [&unavailable](const QString &why) { unavailable = why; });
    try {
        awaitTask(core.initialize());
        awaitTask(core.stop()); // what a crashed run left, as at the application's start
    } catch (const std::exception &e) {
        std::printf("soak: not measured (%s)\n", e.what());
        return 1;
    }
    const QString config = core.convert(args.at(1));
    // The recovery the application runs, and an application asking through the tunnel (made
    // once: the ports stay the same from cycle to cycle), for the outage cycles.
    ConnectionKeeper keeper(&core);
    keeper.setWatching(false);
    keeper.setProbeUrl(QUrl(QStringLiteral("http://203.0.113.10/")));
    const LocalPorts ports = LinkConverter::portsOf(QJsonDocument::fromJson(config.toUtf8()).object());
    TunnelAsker asker(quint16(ports.socks), QUrl(QStringLiteral("http://203.0.113.10/bytes/1000")),
                    1000, 200);
    int outages = 0;
    // The first cycle warms up what stays loaded for good (libraries, the core's discovery).
    int fdsBefore = 0, childrenBefore = 0;
    double rssBefore = 0;
    QElapsedTimer clock;
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        if (cycle == 1) {
            fdsBefore = openFds();
            childrenBefore = children();
            rssBefore = rssMb();
            clock.start();
        }
        QString failure;
        const CoreStartRequest request{config, {}, "soak", "Disconnect", {}, false};
        try {
            awaitTask(core.start(request));
            keeper.begin(request);
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure.isEmpty() && !waitFor(QStringLiteral("CONNECTED"), state, 20000))
            failure = QStringLiteral("no CONNECTED within 20 s");
        if (failure.isEmpty() && !unavailable.isEmpty())
            failure = QStringLiteral("whole-device mode could not be had: ") + unavailable;
        if (failure.isEmpty() && cycle == 0 && !rulesInPlace())
            failure = QStringLiteral("whole-device mode did not take effect (no nftables table)");
        // The warm-up cycle has one too, so what the first outage loads for good is not counted.
        if (failure.isEmpty() && !serverNamespace.isEmpty() && cycle % 10 == 0) {
            asker.start();
            failure = outage(serverNamespace, keeper, asker);
            asker.stop();
            ++outages;
        }
        keeper.end();
        if (failure.isEmpty()) {
            awaitTask(core.stop());
            if (!waitFor(QStringLiteral("DISCONNECTED"), state, 20000))
                failure = QStringLiteral("no DISCONNECTED within 20 s");
        }
        if (!failure.isEmpty()) {
            std::printf("soak: not measured (cycle %d: %s)\n", cycle, qPrintable(failure));
            awaitTask(core.stop());
            return 1;
        }
    }
    const double seconds = clock.elapsed() / 1000.0;
    const int fdsAfter = openFds();
    const int childrenAfter = children();
    const double rssAfter = rssMb();
    // Left behind is what grew: a connection an outage cycle's application still held when the
    // figures before were taken may have closed since.
    const bool same = fdsAfter <= fdsBefore && childrenAfter == childrenBefore;
    std::printf("soak cycles: %d\n", cycles);
    if (!serverNamespace.isEmpty())
        std::printf("soak cycles with a server outage recovered from: %d\n", outages);
    std::printf("soak seconds per cycle: %.2f\n", seconds / cycles);
    std::printf("soak client open fds before/after: %d/%d%s\n", fdsBefore, fdsAfter,
                fdsAfter <= fdsBefore ? "" : " (FAILED)");
    std::printf("soak client child processes before/after: %d/%d%s\n", childrenBefore,
                childrenAfter, childrenAfter == childrenBefore ? "" : " (FAILED)");
    std::printf("soak client resident memory growth MB: %.1f\n", rssAfter - rssBefore);
    return same ? 0 : 1;
}
