// Network changes as the kernel tells them, in a network namespace of this test's own (made by
// unsharing at start, gone with the process): an address, a default route and a device's state
// are news; the tunnel's own device and routing tables are not.
#include "platform/health/network_watcher.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <unistd.h>

namespace
{

bool ip(const QString &arguments)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QStringLiteral("ip"), arguments.split(u' '));
    return run.waitForFinished(10000) && run.exitStatus() == QProcess::NormalExit &&
           run.exitCode() == 0;
}

} // namespace

class TestNetworkWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Veth pairs: this kernel may have no dummy devices.
        QVERIFY(ip(QStringLiteral("link add eth7 type veth peer name eth7p")));
        QVERIFY(ip(QStringLiteral("link set eth7p up")));
        QVERIFY(ip(QStringLiteral("link add qarn0 type veth peer name qarn0p")));
        QVERIFY(ip(QStringLiteral("link set lo up")));
    }

    // One step each: what the system does, and whether the tunnel has to hear of it.
    void tellsTheNetworksChanges_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("news");
        QTest::newRow("device up") << "link set eth7 up" << true;
        QTest::newRow("address added") << "addr add 192.0.2.10/24 dev eth7" << true;
        QTest::newRow("default route") << "route add default via 192.0.2.1 dev eth7" << true;
        QTest::newRow("the tunnel's device up") << "link set qarn0 up" << false;
        QTest::newRow("the tunnel's address") << "addr add 169.254.51.71/32 dev qarn0" << false;
        QTest::newRow("a route of the tunnel's table")
            << "route add default dev qarn0 table 5171" << false;
        QTest::newRow("a route to one network")
            << "route add 198.51.100.0/24 via 192.0.2.1" << false;
        QTest::newRow("default route replaced")
            << "route replace default via 192.0.2.2 dev eth7" << true;
        QTest::newRow("address changed") << "addr add 203.0.113.5/24 dev eth7" << true;
        QTest::newRow("device down") << "link set eth7 down" << true;
    }

    void tellsTheNetworksChanges()
    {
        QFETCH(QString, step);
        QFETCH(bool, news);
        NetworkWatcher watcher;
        watcher.ignoreDevice(QStringLiteral("qarn0"));
        watcher.setSettleMs(50);
        QVERIFY(watcher.start());
        QSignalSpy noticed(&watcher, &NetworkWatcher::noticed);
        QSignalSpy changed(&watcher, &NetworkWatcher::networkChanged);
        QVERIFY(ip(step));
        // A marker that is always news ends the wait: the kernel tells events in order, so the
        // step's own came before it.
        QVERIFY(ip(QStringLiteral("link add mark0 type veth peer name mark0p")));
        QTRY_VERIFY(noticed.contains(QVariantList{QStringLiteral("link mark0")}));
        QTRY_VERIFY(changed.size() >= 1);
        QVERIFY(ip(QStringLiteral("link del mark0")));
        QStringList fromTheStep;
        for (const QVariantList &event : std::as_const(noticed)) {
            if (!event.first().toString().contains(QLatin1String("mark0")))
                fromTheStep << event.first().toString();
        }
        QVERIFY2(fromTheStep.isEmpty() != news, qPrintable(fromTheStep.join(u", ")));
    }
};

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        std::puts("SKIP: needs root (a network namespace of its own)");
        return 77;
    }
    // Everything below happens in a namespace nobody else sees and that ends with this process.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestNetworkWatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_network_watcher.moc"
