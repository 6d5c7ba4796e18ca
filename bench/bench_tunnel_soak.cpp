// bench_tunnel_soak <link> <cycles>: connect and disconnect the application's driver in
// whole-device mode over and over, in one process (run by bench-tunnel.sh inside the client
// namespace of its lab), then print what it holds against before: open file descriptors, child
// processes, resident memory. A cycle that fails, or that could not have whole-device mode, is
// said and fails the run.
#include "support/await_task.h"

#include "platform/vpncore/driver/process_core.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <cstdio>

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

bool waitFor(const QString &wanted, const QString &state, int msec)
{
    QElapsedTimer clock;
    clock.start();
    while (state != wanted && clock.elapsed() < msec)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return state == wanted;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: bench_tunnel_soak <link> <cycles>\n");
        return 64;
    }
    const int cycles = args.at(2).toInt();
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
        try {
            awaitTask(core.start(CoreStartRequest{config, {}, "soak", "Disconnect", {}, false}));
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (failure.isEmpty() && !waitFor(QStringLiteral("CONNECTED"), state, 20000))
            failure = QStringLiteral("no CONNECTED within 20 s");
        if (failure.isEmpty() && !unavailable.isEmpty())
            failure = QStringLiteral("whole-device mode could not be had: ") + unavailable;
        if (failure.isEmpty() && cycle == 0 && !rulesInPlace())
            failure = QStringLiteral("whole-device mode did not take effect (no nftables table)");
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
    const bool same = fdsAfter == fdsBefore && childrenAfter == childrenBefore;
    std::printf("soak cycles: %d\n", cycles);
    std::printf("soak seconds per cycle: %.2f\n", seconds / cycles);
    std::printf("soak client open fds before/after: %d/%d%s\n", fdsBefore, fdsAfter,
                fdsAfter == fdsBefore ? "" : " (FAILED)");
    std::printf("soak client child processes before/after: %d/%d%s\n", childrenBefore,
                childrenAfter, childrenAfter == childrenBefore ? "" : " (FAILED)");
    std::printf("soak client resident memory growth MB: %.1f\n", rssAfter - rssBefore);
    return same ? 0 : 1;
}
