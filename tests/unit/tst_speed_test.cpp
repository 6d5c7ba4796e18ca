/*
 * Checks the speed-test engine in two ways. Its pure helpers (median, jitter, Mbps text, the
 * download meter's windowed rate and the upload payload layout) are fed fixed inputs. Its ping,
 * download and upload steps run against a local SpeedServer, whose request counts, byte counts,
 * pacing and injected failures show how each phase starts, limits itself and stops. run() drives a
 * step that must succeed, and failure() drives one that must throw.
 */
#include "services/speed_test.h"
#include "support/await_task.h"
#include "support/closed_port.h"
#include "support/speed_server.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <QCoroTask>

namespace
{

using Chunks = QList<QPair<double, qint64>>; // (ms since the phase began, bytes)

// One progress callback as seen by downloadTimeLimitAndWarmUp: when it arrived and the rate it
// carried.
struct Report {
    double atMs; // on the test's clock, which starts before the engine's
    double rate;
};

// Runs the event loop until the task finishes and returns its value; an exception thrown by the
// step escapes into the test and fails it.
template <typename T> T run(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(std::move(task));
}

// Runs a step that must fail and returns how.
template <typename T> std::optional<SpeedTestError> failure(QCoro::Task<T> &&task)
{
    // Only SpeedTestError is caught, so any other exception still escapes. A step that completes
    // normally yields nullopt, which the callers' QVERIFY(error) turns into a failure.
    try {
        awaitTask(std::move(task));
    } catch (const SpeedTestError &e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

class TestSpeedTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void median_data()
    {
        QTest::addColumn<QList<double>>("samples");
        QTest::addColumn<double>("expected");
        // Sorted, the samples are 1..10, and the expected 6 is the element at index n / 2 = 5. An
        // even count therefore takes the upper middle value instead of averaging 5 and 6, as the
        // two-sample row {10, 30} → 30 also shows.
        QTest::newRow("ten: sixth smallest, not the mean of the middle two")
            << QList<double>{9, 1, 8, 2, 7, 3, 6, 4, 5, 10} << 6.0;
        QTest::newRow("one") << QList<double>{42.5} << 42.5;
        QTest::newRow("two: the upper") << QList<double>{30, 10} << 30.0;
        QTest::newRow("odd count: the middle") << QList<double>{5, 1, 3} << 3.0;
    }
    void median()
    {
        QFETCH(QList<double>, samples);
        QFETCH(double, expected);
        QCOMPARE(SpeedTest::median(samples), expected);
    }

    void jitter_data()
    {
        QTest::addColumn<QList<double>>("samples");
        QTest::addColumn<double>("expected");
        QTest::newRow("one sample") << QList<double>{12} << 0.0;
        // The consecutive differences in the given order are |20 − 10| = 10 and |15 − 20| = 5,
        // mean 7.5; sorted first, they would be 5 and 5, mean 5.
        QTest::newRow("measurement order, not sorted") << QList<double>{10, 20, 15} << 7.5;
        QTest::newRow("steady") << QList<double>{4, 4, 4, 4} << 0.0;
        QTest::newRow("alternating") << QList<double>{1, 3, 1, 3, 1} << 2.0;
    }
    void jitter()
    {
        QFETCH(QList<double>, samples);
        QFETCH(double, expected);
        QCOMPARE(SpeedTest::jitter(samples), expected);
    }

    void formatMbps_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.0 Mbps";
        // Bytes per second × 8 ÷ 1e6, with one decimal: 1.25e6 × 8 = 10e6 gives 10.0.
        QTest::newRow("1.25 MB/s") << 1.25e6 << "10.0 Mbps";
        // 12,495,000 × 8 = 99.96e6, which rounds up to 100.0 rather than truncating to 99.9; 6,000
        // × 8 = 48,000 gives 0.048, which rounds to 0.0.
        QTest::newRow("rounds to one decimal") << 12'495'000.0 << "100.0 Mbps";
        QTest::newRow("small") << 6'000.0 << "0.0 Mbps";
    }
    void formatMbps()
    {
        QFETCH(double, rate);
        QFETCH(QString, text);
        QCOMPARE(fmtMbps(rate), text);
    }

    void downloadMeter_data()
    {
        QTest::addColumn<Chunks>("chunks");
        QTest::addColumn<double>("endMs");
        QTest::addColumn<double>("expected");
        QTest::addColumn<QList<double>>("progress");
        // The first 1000 ms are warm-up: the 500 ms chunk is dropped and the 1000 ms chunk opens
        // the window. At 1100 ms the window is only 0.1 s, so nothing is reported; at 1300 ms,
        // 2,000,000 bytes over 0.3 s give both the single report and the result at 1350 ms.
        QTest::newRow("the chunk that opens the window is not counted")
            << Chunks{{500, 1'000'000}, {1000, 1'000'000}, {1100, 1'000'000}, {1300, 1'000'000}}
            << 1350.0 << 2'000'000 / 0.3 << QList<double>{2'000'000 / 0.3};
        // 500,000 bytes over 0.5 s and 1,000,000 bytes over 1.0 s both give 1e6, and the idle 500
        // ms before endMs is not counted.
        QTest::newRow("the window closes at the last chunk")
            << Chunks{{1000, 1}, {1500, 500'000}, {2000, 500'000}} << 2500.0 << 1'000'000.0
            << QList<double>{1'000'000, 1'000'000};
        // At 1200 ms the window is exactly 0.2 s, so there is no report, yet the result still uses
        // it: 100 bytes ÷ 0.2 s = 500.
        QTest::newRow("no progress until the window is longer than 0.2 s")
            << Chunks{{1000, 1}, {1200, 100}} << 1250.0 << 500.0 << QList<double>{};
        // No chunk reached 1000 ms, so the result is all 2000 bytes over the whole 0.5 s, which is
        // 4000.
        QTest::newRow("ended within the warm-up: everything over the whole time")
            << Chunks{{100, 1000}, {400, 1000}} << 500.0 << 4000.0 << QList<double>{};
        // No chunk follows the opening one, so the result falls back to all 2,000,000 bytes over
        // 1.0 s.
        QTest::newRow("only the opening chunk after the warm-up")
            << Chunks{{900, 1'000'000}, {1000, 1'000'000}} << 1000.0 << 2'000'000.0
            << QList<double>{};
    }
    void downloadMeter()
    {
        QFETCH(Chunks, chunks);
        QFETCH(double, endMs);
        QFETCH(double, expected);
        QFETCH(QList<double>, progress);
        DownloadMeter meter;
        QList<double> reported;
        for (const auto &[atMs, bytes] : chunks) {
            if (const auto rate = meter.add(atMs, bytes))
                reported.append(*rate);
        }
        QCOMPARE(meter.result(endMs), expected);
        QCOMPARE(reported, progress);
    }

    void uploadPayloadShape()
    {
        const QByteArray payload = SpeedTest::uploadPayload();
        QCOMPARE(payload.size(), 2 * 1024 * 1024);
        int markers = 0;
        // Only offsets that are multiples of 4096 may be non-zero; any other non-zero byte fails
        // at once and names its offset.
        for (qsizetype i = 0; i < payload.size(); ++i) {
            if (i % 4096 == 0)
                markers += payload[i] != 0;
            else if (payload[i] != 0)
                QFAIL(qPrintable(QStringLiteral("non-zero byte at %1").arg(i)));
        }
        QVERIFY(markers > 0); // 512 random bytes are not all zero
    }

    void pingWarmsUpThenTimesTenProbes()
    {
        SpeedServer server;
        SpeedTest engine(server.url());
        const PingResult result = run(engine.ping());
        // One warm-up, which yields no sample (see the cancelled case below), plus ten timed
        // probes.
        QCOMPARE(server.requests(SpeedServer::Probe), 11);
        QVERIFY(result.median > 0);
        QVERIFY(result.jitter >= 0);
    }

    void pingCancelledBeforeFirstProbeHasNoSamples()
    {
        SpeedServer server;
        SpeedTest engine(server.url());
        // Cancelling first still lets the warm-up go out, but no timed probe follows, so there is
        // nothing to take a median of.
        engine.cancel();
        const auto error = failure(engine.ping());
        QVERIFY(error);
        QCOMPARE(error->kind(), SpeedTestError::NoSamples);
        QCOMPARE(QString::fromStdString(error->what()), QStringLiteral("no samples"));
        QCOMPARE(server.requests(SpeedServer::Probe), 1); // the warm-up is not guarded
    }

    void failedProbeEndsPing()
    {
        SpeedServer server;
        // Read with uploadFailureIsPassedOn, where failFrom(Upload, 1) still lets one upload
        // report, this answers three probes. The fourth probe fails, and Qt's single resend brings
        // the count to five at most.
        server.failFrom(SpeedServer::Probe, 3);
        SpeedTest engine(server.url());
        const auto error = failure(engine.ping());
        QVERIFY(error);
        QCOMPARE(error->kind(), SpeedTestError::Network);
        // Qt resends a GET once when a kept-alive connection drops; no probe follows after that.
        QVERIFY(server.requests(SpeedServer::Probe) <= 5);
    }

    void unreachableServiceFails()
    {
        const ClosedPort deadPort;
        QVERIFY(deadPort.port());
        SpeedTest engine(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(deadPort.port())));
        QVERIFY(failure(engine.ping()));
        QVERIFY(failure(engine.download({})));
        QVERIFY(failure(engine.upload({})));
    }

    void requestsGoThroughTheGivenProxy()
    {
        // The base points nowhere; the proxy (our server acting as an HTTP proxy) gets everything.
        SpeedServer proxy;
        int asked = 0;
        // Port 9 is only the base; the proxy comes from the factory. Counting its calls shows the
        // engine asks once for all eleven requests.
        SpeedTest engine(QUrl(QStringLiteral("http://127.0.0.1:9")), [&] {
            ++asked;
            return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                 proxy.url().port());
        });
        run(engine.ping());
        QCOMPARE(proxy.requests(SpeedServer::Probe), 11);
        QCOMPARE(asked, 1);
    }

    void downloadStopsAtTheByteLimitAcrossRequests()
    {
        // Short bodies make the engine ask again; the request that crosses 40 MiB is the last.
        SpeedServer server;
        // Each response is capped at 5,000,000 bytes. 40 MiB is 41,943,040 bytes, so eight
        // requests (40,000,000 bytes) fall short and the ninth crosses the limit.
        server.setDownloadBodyCap(5'000'000);
        SpeedTest engine(server.url());
        const double rate = run(engine.download({}));
        QVERIFY(rate > 0);
        QCOMPARE(server.requests(SpeedServer::Download), 9); // 8 × 5 MB < 40 MiB ≤ 9 × 5 MB
    }

    void downloadCutsTheStreamAtTheByteLimit()
    {
        // Paced so the 50 MB stream is still well short of its end when 40 MiB have arrived
        // (after 2.6 s, a third of the time limit: a busy machine reads slower).
        SpeedServer server;
        // At 16,000,000 bytes per second the engine stops reading in the middle of a single
        // response, so one request is enough and the server sees it cut short.
        server.setDownloadRate(16'000'000);
        SpeedTest engine(server.url());
        QVERIFY(run(engine.download({})) > 0);
        QCOMPARE(server.requests(SpeedServer::Download), 1);
        QVERIFY(server.bodyBytesSent() >= SpeedTest::kDownloadLimitBytes);
        // QTRY_COMPARE keeps the event loop running until the server notices the closed
        // connection, which may happen after download() has returned.
        QTRY_COMPARE(server.downloadsCutShort(), 1);
    }

    void downloadTimeLimitAndWarmUp()
    {
        SpeedServer server;
        server.setDownloadRate(2'000'000); // 16 MB in 8 s: the time limit ends it
        SpeedTest engine(server.url());
        QList<Report> reports;
        QElapsedTimer clock;
        clock.start();
        const double rate = run(engine.download([&](double r) {
            reports.append({clock.nsecsElapsed() / 1e6, r});
        }));
        const double tookMs = clock.nsecsElapsed() / 1e6;

        QVERIFY2(tookMs >= 8000, qPrintable(QString::number(tookMs)));
        QCOMPARE(server.requests(SpeedServer::Download), 1);
        QVERIFY(server.bodyBytesSent() < SpeedTest::kDownloadLimitBytes);
        QVERIFY(rate > 0);
        QVERIFY(!reports.isEmpty());
        // Nothing during the warm-up second, nor before the window exceeds 0.2 s.
        QVERIFY2(reports.first().atMs > 1200, qPrintable(QString::number(reports.first().atMs)));
        for (const Report &report : reports)
            QVERIFY(report.rate > 0);
    }

    void downloadCancelledInItsFirstSecondCountsEverything()
    {
        SpeedServer server;
        server.setDownloadRate(1'000'000);
        SpeedTest engine(server.url());
        int reports = 0;
        // Cancel fires at 100 ms, inside the warm-up, as in the meter row that ended within it.
        // The result is all bytes over the elapsed time, and no progress is reported.
        QTimer::singleShot(100, [&] { engine.cancel(); });
        const double rate = run(engine.download([&](double) { ++reports; }));
        QVERIFY(rate > 0); // total ÷ elapsed, not 0
        QCOMPARE(reports, 0);
        QTRY_COMPARE(server.downloadsCutShort(), 1);
    }

    void downloadFailureIsPassedOn()
    {
        SpeedServer server;
        // The connection drops after 1,000,000 body bytes; the engine must raise a Network error
        // instead of reporting a rate from what did arrive.
        server.setDownloadDropAfter(1'000'000);
        SpeedTest engine(server.url());
        const auto error = failure(engine.download({}));
        QVERIFY(error);
        QCOMPARE(error->kind(), SpeedTestError::Network);
    }

    void cancelledBeforeTransferSendsNothing()
    {
        SpeedServer server;
        SpeedTest engine(server.url());
        // Both transfers return 0.0 without sending any request, unlike ping, whose warm-up still
        // goes out.
        engine.cancel();
        QCOMPARE(run(engine.download({})), 0.0);
        QCOMPARE(run(engine.upload({})), 0.0);
        QCOMPARE(server.requests(SpeedServer::Download), 0);
        QCOMPARE(server.requests(SpeedServer::Upload), 0);
    }

    void uploadStopsAfterEightRequestsOnAFastLine()
    {
        SpeedServer server;
        SpeedTest engine(server.url());
        QList<double> reports;
        const double rate = run(engine.upload([&](double r) { reports.append(r); }));
        QVERIFY(rate > 0);
        // On a local server the byte limit stops the phase. Eight requests of kUploadBytes make
        // exactly kUploadLimitBytes, with one progress report per request.
        QCOMPARE(server.requests(SpeedServer::Upload), 8);
        QCOMPARE(server.bodyBytesReceived(), SpeedTest::kUploadLimitBytes);
        QCOMPARE(reports.size(), 8);
    }

    void uploadStartsNoRequestAfterSixSeconds()
    {
        SpeedServer server;
        server.setUploadRate(1'000'000); // about 2.1 s a request
        SpeedTest engine(server.url());
        QElapsedTimer clock; // started before the engine's own
        clock.start();
        QList<double> reports;
        QVERIFY(run(engine.upload([&](double) { reports.append(clock.elapsed()); })) > 0);
        // 16 MiB would take 16 s here, so time ended the phase: the request after the last report
        // was not started because six whole seconds had passed.
        const int requests = server.requests(SpeedServer::Upload);
        // At about 2.1 s per request, reports come near 2.1, 4.2 and 6.3 s. The last one is at or
        // after 6 s, so no fourth request starts, and fewer than eight shows that time ended the
        // phase.
        QVERIFY(requests >= 1 && requests < 8);
        QCOMPARE(reports.size(), requests);
        QVERIFY2(reports.last() >= 6000, qPrintable(QString::number(reports.last())));
        QCOMPARE(server.bodyBytesReceived(), requests * SpeedTest::kUploadBytes);
    }

    void uploadFailureIsPassedOn()
    {
        SpeedServer server;
        // The first upload succeeds and reports once; the next fails, and that failure reaches the
        // caller in place of a rate.
        server.failFrom(SpeedServer::Upload, 1);
        SpeedTest engine(server.url());
        int reports = 0;
        const auto error = failure(engine.upload([&](double) { ++reports; }));
        QVERIFY(error);
        QCOMPARE(reports, 1);
    }
};

QTEST_GUILESS_MAIN(TestSpeedTest)
#include "tst_speed_test.moc"
