// VPN driver figures on loopback, against real v2ray servers:
//   connect latency (start call to CONNECTED, median of 5) and the share of it the core's own
//   test of the configuration takes;
//   200 MB downloads through the configuration our driver runs (sampling speeds), through the
//   same core with a minimal hand-written configuration, with and without the outbound traffic
//   counters, and directly; the routes take turns,
//   the order flips every round, and each ratio is the median of the per-round ratios, so both
//   sides of a ratio always see the same machine load;
//   the client core's CPU time per MB moved, which load does not skew;
//   CPU time spent sampling speeds per minute while connected.
// Prints "name: value" lines; lines starting with '#' explain them.
#include "figures.h"
#include "support/await_task.h"
#include "support/core_server.h"
#include "support/speed_server.h"

#include "platform/vpncore/links/link_converter.h"
#include "platform/vpncore/driver/process_core.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

constexpr qint64 kSize = 200ll * 1024 * 1024;
constexpr int kRounds = 5;

// CPU time (user + system) of a running process in ms, from /proc; 0 when unknown.
double processCpuMs(qint64 pid)
{
    if (pid <= 0)
        return 0;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) * 1000.0 / sysconf(_SC_CLK_TCK);
}

double ownCpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Downloads /__down?bytes=N, through a SOCKS5 proxy when socksPort > 0; bytes per second, 0 on
// failure. Event-driven, so the driver's timers keep running meanwhile.
double download(quint16 httpPort, qint64 size, quint16 socksPort)
{
    QTcpSocket socket;
    QEventLoop loop;
    enum { Greeting, Connect, Body } phase = socksPort ? Greeting : Body;
    qint64 received = 0;
    bool headerDone = false;
    QByteArray pending;
    QElapsedTimer clock;
    const QByteArray request = "GET /__down?bytes=" + QByteArray::number(size) +
                               " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        clock.start();
        if (phase == Greeting)
            socket.write(QByteArray("\x05\x01\x00", 3));
        else
            socket.write(request);
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        QByteArray data = socket.readAll();
        if (phase == Greeting) {
            pending += data;
            if (pending.size() < 2)
                return;
            pending.clear();
            // A name, not 127.0.0.1: a literal private address would be routed direct.
            const QByteArray host = "localhost";
            QByteArray connect("\x05\x01\x00\x03", 4);
            connect += char(host.size());
            connect += host;
            connect += char(httpPort >> 8);
            connect += char(httpPort & 0xff);
            socket.write(connect);
            phase = Connect;
            return;
        }
        if (phase == Connect) {
            pending += data;
            if (pending.size() < 10)
                return;
            data = pending.mid(10);
            pending.clear();
            phase = Body;
            socket.write(request);
        }
        if (!headerDone) {
            pending += data;
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            headerDone = true;
            received += pending.size() - end - 4;
            pending.clear();
        } else {
            received += data.size();
        }
        if (received >= size)
            loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    socket.setReadBufferSize(0);
    socket.connectToHost(QHostAddress::LocalHost, socksPort ? socksPort : httpPort);
    loop.exec();
    const double seconds = clock.isValid() ? clock.nsecsElapsed() / 1e9 : 0;
    if (received < size || seconds <= 0) {
        std::fprintf(stderr, "download failed after %lld of %lld bytes\n", received, size);
        return 0;
    }
    return received / seconds;
}

// Runs the event loop until the last event has the state or the time is up.
QString waitFor(QList<CoreStatus> &events, CoreBackend &core, const QString &state, int msec)
{
    QEventLoop loop;
    const auto check = [&] {
        if (!events.isEmpty() && events.last().state == state)
            loop.quit();
    };
    QObject::connect(&core, &CoreBackend::status, &loop, check, Qt::QueuedConnection);
    QTimer::singleShot(msec, &loop, &QEventLoop::quit);
    check();
    if (events.isEmpty() || events.last().state != state)
        loop.exec();
    return events.isEmpty() ? QString() : events.last().state;
}

void idle(int msec)
{
    QEventLoop loop;
    QTimer::singleShot(msec, &loop, &QEventLoop::quit);
    loop.exec();
}

// The same core started bare with a given configuration, outside the driver.
class BareCore
{
public:
    BareCore(const CoreInfo &core, const QJsonObject &config)
    {
        m_port = quint16(LinkConverter::portsOf(config).socks);
        m_process.start(core.path, core.runArguments());
        m_process.waitForStarted();
        m_process.write(QJsonDocument(config).toJson());
        m_process.closeWriteChannel();
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(200))
                return;
            QThread::msleep(50);
        }
        std::fprintf(stderr, "bare core on port %d did not listen\n", m_port);
    }
    ~BareCore()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// One SOCKS configuration: one inbound, the proxy outbound, nothing else.
QJsonObject minimalConfig(const QJsonObject &ours)
{
    return QJsonObject{
        {"inbounds", QJsonArray{QJsonObject{{"tag", LinkConverter::kSocksInTag},
                                            {"listen", "127.0.0.1"},
                                            {"port", LocalPorts::pickFree().socks},
                                            {"protocol", "socks"},
                                            {"settings", QJsonObject{{"auth", "noauth"}}}}}},
        {"outbounds", QJsonArray{ours["outbounds"].toArray().at(0)}}};
}

struct Route {
    const char *name;
    quint16 socksPort; // 0: direct
    qint64 pid;        // the client core, 0 for direct
};

struct Measured {
    QList<double> rates;    // bytes per second, one per round
    QList<double> cpuPerMB; // the client core's CPU ms per MiB, one per round
};

// Every route once to warm up, then kRounds rounds with the order flipped every other round.
QList<Measured> compare(const QList<Route> &routes, quint16 httpPort)
{
    QList<Measured> results(routes.size());
    for (const Route &route : routes)
        download(httpPort, kSize / 4, route.socksPort);
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < routes.size(); ++k) {
            const int i = round % 2 ? int(routes.size()) - 1 - k : k;
            const double cpuBefore = processCpuMs(routes[i].pid);
            results[i].rates.append(download(httpPort, kSize, routes[i].socksPort));
            results[i].cpuPerMB.append((processCpuMs(routes[i].pid) - cpuBefore) /
                                       (kSize / 1048576.0));
        }
    }
    return results;
}

double ratio(const Measured &a, const Measured &b)
{
    QList<double> ratios;
    for (qsizetype r = 0; r < a.rates.size() && r < b.rates.size(); ++r)
        ratios.append(b.rates[r] > 0 ? a.rates[r] / b.rates[r] : 0);
    return median(ratios);
}

bool connectOurs(ProcessCore &core, QList<CoreStatus> &events, const LinkConversion &ours)
{
    awaitTask(core.start(
        CoreStartRequest{QString::fromUtf8(ours.text), {}, "bench", "Disconnect", {}, false}));
    return waitFor(events, core, "CONNECTED", 15000) == u"CONNECTED";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int statsSeconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 20;

    SpeedServer http;
    const quint16 httpPort = quint16(http.url().port());
    CoreServer vless, trojan;
    if (!vless.start(CoreServer::Protocol::Vless) ||
        !trojan.start(CoreServer::Protocol::TrojanTls)) {
        std::fprintf(stderr, "%s%s\n", qPrintable(vless.error()), qPrintable(trojan.error()));
        return 1;
    }

    ProcessCore core;
    core.setSystemProxy(nullptr); // never touch the desktop's settings from a benchmark
    QList<CoreStatus> events;
    QObject::connect(&core, &CoreBackend::status, [&](const CoreStatus &s) { events.append(s); });
    awaitTask(core.initialize());

    // Connect latency.
    QList<double> latencies;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        awaitTask(core.start(
            CoreStartRequest{core.convert(vless.link()), {}, "bench", "Disconnect", {}, false}));
        if (waitFor(events, core, "CONNECTED", 15000) != u"CONNECTED") {
            std::fprintf(stderr, "no CONNECTED\n");
            return 1;
        }
        latencies.append(clock.nsecsElapsed() / 1e6);
        awaitTask(core.stop());
    }
    std::printf("# VLESS over plain TCP on loopback: ours = the driver running the converter's\n"
                "# configuration (both inbounds, sniffing, private ranges direct, speeds sampled\n"
                "# every second: on Linux from the kernel's socket counters, with the core's\n"
                "# outbound counters off); minimal = one SOCKS inbound and the same outbound;\n"
                "# without counters = the converter's configuration minus the outbound traffic\n"
                "# counters, run bare; with counters = the converter's configuration as it is\n"
                "# (counters on, as the stats API needs), run bare. The counters wrap the core's server connection, which in\n"
                "# v2ray 4.34 turns its vectored reads into 2 KB reads; over TLS (Trojan) the\n"
                "# connection is already wrapped and they cost nothing measurable. Medians of %d\n"
                "# interleaved rounds of %lld MB.\n",
                kRounds, kSize >> 20);
    print("vpn_connect_latency_ms", median(latencies), "%.1f");
    // The core's own test of the configuration, which every start runs first: part of the
    // latency above.
    QList<double> configTests;
    const QByteArray configText = LinkConverter::convert(vless.link()).text;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        const QString rejection = awaitTask(CoreInfo::testConfig(core.core(), configText));
        if (!rejection.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(rejection));
            return 1;
        }
        configTests.append(clock.nsecsElapsed() / 1e6);
    }
    print("vpn_core_config_test_ms", median(configTests), "%.1f");
    print("vpn_core_config_test_share_of_connect_latency", median(configTests) / median(latencies));

    {
        const LinkConversion ours = LinkConverter::convert(vless.link());
        QJsonObject uncounted = LinkConverter::convert(vless.link()).config;
        uncounted.remove("policy");
        BareCore minimal(core.core(), minimalConfig(ours.config));
        BareCore withoutCounters(core.core(), uncounted);
        // The converter's configuration as it is, the outbound counters on (what the driver runs
        // where the kernel cannot count).
        BareCore withCounters(core.core(), LinkConverter::convert(vless.link()).config);
        if (!connectOurs(core, events, ours))
            return 1;
        const QList<Route> routes{
            {"ours", quint16(LinkConverter::portsOf(ours.config).socks), core.corePid()},
            {"minimal", minimal.port(), minimal.pid()},
            {"without_counters", withoutCounters.port(), withoutCounters.pid()},
            {"direct", 0, 0},
            {"with_counters", withCounters.port(), withCounters.pid()}};
        const QList<Measured> m = compare(routes, httpPort);
        print("vpn_download_ours_MBps", median(m[0].rates) / 1048576.0, "%.1f");
        print("vpn_download_minimal_MBps", median(m[1].rates) / 1048576.0, "%.1f");
        print("vpn_download_direct_MBps", median(m[3].rates) / 1048576.0, "%.1f");
        print("vpn_throughput_ours_over_minimal", ratio(m[0], m[1]));
        print("vpn_throughput_ours_over_direct", ratio(m[0], m[3]));
        print("vpn_throughput_without_counters_over_minimal", ratio(m[2], m[1]));
        print("vpn_core_cpu_ms_per_MB_ours", median(m[0].cpuPerMB), "%.2f");
        print("vpn_core_cpu_ms_per_MB_minimal", median(m[1].cpuPerMB), "%.2f");
        print("vpn_core_cpu_ms_per_MB_without_counters", median(m[2].cpuPerMB), "%.2f");
        print("vpn_throughput_with_counters_over_without_counters", ratio(m[4], m[2]));
        print("vpn_core_cpu_ms_per_MB_with_counters", median(m[4].cpuPerMB), "%.2f");
        awaitTask(core.stop());
    }
    {
        const LinkConversion ours = LinkConverter::convert(trojan.link());
        BareCore minimal(core.core(), minimalConfig(ours.config));
        if (!connectOurs(core, events, ours))
            return 1;
        const QList<Route> routes{
            {"ours", quint16(LinkConverter::portsOf(ours.config).socks), core.corePid()},
            {"minimal", minimal.port(), minimal.pid()}};
        const QList<Measured> m = compare(routes, httpPort);
        print("vpn_download_tls_ours_MBps", median(m[0].rates) / 1048576.0, "%.1f");
        print("vpn_download_tls_minimal_MBps", median(m[1].rates) / 1048576.0, "%.1f");
        print("vpn_throughput_tls_ours_over_minimal", ratio(m[0], m[1]));
        print("vpn_core_cpu_ms_per_MB_tls_ours", median(m[0].cpuPerMB), "%.2f");
        print("vpn_core_cpu_ms_per_MB_tls_minimal", median(m[1].cpuPerMB), "%.2f");
    }

    // Speed sampling while connected and idle: the sample runs in this process (RUSAGE_SELF); the
    // core's share of answering is in its own CPU time.
    const double selfBefore = ownCpuMs(RUSAGE_SELF), coreBefore = processCpuMs(core.corePid());
    QElapsedTimer clock;
    clock.start();
    idle(statsSeconds * 1000);
    const double spent =
        (ownCpuMs(RUSAGE_SELF) - selfBefore) + (processCpuMs(core.corePid()) - coreBefore);
    print("vpn_stats_polling_cpu_ms_per_min", spent * 60000.0 / clock.elapsed(), "%.0f");
    awaitTask(core.stop());
    return 0;
}
