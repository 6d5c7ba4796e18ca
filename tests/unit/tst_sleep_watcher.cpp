// Waking from sleep: logind's PrepareForSleep on a private system bus with a stand-in that owns
// logind's name, and, without logind, the boot-time clock running ahead of the monotonic one.
#include "support/logind_standin.h"

#include "platform/health/sleep_watcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>

class TestSleepWatcher : public QObject
{
    Q_OBJECT

    LogindStandin m_logind;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_logind.start(), qPrintable(m_logind.error()));
        // The watcher's system bus is this one.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_logind.address().toUtf8());
    }

    // No logind on the bus: the clocks tell. Only a jump of the boot-time clock past the
    // monotonic one counts, and only once.
    void withoutLogindTheClocksTell()
    {
        qint64 boot = 1000000, mono = 500000;
        SleepWatcher watcher;
        watcher.setClocks([&] { return boot; }, [&] { return mono; });
        watcher.setCheckInterval(20);
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
        QSignalSpy known(&watcher, &SleepWatcher::ownerKnown);
        watcher.start();
        QTRY_COMPARE(known.size(), 1);
        QVERIFY(!watcher.hearsLogind());
        boot += 2000;
        mono += 2000; // awake: both clocks run
        QTest::qWait(100);
        QCOMPARE(resumed.size(), 0);
        boot += SleepWatcher::kSleptMs - 1; // a slow moment, not sleep
        QTest::qWait(100);
        QCOMPARE(resumed.size(), 0);
        boot += 45000; // 45 s asleep
        mono += 10;
        QTRY_COMPARE(resumed.size(), 1);
        QTest::qWait(100);
        QCOMPARE(resumed.size(), 1);
        watcher.stop();
        boot += 60000;
        QTest::qWait(100);
        QCOMPARE(resumed.size(), 1);
    }

    // logind says the machine goes to sleep and wakes: the wake is told once, the going not, and
    // the same signal from anyone but logind is nothing.
    void logindTellsTheWake()
    {
        QVERIFY(m_logind.claimName());
        const auto release = qScopeGuard([this] { m_logind.releaseName(); });
        SleepWatcher watcher;
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
        watcher.start();
        QTRY_VERIFY(watcher.hearsLogind());
        m_logind.sendPrepareForSleep(true);
        QTest::qWait(200);
        QCOMPARE(resumed.size(), 0);
        m_logind.sendPrepareForSleep(false);
        QTRY_COMPARE(resumed.size(), 1);

        QDBusMessage forged = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        forged << false;
        QVERIFY(QDBusConnection::systemBus().send(forged));
        QTest::qWait(200);
        QCOMPARE(resumed.size(), 1);

        // Stopped, it hears nothing more.
        watcher.stop();
        m_logind.sendPrepareForSleep(false);
        QTest::qWait(200);
        QCOMPARE(resumed.size(), 1);
    }

    // logind comes after the watcher started (or starts again): its wake is heard.
    void logindArrivingLaterIsHeard()
    {
        SleepWatcher watcher;
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
        QSignalSpy known(&watcher, &SleepWatcher::ownerKnown);
        watcher.start();
        QTRY_COMPARE(known.size(), 1);
        QVERIFY(!watcher.hearsLogind());
        QVERIFY(m_logind.claimName());
        const auto release = qScopeGuard([this] { m_logind.releaseName(); });
        QTRY_VERIFY(watcher.hearsLogind());
        m_logind.sendPrepareForSleep(false);
        QTRY_COMPARE(resumed.size(), 1);
        QVERIFY(m_logind.releaseName());
        QTRY_VERIFY(!watcher.hearsLogind());
    }

    // The tunnel connects while the bus is slow to answer (here: stopped): starting does not
    // wait for it, and logind is heard once the bus answers.
    void startDoesNotWaitForTheBus()
    {
        QVERIFY(m_logind.claimName());
        const auto release = qScopeGuard([this] { m_logind.releaseName(); });
        SleepWatcher watcher;
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
        QVERIFY(QDBusConnection::systemBus().isConnected());
        const pid_t bus = pid_t(m_logind.busPid());
        QCOMPARE(::kill(bus, SIGSTOP), 0);
        auto resume = qScopeGuard([bus] { ::kill(bus, SIGCONT); });
        watcher.start();
        QVERIFY(!watcher.hearsLogind());
        // Had start() waited for the bus, the bus would still be stopped here and the answer
        // given up on long before.
        resume.dismiss();
        QCOMPARE(::kill(bus, SIGCONT), 0);
        QTRY_VERIFY(watcher.hearsLogind());
        m_logind.sendPrepareForSleep(false);
        QTRY_COMPARE(resumed.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSleepWatcher)
#include "tst_sleep_watcher.moc"
