// The speed-test engine against qarn-service's own /__down and /__up.
#include "services/speed_test.h"
#include "support/await_task.h"
#include "support/service_process.h"

#include <QtTest>

// Runs the speed-test engine's three phases against a freshly started service.
class TestSpeedService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void measuresAgainstTheService()
    {
#ifndef QARN_BIN_QARN_SERVICE
        // The test is skipped when the build does not provide the service binary.
        QSKIP("qarn-service is not part of this build");
#else
        ServiceProcess service(QStringLiteral(QARN_BIN_QARN_SERVICE));
        QVERIFY2(service.start(), qPrintable(service.output()));
        SpeedTest engine(service.baseUrl());
        const PingResult ping = awaitTask(engine.ping());
        // A positive median ping shows the round trips really happened.
        QVERIFY(ping.median > 0);
        int downReports = 0;
        // Download must report a positive rate; the callback counts progress reports.
        QVERIFY(awaitTask(engine.download([&](double) { ++downReports; })) > 0);
        int upReports = 0;
        QVERIFY(awaitTask(engine.upload([&](double) { ++upReports; })) > 0);
        // Upload must have called its progress callback at least once.
        QVERIFY(upReports >= 1);
#endif
    }
};

QTEST_GUILESS_MAIN(TestSpeedService)
#include "tst_speed_service.moc"
