// Waking from sleep: logind's PrepareForSleep on a private system bus with a stand-in that owns
// logind's name, and, without logind, the boot-time clock running ahead of the monotonic one.
#include "platform/health/sleep_watcher.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// A bus of the test's own, standing in for the system bus: it activates nothing.
const char *const kBusConfig = "<busconfig>\n"
                               "  <listen>unix:path=%1</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow own=\"*\"/>\n"
                               "    <allow send_destination=\"*\"/>\n"
                               "    <allow receive_sender=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n";

const QString kName = QStringLiteral("org.freedesktop.login1");

} // namespace

class TestSleepWatcher : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;

    void sendPrepareForSleep(bool sleeping)
    {
        QDBusConnection standin = QDBusConnection(QStringLiteral("logind"));
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        QVERIFY(standin.send(signal));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QString::fromLatin1(kBusConfig).arg(m_dir.filePath("bus")).toUtf8());
        file.close();
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                     QStringLiteral("--print-address")});
        QVERIFY2(m_bus.waitForStarted(), "dbus-daemon is missing (package dbus)");
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        // The watcher's system bus is this one.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        m_bus.terminate();
        QVERIFY(m_bus.waitForFinished(5000));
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
        watcher.start();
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

    // logind says the machine goes to sleep and wakes: the wake is told once, the going not.
    void logindTellsTheWake()
    {
        QDBusConnection standin =
            QDBusConnection::connectToBus(m_address, QStringLiteral("logind"));
        QVERIFY(standin.isConnected());
        QVERIFY(standin.registerService(kName));
        SleepWatcher watcher;
        QSignalSpy resumed(&watcher, &SleepWatcher::resumed);
        watcher.start();
        QVERIFY(watcher.hearsLogind());
        sendPrepareForSleep(true);
        QTest::qWait(200);
        QCOMPARE(resumed.size(), 0);
        sendPrepareForSleep(false);
        QTRY_COMPARE(resumed.size(), 1);
        // Stopped, it hears nothing more.
        watcher.stop();
        sendPrepareForSleep(false);
        QTest::qWait(200);
        QCOMPARE(resumed.size(), 1);
        QVERIFY(standin.unregisterService(kName));
    }
};

QTEST_GUILESS_MAIN(TestSleepWatcher)
#include "tst_sleep_watcher.moc"
