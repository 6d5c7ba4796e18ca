// The tunnel's health from the traffic the client already samples and from probes asked only
// when in doubt, driven on a clock of the test's own.
#include "platform/health/health_monitor.h"

#include <QSignalSpy>
#include <QtTest>

class TestHealthMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each script is a line of steps: "+N" lets N ms pass, "s:r" feeds the totals sent and
    // received, "ok:N" answers the probe in N ms, "fail" fails it, "G" "U" "N" expect good,
    // unstable or no signal, "?" expects a probe to have been asked since the last check and
    // "-" expects none.
    void followsTheTunnel_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("traffic flows: good, never a probe")
            << "0:0 G +1000 10:50 +1000 20:90 +1000 30:200 +1000 40:300 G -";
        QTest::newRow("a second's loss is no alarm")
            << "0:0 +1000 10:0 - G +1000 20:50 G - +1000 30:60 +1000 40:70 G -";
        QTest::newRow("server silent: probe, unstable, no signal, back")
            << "0:0 +1000 10:0 +1000 20:0 - G +1000 30:0 ? G +1000 40:0 +1000 50:0 fail U "
               "+1000 60:0 ? N +1000 70:0 fail N +1000 80:0 ? +1000 90:5000 G";
        QTest::newRow("a probe answered ends the doubt")
            << "0:0 +1000 10:0 +1000 20:0 +1000 30:0 ? ok:80 G +1000 40:0 +1000 50:0 - G";
        QTest::newRow("idle: one probe a minute")
            << "0:0 +30000 0:0 - +30000 0:0 ? ok:50 G +30000 0:0 - +30000 0:0 ? ok:50 G";
        QTest::newRow("idle probe fails: no signal some five seconds after it")
            << "0:0 +60000 0:0 ? fail U +1000 0:0 ? fail U +1000 0:0 ? fail +1000 0:0 ? "
               "+1000 0:0 U fail U +1000 0:0 N";
        QTest::newRow("slow answers: unstable for a while")
            << "0:0 +1000 10:0 +1000 20:0 +1000 30:0 ? ok:2500 U +1000 40:900 U +9000 50:950 G";
        QTest::newRow("what moved before the first sample says nothing")
            << "5000:0 +1000 5000:100 G +3000 5000:100 -";
    }

    void followsTheTunnel()
    {
        QFETCH(QString, script);
        qint64 now = 0;
        HealthMonitor monitor;
        monitor.setClock([&now] { return now; });
        monitor.restart();
        QSignalSpy asked(&monitor, &HealthMonitor::probeWanted);
        int seen = 0;
        const QMap<QString, Health> expect{
            {"G", Health::Good}, {"U", Health::Unstable}, {"N", Health::NoSignal}};
        for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
            const QString at = QStringLiteral("at %1 ms, step %2").arg(now).arg(step);
            if (step.startsWith(u'+')) {
                now += step.mid(1).toLongLong();
            } else if (expect.contains(step)) {
                QVERIFY2(monitor.health() == expect.value(step), qPrintable(at));
            } else if (step == u"?") {
                QVERIFY2(asked.size() > seen, qPrintable(at));
                seen = int(asked.size());
            } else if (step == u"-") {
                QVERIFY2(asked.size() == seen, qPrintable(at));
            } else if (step == u"fail") {
                QVERIFY2(monitor.probing(), qPrintable(at));
                monitor.probeFailed();
            } else if (step.startsWith(u"ok:")) {
                QVERIFY2(monitor.probing(), qPrintable(at));
                monitor.probeAnswered(step.mid(3).toLongLong());
            } else {
                const QStringList totals = step.split(u':');
                QCOMPARE(totals.size(), 2);
                monitor.traffic(totals.at(0).toLongLong(), totals.at(1).toLongLong());
            }
        }
    }

    // Each change is told once; a new core starts good, with nothing pending.
    void changesAreToldOnceAndRestartForgets()
    {
        qint64 now = 0;
        HealthMonitor monitor;
        monitor.setClock([&now] { return now; });
        QSignalSpy changes(&monitor, &HealthMonitor::healthChanged);
        monitor.traffic(0, 0);
        for (int i = 1; i <= 12; ++i) {
            now += 1000;
            monitor.traffic(i * 10, 0);
            if (monitor.probing())
                monitor.probeFailed();
        }
        QCOMPARE(monitor.health(), Health::NoSignal);
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0).at(0).value<Health>(), Health::Unstable);
        QCOMPARE(changes.at(1).at(0).value<Health>(), Health::NoSignal);
        monitor.restart();
        QCOMPARE(monitor.health(), Health::Good);
        QVERIFY(!monitor.probing());
        QCOMPARE(changes.size(), 3);
        // An answer to a probe of the old core is not taken for the new one.
        monitor.probeAnswered(10);
        QCOMPARE(changes.size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestHealthMonitor)
#include "tst_health_monitor.moc"
