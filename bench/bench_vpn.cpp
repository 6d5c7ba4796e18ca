// VPN driver figures on loopback, against a real v2ray server:
//   connect latency (start call to CONNECTED, median of 5);
//   one 200 MB download through the configuration our driver runs, divided by the same core
//   with a minimal hand-written configuration, and by the direct download;
//   CPU time spent on stats polling per minute while connected.
// Prints "name: value" lines.
#include "support/await_task.h"
#include "support/core_server.h"
#include "support/speed_server.h"

#include "platform/vpncore/link_converter.h"
#include "platform/vpncore/process_core.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace
{

void print(const char *name, double value, const char *format = "%.3f")
{
    std::printf("%s: ", name);
    std::printf(format, value);
    std::printf("\n");
    std::fflush(stdout);
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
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

double cpuMs(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 size = 200ll * 1024 * 1024;
    const int statsSeconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 20;

    SpeedServer http;
    const quint16 httpPort = quint16(http.url().port());
    CoreServer server;
    if (!server.start(CoreServer::Protocol::Vless)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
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
            CoreStartRequest{core.convert(server.link()), {}, "bench", "Disconnect", {}, false}));
        if (waitFor(events, core, "CONNECTED", 15000) != u"CONNECTED") {
            std::fprintf(stderr, "no CONNECTED\n");
            return 1;
        }
        latencies.append(clock.nsecsElapsed() / 1e6);
        awaitTask(core.stop());
    }
    print("vpn_connect_latency_ms", median(latencies), "%.1f");

    // The minimal configuration: one SOCKS inbound, the same outbound, nothing else.
    const LinkConversion ours = LinkConverter::convert(server.link());
    const int minimalPort = LocalPorts::pickFree().socks;
    QJsonObject proxyOutbound = ours.config["outbounds"].toArray().at(0).toObject();
    const QJsonObject minimal{
        {"inbounds", QJsonArray{QJsonObject{{"listen", "127.0.0.1"},
                                            {"port", minimalPort},
                                            {"protocol", "socks"},
                                            {"settings", QJsonObject{{"auth", "noauth"}}}}}},
        {"outbounds", QJsonArray{proxyOutbound}}};
    QProcess minimalCore;
    minimalCore.start(core.core().path, core.core().runArguments());
    minimalCore.waitForStarted();
    minimalCore.write(QJsonDocument(minimal).toJson());
    minimalCore.closeWriteChannel();

    awaitTask(core.start(
        CoreStartRequest{QString::fromUtf8(ours.text), {}, "bench", "Disconnect", {}, false}));
    if (waitFor(events, core, "CONNECTED", 15000) != u"CONNECTED")
        return 1;
    const quint16 oursPort = quint16(LinkConverter::portsOf(ours.config).socks);
    // Interleaved rounds so both sides see the same machine load.
    QList<double> viaOurs, viaMinimal, direct;
    for (int round = 0; round < 3; ++round) {
        viaOurs.append(download(httpPort, size, oursPort));
        viaMinimal.append(download(httpPort, size, quint16(minimalPort)));
        direct.append(download(httpPort, size, 0));
    }
    const double o = median(viaOurs), m = median(viaMinimal), d = median(direct);
    print("vpn_download_ours_MBps", o / 1048576.0, "%.1f");
    print("vpn_download_minimal_MBps", m / 1048576.0, "%.1f");
    print("vpn_download_direct_MBps", d / 1048576.0, "%.1f");
    print("vpn_throughput_ours_over_minimal", m > 0 ? o / m : 0);
    print("vpn_throughput_ours_over_direct", d > 0 ? o / d : 0);
    minimalCore.kill();
    minimalCore.waitForFinished();

    // Stats polling: the query processes are children that end (RUSAGE_CHILDREN; the core
    // itself still runs and is not counted), plus our own share.
    const double childBefore = cpuMs(RUSAGE_CHILDREN), selfBefore = cpuMs(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    idle(statsSeconds * 1000);
    const double spent = (cpuMs(RUSAGE_CHILDREN) - childBefore) + (cpuMs(RUSAGE_SELF) - selfBefore);
    print("vpn_stats_polling_cpu_ms_per_min", spent * 60000.0 / clock.elapsed(), "%.0f");
    awaitTask(core.stop());
    return 0;
}
