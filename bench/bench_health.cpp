// Connection health on loopback against a real v2ray server, in system-proxy mode (the desktop's
// settings untouched), with an application asking through the tunnel five times a second:
//   the server killed: time to "no signal";
//   the server back while recovery runs: time to the first answer through the tunnel (includes
//   the backoff pause recovery is in at that moment);
//   a restart at once (what a network change or a resume does): time to the first answer;
//   an idle tunnel: bytes its health checks move per hour, and the client's CPU time per hour;
//   a server switch while connected: the gap, how long no core carries.
// Medians of several rounds. Prints "name: value" lines; lines starting with '#' explain them.
#include "figures.h"
#include "support/await_task.h"
#include "support/core_server.h"
#include "support/speed_server.h"
#include "support/test_env.h"
#include "support/tunnel_asker.h"

#include "platform/vpncore/driver/process_core.h"
#include "platform/vpncore/links/link_converter.h"
#include "platform/vpncore/traffic/server_endpoint.h"
#include "platform/vpncore/traffic/socket_traffic.h"
#include "state/connection_keeper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sys/resource.h>

namespace
{

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double ownCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Turns the event loop until `done` holds or the time is up; whether it holds.
bool waitUntil(const std::function<bool()> &done, int msec)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < msec) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3;
    ScopedDataDir data;
    SpeedServer http;
    const quint16 httpPort = quint16(http.url().port());
    CoreServer server;
    if (!server.start(CoreServer::Protocol::Vless)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }

    ProcessCore core;
    core.setSystemProxy(nullptr); // never touch the desktop's settings from a benchmark
    core.setTunnelOptions(TunnelOptions{TunnelMode::SystemProxy, false});
    bool connected = false;
    QObject::connect(&core, &CoreBackend::status,
                     [&](const CoreStatus &s) { connected = s.state == u"CONNECTED"; });
    ConnectionKeeper keeper(&core);
    keeper.setWatching(false); // the restarts below stand in for the watchers
    // A name: the core sends it to the server, where a literal loopback address would go direct.
    keeper.setProbeUrl(QUrl(QStringLiteral("http://localhost:%1/").arg(httpPort)));
    int probes = 0;
    keeper.setProbe([&probes](QUrl url, QNetworkProxy proxy, std::chrono::milliseconds limit) {
        if (proxy.type() != QNetworkProxy::NoProxy)
            ++probes;
        return headRequest(url, proxy, limit);
    });

    awaitTask(core.initialize());
    const CoreStartRequest request{core.convert(server.link()), {}, "bench", "Disconnect", {}, false};
    awaitTask(core.start(request));
    keeper.begin(request);
    if (!waitUntil([&] { return connected; }, 15000)) {
        std::fprintf(stderr, "no CONNECTED\n");
        return 1;
    }
    const quint16 socks = quint16(core.localProxy().port());
    TunnelAsker asker(socks, QUrl(QStringLiteral("http://localhost:%1/__down?bytes=1000").arg(httpPort)),
                      1000, 200);
    asker.start();

    QList<double> toNoSignal, serverBack, restartAtOnce;
    for (int round = 0; round < rounds; ++round) {
        if (!waitUntil([&] { return keeper.health() == Health::Good && !keeper.reconnecting() &&
                                    asker.firstAnswerAskedFrom(asker.now() - 1000) >= 0; },
                       60000)) {
            std::fprintf(stderr, "round %d: the tunnel did not carry\n", round);
            return 1;
        }
        const qint64 killed = asker.now();
        server.kill();
        if (!waitUntil([&] { return keeper.health() == Health::NoSignal; }, 30000)) {
            std::fprintf(stderr, "round %d: no signal was never said\n", round);
            return 1;
        }
        toNoSignal.append((asker.now() - killed) / 1000.0);
        waitUntil([&] { return keeper.reconnecting(); }, 10000);
        if (!server.startAgain()) {
            std::fprintf(stderr, "%s\n", qPrintable(server.error()));
            return 1;
        }
        const qint64 back = asker.now();
        if (!waitUntil([&] { return asker.firstAnswerAskedFrom(back) >= 0; }, 90000)) {
            std::fprintf(stderr, "round %d: no answer after the server came back\n", round);
            return 1;
        }
        serverBack.append((asker.firstAnswerAskedFrom(back) - back) / 1000.0);
        waitUntil([&] { return !keeper.reconnecting(); }, 30000);

        const qint64 restarted = asker.now();
        keeper.restartNow(QStringLiteral("benchmark"));
        if (!waitUntil([&] { return asker.firstAnswerAskedFrom(restarted) >= 0; }, 30000)) {
            std::fprintf(stderr, "round %d: no answer after a restart\n", round);
            return 1;
        }
        restartAtOnce.append((asker.firstAnswerAskedFrom(restarted) - restarted) / 1000.0);
        waitUntil([&] { return !keeper.reconnecting(); }, 30000);
    }
    asker.stop();

    // Idle: nothing asked; the health check's one probe a minute, measured over a shortened
    // interval and scaled to the default, and the whole client's CPU time (the once-a-second
    // traffic sample included) over a default minute.
    HealthThresholds quick = keeper.monitor().thresholds();
    const int defaultIdleMs = quick.idleProbeMs;
    waitUntil([] { return false; }, 3000); // the asker's last requests end
    CoreStatus first, last;
    QObject::connect(&core, &CoreBackend::status, [&](const CoreStatus &s) { last = s; });
    waitUntil([&] { return last.state == u"CONNECTED"; }, 3000);
    quick.idleProbeMs = 2000;
    keeper.monitor().setThresholds(quick);
    first = last;
    const int probesBefore = probes;
    waitUntil([] { return false; }, 20500);
    const int idleProbes = probes - probesBefore;
    const double bytesPerProbe =
        idleProbes > 0 ? double((last.upTotal - first.upTotal) + (last.downTotal - first.downTotal) +
                                (last.serverTotal - first.serverTotal)) /
                             idleProbes
                       : 0;
    quick.idleProbeMs = defaultIdleMs;
    keeper.monitor().setThresholds(quick);
    // The same minute's CPU with and without the health checks (the traffic sample runs in both).
    const auto cpuPerHourS = [](int msec) {
        const double before = ownCpuMs();
        QElapsedTimer clock;
        clock.start();
        waitUntil([] { return false; }, msec);
        return (ownCpuMs() - before) / double(clock.elapsed()) * 3600.0;
    };
    // Two windows with the checks: the first one follows the busy rounds above, whose ends (the
    // asker's connections closing, the core's lookups) would otherwise count as the checks' cost.
    const double withChecksFirst = cpuPerHourS(60000);
    const double withChecks = cpuPerHourS(60000);
    // The same cost measured piece by piece, which the noise of an idle minute on a shared machine
    // cannot hide: one probe's CPU (the whole process, the in-process HTTP target answering it
    // included, so an upper bound) times the idle probes of an hour, and the once-a-second traffic
    // sample that feeds the health (it also feeds the speed figures, counted here in full).
    constexpr int kProbes = 50;
    double probeCpuMs = 0;
    {
        const QNetworkProxy proxy = core.localProxy();
        const QUrl probeUrl(QStringLiteral("http://localhost:%1/").arg(httpPort));
        const double before = ownCpuMs();
        for (int i = 0; i < kProbes; ++i)
            awaitTask(headRequest(probeUrl, proxy, std::chrono::milliseconds(3000)));
        probeCpuMs = (ownCpuMs() - before) / kProbes;
    }
    constexpr int kSamples = 1000;
    double sampleCpuMs = 0;
    {
        const QJsonObject config =
            QJsonDocument::fromJson(core.convert(server.link()).toUtf8()).object();
        const LocalPorts ports = LinkConverter::portsOf(config);
        SocketTraffic traffic({quint16(ports.socks), quint16(ports.http)});
        traffic.watchServer({QHostAddress(QHostAddress::LocalHost)},
                            ServerEndpoint::of(config).port);
        const double before = threadCpuMs();
        for (int i = 0; i < kSamples; ++i)
            traffic.sample();
        sampleCpuMs = (threadCpuMs() - before) / kSamples;
    }
    // What the checks add to each sample: the monitor's bookkeeping, fed an idle tunnel's figures.
    constexpr int kFeeds = 100000;
    double feedCpuMs = 0;
    {
        HealthMonitor monitor;
        const double before = threadCpuMs();
        for (int i = 0; i < kFeeds; ++i)
            monitor.traffic(1000, 2000);
        feedCpuMs = (threadCpuMs() - before) / kFeeds;
    }
    const double probesPerHour = 3600000.0 / defaultIdleMs;
    keeper.end();
    const double withoutChecks = cpuPerHourS(60000);

    // Server switches while connected, back and forth between two servers. In this mode the new
    // core listens on new ports (the proxy setting follows), so one application asks the old
    // core's port and one the new core's, each every 10 ms: the gap runs from the last request
    // the old core carried to the first the new one carried.
    CoreServer other;
    if (!other.start(CoreServer::Protocol::Vless)) {
        std::fprintf(stderr, "%s\n", qPrintable(other.error()));
        return 1;
    }
    const QUrl small(QStringLiteral("http://localhost:%1/__down?bytes=100").arg(httpPort));
    QList<double> gaps;
    for (int round = 0; round < rounds; ++round) {
        const QString config = core.convert(round % 2 == 0 ? other.link() : server.link());
        const LocalPorts ports =
            LinkConverter::portsOf(QJsonDocument::fromJson(config.toUtf8()).object());
        TunnelAsker before(quint16(core.localProxy().port()), small, 100, 10);
        TunnelAsker after(quint16(ports.socks), small, 100, 10);
        const qint64 offset = before.now() - after.now(); // the two clocks, on one
        before.start();
        after.start();
        if (!waitUntil([&] { return before.carried() >= 5; }, 10000)) {
            std::fprintf(stderr, "switch %d: the old core did not carry\n", round);
            return 1;
        }
        try {
            awaitTask(core.replace(CoreStartRequest{config, {}, "bench", "Disconnect", {}, false}));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "switch %d: %s\n", round, e.what());
            return 1;
        }
        if (!waitUntil([&] { return connected && after.carried() >= 5; }, 15000)) {
            std::fprintf(stderr, "switch %d: the new core did not carry\n", round);
            return 1;
        }
        before.stop();
        after.stop();
        gaps.append((after.firstAnsweredAsk() + offset - before.lastAnsweredAsk()) / 1000.0);
    }
    awaitTask(core.stop());

    std::printf(
        "# VLESS over plain TCP on loopback, system-proxy mode, an application asking 1 KB\n"
        "# five times a second; medians of %d rounds. Server back: measured from its start\n"
        "# while recovery runs, so it includes the backoff pause recovery is in. Restart at\n"
        "# once: what a network change or a resume does, the watchers' own delay aside\n"
        "# (network: 0.5 s of quiet). Idle: the bytes one probe moves through the tunnel\n"
        "# (the application side both ways plus what the server sent), times the default\n"
        "# one probe a minute. CPU: the client's whole CPU time idle over two minutes with\n"
        "# the health checks, then one without them (the once-a-second traffic sample runs\n"
        "# in all), scaled to an hour; the second minute against the last is the checks'\n"
        "# cost, within the noise of an idle process on a shared machine.\n",
        rounds);
    print("health_silent_to_no_signal_s", median(toNoSignal));
    print("health_server_back_to_first_answer_s", median(serverBack));
    print("health_restart_at_once_to_first_answer_s", median(restartAtOnce));
    print("health_idle_bytes_per_probe", bytesPerProbe, "%.0f");
    print("health_idle_bytes_per_hour", bytesPerProbe * 3600000.0 / defaultIdleMs, "%.0f");
    print("health_idle_client_cpu_s_per_hour_first_window", withChecksFirst);
    print("health_idle_client_cpu_s_per_hour", withChecks);
    print("health_idle_client_cpu_s_per_hour_without_health_checks", withoutChecks);
    print("health_idle_checks_cpu_s_per_hour", withChecks - withoutChecks);
    std::printf(
        "# Piece by piece: one probe's CPU (whole process, target included) times the %.0f\n"
        "# idle probes an hour, plus the monitor's bookkeeping of 3600 samples: the checks' own\n"
        "# cost. The once-a-second traffic sample they read was there before them for the speed\n"
        "# figures (thread CPU of %d in a row; mostly the kernel walking its socket table),\n"
        "# shown for comparison.\n",
        probesPerHour, kSamples);
    print("health_probe_cpu_ms", probeCpuMs, "%.3f");
    print("health_idle_probes_cpu_s_per_hour", probeCpuMs * probesPerHour / 1000.0, "%.3f");
    print("health_monitor_feeds_cpu_s_per_hour", feedCpuMs * 3600.0 / 1000.0, "%.4f");
    print("health_idle_checks_cpu_s_per_hour_piecewise",
          (probeCpuMs * probesPerHour + feedCpuMs * 3600.0) / 1000.0, "%.3f");
    print("health_traffic_sample_cpu_ms", sampleCpuMs, "%.4f");
    print("health_traffic_sample_cpu_s_per_hour", sampleCpuMs * 3600.0 / 1000.0, "%.3f");
    print("health_server_switch_gap_s", median(gaps), "%.3f");
    return 0;
}
