// bench_speed [MB/s …]: the speed-test engine's download and upload rates against a loopback peer
// paced at known rates, divided by the true rate and by what curl measures on the same peer in the
// same run; then the same through the VPN tunnel while connected to qarn-service's core (its
// VLESS demo server), when QARN_SERVICE names the qarn-service binary. Each figure is the median
// of three rounds in which the engine and curl take turns. Prints `name: value` lines.
#include "figures.h"
#include "services/speed_test.h"
#include "support/await_task.h"
#include "support/service_process.h"
#include "support/speed_server.h"

#include "platform/vpncore/driver/process_core.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace
{

constexpr int kRounds = 3;

// curl transfers that measured nothing: the figures against curl do not stand, and the run fails.
int unmeasured = 0;

// curl's own figure (bytes per second) for one transfer; 0, counted and told, when curl failed.
double curlRate(const QStringList &args, const char *variable)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("-o"),
                           QStringLiteral("/dev/null"), QStringLiteral("-w"),
                           QStringLiteral("%{%1}").arg(QLatin1String(variable))} +
                   args);
    const bool finished = curl.waitForFinished(60000);
    const double rate = curl.readAllStandardOutput().trimmed().toDouble();
    if (!finished || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0 ||
        rate <= 0) {
        ++unmeasured;
        std::fprintf(stderr, "curl measured nothing (%s): %s\n",
                     qPrintable(curl.errorString()),
                     curl.readAllStandardError().trimmed().constData());
        return 0;
    }
    return rate;
}

// The run's exit code; says so when curl could not measure.
int verdict()
{
    if (unmeasured == 0)
        return 0;
    std::printf("curl_transfers_not_measured: %d (the figures against curl are void)\n",
                unmeasured);
    return 1;
}

// One path to the paced peer: directly, or through a local SOCKS5 proxy (the tunnel).
struct Path {
    QString prefix; // of the figures' names
    QString host;   // how the peer is addressed
    quint16 socks;  // 0: direct
    QNetworkProxy proxy;
};

void measure(const Path &path, double mbPerSecond)
{
    const double rate = mbPerSecond * 1e6;
    const QString tag = path.prefix + QStringLiteral("%1MBps").arg(mbPerSecond);
    SpeedServer server;
    server.setDownloadRate(rate);
    server.setUploadRate(rate);
    const QString base = QStringLiteral("http://%1:%2").arg(path.host).arg(server.url().port());
    QStringList proxyArgs;
    if (path.socks)
        proxyArgs = {QStringLiteral("--socks5-hostname"),
                     QStringLiteral("127.0.0.1:%1").arg(path.socks)};

    // curl moves about as much as the engine does: 8 s of download and 6 s of upload, capped by
    // the engine's byte limits.
    const qint64 downBytes = qMin<qint64>(qint64(rate * 8), SpeedTest::kDownloadLimitBytes);
    QTemporaryFile payload;
    payload.open();
    const qint64 upBytes = qMin<qint64>(qint64(rate * 6), SpeedTest::kUploadLimitBytes);
    payload.write(QByteArray(upBytes, '\0'));
    payload.flush();

    QList<double> down, up, curlDown, curlUp, downVsCurl, upVsCurl, peerPace, turnarounds;
    QList<double> upCold, upColdVsCurl; // the upload with its connection opened on the clock
    for (int round = 0; round < kRounds; ++round) {
        const QNetworkProxy proxy = path.proxy;
        SpeedTest engine(QUrl(base), [proxy] { return proxy; });
        down.append(awaitTask(engine.download({})));
        const qsizetype first = server.arrivals(SpeedServer::Upload).size();
        up.append(awaitTask(engine.upload({})));
        // Where the engine's upload time went, from the peer's side: reading the bodies at the
        // set pace, and the turnarounds between a body's end and the next request.
        const QList<double> arrived = server.arrivals(SpeedServer::Upload).mid(first);
        const QList<double> received = server.uploadsReceived().mid(first);
        double bodyMs = 0;
        for (qsizetype i = 0; i < arrived.size() && i < received.size(); ++i) {
            bodyMs += received[i] - arrived[i];
            if (i + 1 < arrived.size())
                turnarounds.append(arrived[i + 1] - received[i]);
        }
        if (bodyMs > 0)
            peerPace.append(arrived.size() * double(SpeedTest::kUploadBytes) / (bodyMs / 1000));
        curlDown.append(curlRate(
            proxyArgs + QStringList{base + QStringLiteral("/__down?bytes=%1").arg(downBytes)},
            "speed_download"));
        curlUp.append(curlRate(
            proxyArgs + QStringList{QStringLiteral("--data-binary"),
                                    QLatin1Char('@') + payload.fileName(), QStringLiteral("-H"),
                                    QStringLiteral("content-type: application/octet-stream"),
                                    QStringLiteral("-H"), QStringLiteral("Expect:"),
                                    base + QStringLiteral("/__up")},
            "speed_upload"));
        SpeedTest cold(QUrl(base), [proxy] { return proxy; });
        cold.setUploadConnectsFirst(false);
        upCold.append(awaitTask(cold.upload({})));
        downVsCurl.append(curlDown.last() > 0 ? down.last() / curlDown.last() : 0);
        upVsCurl.append(curlUp.last() > 0 ? up.last() / curlUp.last() : 0);
        upColdVsCurl.append(curlUp.last() > 0 ? upCold.last() / curlUp.last() : 0);
    }
    print(tag + QStringLiteral("_download_vs_true"), median(down) / rate);
    print(tag + QStringLiteral("_download_vs_curl"), median(downVsCurl));
    print(tag + QStringLiteral("_upload_vs_true"), median(up) / rate);
    print(tag + QStringLiteral("_upload_vs_curl"), median(upVsCurl));
    print(tag + QStringLiteral("_upload_cold_vs_true"), median(upCold) / rate);
    print(tag + QStringLiteral("_upload_cold_vs_curl"), median(upColdVsCurl));
    print(tag + QStringLiteral("_curl_download_vs_true"), median(curlDown) / rate);
    print(tag + QStringLiteral("_curl_upload_vs_true"), median(curlUp) / rate);
    print(tag + QStringLiteral("_upload_peer_pace_vs_true"), median(peerPace) / rate);
    print(tag + QStringLiteral("_upload_turnaround_ms"), median(turnarounds));
}

// The first share link of qarn-service's demo server 1 (VLESS), for the demo account.
QString demoLink(ServiceProcess &service)
{
    const QString token =
        service
            .post(QStringLiteral("/auth/login"), {{"email", service.demoEmail()},
                                                  {"password", service.demoPassword()},
                                                  {"device_id", "bench-speed"}})
            .json()
            .value(QStringLiteral("access_token"))
            .toString();
    const QJsonArray servers =
        service.get(QStringLiteral("/me"), token).json().value(QStringLiteral("servers")).toArray();
    for (const QJsonValue &server : servers) {
        if (server.toObject().value(QStringLiteral("server_id")).toInt() == 1)
            return server.toObject().value(QStringLiteral("links")).toArray().first().toString();
    }
    return {};
}

bool connectTunnel(ProcessCore &core, const QString &link)
{
    bool connected = false;
    QEventLoop loop;
    QObject::connect(&core, &CoreBackend::status, &loop, [&](const CoreStatus &status) {
        if (status.state == u"CONNECTED") {
            connected = true;
            loop.quit();
        }
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    awaitTask(
        core.start(CoreStartRequest{core.convert(link), {}, "bench", "Disconnect", {}, false}));
    if (!connected)
        loop.exec();
    return connected;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QList<double> rates;
    for (const QString &arg : app.arguments().mid(1))
        rates.append(arg.toDouble());
    if (rates.isEmpty())
        rates = {2, 10, 40};

    for (const double rate : rates)
        measure(Path{QStringLiteral("speed_"), QStringLiteral("127.0.0.1"), 0,
                     QNetworkProxy(QNetworkProxy::NoProxy)},
                rate);

    const QString serviceBinary = qEnvironmentVariable("QARN_SERVICE");
    if (!QFileInfo(serviceBinary).isExecutable()) {
        std::fprintf(stderr, "QARN_SERVICE is not set to qarn-service: no tunnel figures\n");
        return verdict();
    }
    ServiceProcess service(serviceBinary);
    if (!service.start({}, true) ||
        service.waitForOutput(QStringLiteral("core running \\(v2ray pid (\\d+)")).isEmpty()) {
        std::fprintf(stderr, "qarn-service with its core did not start:\n%s\n",
                     qPrintable(service.output()));
        return 1;
    }
    const QString link = demoLink(service);
    ProcessCore core;
    core.setSystemProxy(nullptr); // never touch the desktop's settings from a benchmark
    awaitTask(core.initialize());
    if (link.isEmpty() || !connectTunnel(core, link)) {
        std::fprintf(stderr, "no tunnel to qarn-service's core (link \"%s\")\n",
                     qPrintable(link.left(12)));
        return 1;
    }
    // A name, not an address: the client sends private addresses direct, not through the tunnel.
    const QNetworkProxy tunnel = core.localProxy();
    for (const double rate : rates)
        measure(Path{QStringLiteral("speed_tunnel_"), QStringLiteral("localhost"), tunnel.port(),
                     tunnel},
                rate);
    awaitTask(core.stop());
    return verdict();
}
