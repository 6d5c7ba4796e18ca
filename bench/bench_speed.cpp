// bench_speed [MB/s …]: the speed-test engine's download and upload rates against a loopback peer
// paced at known rates, divided by the true rate and by what curl measures on the same peer in the
// same run. Prints `name: value` lines.
#include "services/speed_test.h"
#include "support/await_task.h"
#include "support/speed_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryFile>

#include <cstdio>

namespace
{

// curl's own figure (bytes per second) for one transfer; 0 when curl failed.
double curlRate(const QStringList &args, const char *variable)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                           QStringLiteral("-w"),
                           QStringLiteral("%{%1}").arg(QLatin1String(variable))} +
                   args);
    if (!curl.waitForFinished(60000) || curl.exitCode() != 0)
        return 0;
    return curl.readAllStandardOutput().trimmed().toDouble();
}

void print(const QString &name, double value)
{
    std::printf("%s: %.3f\n", qPrintable(name), value);
    std::fflush(stdout);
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

    for (const double mbPerSecond : rates) {
        const double rate = mbPerSecond * 1e6;
        const QString tag = QStringLiteral("speed_%1MBps").arg(mbPerSecond);
        SpeedServer server;
        server.setDownloadRate(rate);
        server.setUploadRate(rate);
        const QString base = server.url().toString();

        SpeedTest engine(server.url());
        const double down = awaitTask(engine.download({}));
        const double up = awaitTask(engine.upload({}));

        // curl moves about as much as the engine does: 8 s of download and 6 s of upload, capped
        // by the engine's byte limits.
        const qint64 downBytes = qMin<qint64>(qint64(rate * 8), SpeedTest::kDownloadLimitBytes);
        const double curlDown =
            curlRate({base + QStringLiteral("/__down?bytes=%1").arg(downBytes)}, "speed_download");
        QTemporaryFile payload;
        payload.open();
        const qint64 upBytes = qMin<qint64>(qint64(rate * 6), SpeedTest::kUploadLimitBytes);
        payload.write(QByteArray(upBytes, '\0'));
        payload.flush();
        const double curlUp = curlRate(
            {QStringLiteral("--data-binary"), QLatin1Char('@') + payload.fileName(),
             QStringLiteral("-H"), QStringLiteral("content-type: application/octet-stream"),
             QStringLiteral("-H"), QStringLiteral("Expect:"), base + QStringLiteral("/__up")},
            "speed_upload");

        print(tag + QStringLiteral("_download_vs_true"), down / rate);
        print(tag + QStringLiteral("_download_vs_curl"), curlDown > 0 ? down / curlDown : 0);
        print(tag + QStringLiteral("_upload_vs_true"), up / rate);
        print(tag + QStringLiteral("_upload_vs_curl"), curlUp > 0 ? up / curlUp : 0);
        print(tag + QStringLiteral("_curl_download_vs_true"), curlDown / rate);
        print(tag + QStringLiteral("_curl_upload_vs_true"), curlUp / rate);
    }
    return 0;
}
