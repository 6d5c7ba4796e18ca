// The kernel's counters of the connections accepted on the core's inbounds, read against real
// loopback sockets: a QTcpServer stands in for an inbound, a client moves a known number of
// bytes through it.
#include "platform/vpncore/traffic/replaced_traffic.h"
#include "platform/vpncore/traffic/socket_traffic.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

// Found by argument-dependent lookup from QCOMPARE, so outside the unnamed namespace.
static bool operator==(const TrafficTotals &a, const TrafficTotals &b)
{
    return a.up == b.up && a.down == b.down;
}

static char *toString(const TrafficTotals &t)
{
    return QTest::toString(QStringLiteral("up %1 down %2").arg(t.up).arg(t.down));
}

namespace
{

// One connection to a listening server: the client's end and the end the server accepted.
struct Connection {
    std::unique_ptr<QTcpSocket> client = std::make_unique<QTcpSocket>();
    std::unique_ptr<QTcpSocket> accepted;

    explicit Connection(QTcpServer &server)
    {
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (client->waitForConnected(5000) && server.waitForNewConnection(5000))
            accepted.reset(server.nextPendingConnection());
    }
    bool ok() const { return accepted != nullptr; }

    // The client sends `up` bytes, then the accepted end answers with `down`; true once each side
    // has read all it was sent.
    bool exchange(qint64 up, qint64 down)
    {
        qint64 gotUp = 0, gotDown = 0;
        client->write(QByteArray(up, 'u'));
        if (!QTest::qWaitFor([&] {
                gotUp += accepted->readAll().size();
                return gotUp >= up;
            }))
            return false;
        accepted->write(QByteArray(down, 'd'));
        return QTest::qWaitFor([&] {
            gotDown += client->readAll().size();
            return gotDown >= down;
        });
    }

    void close()
    {
        client->disconnectFromHost();
        accepted->disconnectFromHost();
    }
};

TrafficTotals sampled(SocketTraffic &traffic)
{
    return traffic.sample().value_or(TrafficTotals{-1, -1});
}

// A closed connection's last counters also count its FIN, one sequence number each way.
TrafficTotals plusFins(TrafficTotals totals, int closed)
{
    return {totals.up + closed, totals.down + closed};
}

} // namespace

class TestSocketTraffic : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void countsTheAcceptedEndOnly_data();
    void countsTheAcceptedEndOnly();
    void closedConnectionsKeepTheirBytes();
    void otherPortsAreIgnored();
    void closingConnectionsCountTheirLastBytes_data();
    void closingConnectionsCountTheirLastBytes();
    void connectionsFromBeforeTheSessionAreNotCounted();
    void countsWhatTheServerSends();
    void replacedCoreFinishesWhatItCarried_data();
    void replacedCoreFinishesWhatItCarried();
};

void TestSocketTraffic::initTestCase()
{
    if (!SocketTraffic::available()) {
#ifdef Q_OS_LINUX
        QFAIL("the kernel refused a sock_diag dump");
#else
        QSKIP("no per-socket counters on this system");
#endif
    }
#ifdef Q_OS_LINUX
    // Every Linux this runs on reports closing sockets; without it the closing cases below
    // would skip and pass unrun.
    QVERIFY2(SocketTraffic({}).seesClosedConnections(),
             "the kernel refused a subscription to its reports of closing sockets");
#endif
}

void TestSocketTraffic::countsTheAcceptedEndOnly_data()
{
    QTest::addColumn<qint64>("up");
    QTest::addColumn<qint64>("down");
    QTest::newRow("silent") << qint64(0) << qint64(0);
    QTest::newRow("request and reply") << qint64(300) << qint64(4000);
    QTest::newRow("upload only") << qint64(2'000'000) << qint64(0);
    QTest::newRow("bulk both ways") << qint64(3'000'000) << qint64(5'000'000);
}

void TestSocketTraffic::countsTheAcceptedEndOnly()
{
    QFETCH(qint64, up);
    QFETCH(qint64, down);
    QTcpServer inbound;
    QVERIFY(inbound.listen(QHostAddress::LocalHost, 0));
    SocketTraffic traffic({inbound.serverPort()});
    QCOMPARE(sampled(traffic), (TrafficTotals{0, 0}));

    Connection c(inbound);
    QVERIFY(c.ok());
    QVERIFY(c.exchange(up, down));
    // Exact: the client's end of the same connection, whose peer is the inbound, would double
    // both figures; the listener adds nothing.
    QTRY_COMPARE(sampled(traffic), (TrafficTotals{up, down}));
    QCOMPARE(sampled(traffic), (TrafficTotals{up, down}));
}

void TestSocketTraffic::closedConnectionsKeepTheirBytes()
{
    QTcpServer socks, http;
    QVERIFY(socks.listen(QHostAddress::LocalHost, 0));
    QVERIFY(http.listen(QHostAddress::LocalHost, 0));
    SocketTraffic traffic({socks.serverPort(), http.serverPort()});

    Connection first(socks), second(http);
    QVERIFY(first.ok() && second.ok());
    QVERIFY(first.exchange(1000, 50'000));
    QVERIFY(second.exchange(200, 3000));
    QTRY_COMPARE(sampled(traffic), (TrafficTotals{1200, 53'000}));

    // Gone from the dump, still in the totals; what the other one moves next adds to them.
    first.close();
    QTRY_COMPARE(first.client->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(second.exchange(10, 20));
    const int fins = traffic.seesClosedConnections() ? 1 : 0;
    QTRY_COMPARE(sampled(traffic), plusFins({1210, 53'020}, fins));

    // A new connection on a port whose earlier one closed counts in full.
    Connection third(socks);
    QVERIFY(third.ok());
    QVERIFY(third.exchange(7, 70'000));
    QTRY_COMPARE(sampled(traffic), plusFins({1217, 123'020}, fins));
}

void TestSocketTraffic::otherPortsAreIgnored()
{
    QTcpServer inbound, elsewhere;
    QVERIFY(inbound.listen(QHostAddress::LocalHost, 0));
    QVERIFY(elsewhere.listen(QHostAddress::LocalHost, 0));
    SocketTraffic traffic({inbound.serverPort()});

    Connection outside(elsewhere), counted(inbound);
    QVERIFY(outside.ok() && counted.ok());
    QVERIFY(outside.exchange(100'000, 100'000));
    QVERIFY(counted.exchange(5, 6));
    QTRY_COMPARE(sampled(traffic), (TrafficTotals{5, 6}));
}

void TestSocketTraffic::closingConnectionsCountTheirLastBytes_data()
{
    QTest::addColumn<bool>("sampledWhileOpen");
    QTest::newRow("opened and closed between two samples") << false;
    QTest::newRow("moved more after the last sample") << true;
}

void TestSocketTraffic::closingConnectionsCountTheirLastBytes()
{
    QFETCH(bool, sampledWhileOpen);
    QTcpServer inbound;
    QVERIFY(inbound.listen(QHostAddress::LocalHost, 0));
    SocketTraffic traffic({inbound.serverPort()});
    if (!traffic.seesClosedConnections())
        QSKIP("the kernel does not report closing sockets here");
    QCOMPARE(sampled(traffic), (TrafficTotals{0, 0}));

    Connection c(inbound);
    QVERIFY(c.ok());
    QVERIFY(c.exchange(100, 1000));
    TrafficTotals expected{100, 1000};
    if (sampledWhileOpen) {
        QTRY_COMPARE(sampled(traffic), expected);
        QVERIFY(c.exchange(2000, 300'000));
        expected = {2100, 301'000};
    }
    c.close();
    QTRY_COMPARE(c.client->state(), QAbstractSocket::UnconnectedState);
    // The accepted end is gone from the dump; its closing report carries the last bytes.
    QTRY_COMPARE(sampled(traffic), plusFins(expected, 1));
    QCOMPARE(sampled(traffic), plusFins(expected, 1));
}

void TestSocketTraffic::connectionsFromBeforeTheSessionAreNotCounted()
{
    // What an earlier core left on the same port, still moving and closing after this session
    // began.
    QTcpServer inbound;
    QVERIFY(inbound.listen(QHostAddress::LocalHost, 0));
    Connection earlier(inbound);
    QVERIFY(earlier.ok());
    QVERIFY(earlier.exchange(10, 10));

    SocketTraffic traffic({inbound.serverPort()});
    QVERIFY(earlier.exchange(500, 5000));
    Connection current(inbound);
    QVERIFY(current.ok());
    QVERIFY(current.exchange(3, 4));
    earlier.close();
    QTRY_COMPARE(earlier.client->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(sampled(traffic), (TrafficTotals{3, 4}));
    QTest::qWait(200);
    QCOMPARE(sampled(traffic), (TrafficTotals{3, 4}));
}

void TestSocketTraffic::countsWhatTheServerSends()
{
    // A listener stands in for the VPN server, a plain client for the core's connection to it.
    QTcpServer inbound, server, elsewhere;
    QVERIFY(inbound.listen(QHostAddress::LocalHost, 0));
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QVERIFY(elsewhere.listen(QHostAddress::LocalHost, 0));
    SocketTraffic traffic({inbound.serverPort()});
    QCOMPARE(traffic.sample()->fromServer, -1); // not asked for: unknown, not zero
    traffic.watchServer({QHostAddress(QStringLiteral("198.51.100.7")), QHostAddress::LocalHost},
                        server.serverPort());

    Connection tunnel(server), other(elsewhere), application(inbound);
    QVERIFY(tunnel.ok() && other.ok() && application.ok());
    // Only what the server sends back counts: not what the core sends it, not the server's own
    // end of the connection, not another listener's.
    QVERIFY(tunnel.exchange(300, 7000));
    QVERIFY(other.exchange(50'000, 50'000));
    QVERIFY(application.exchange(12, 34));
    QTRY_COMPARE(traffic.sample()->fromServer, 7000);
    QCOMPARE(sampled(traffic), (TrafficTotals{12, 34}));

    tunnel.close();
    QTRY_COMPARE(tunnel.client->state(), QAbstractSocket::UnconnectedState);
    const int fins = traffic.seesClosedConnections() ? 1 : 0;
    QTRY_COMPARE(traffic.sample()->fromServer, 7000 + fins);
}

void TestSocketTraffic::replacedCoreFinishesWhatItCarried_data()
{
    // The new core listens on the replaced one's ports (whole-device mode) or on others.
    QTest::addColumn<bool>("samePorts");
    QTest::newRow("same ports") << true;
    QTest::newRow("other ports") << false;
}

void TestSocketTraffic::replacedCoreFinishesWhatItCarried()
{
    QFETCH(bool, samePorts);
    QTcpServer oldInbound, newInbound;
    QVERIFY(oldInbound.listen(QHostAddress::LocalHost, 0));
    QVERIFY(newInbound.listen(QHostAddress::LocalHost, 0));
    QTcpServer &nextInbound = samePorts ? oldInbound : newInbound;
    SocketTraffic old({oldInbound.serverPort()});
    if (!old.seesClosedConnections())
        QSKIP("the kernel does not report closing sockets here");

    Connection carried(oldInbound);
    QVERIFY(carried.ok());
    QVERIFY(carried.exchange(100, 20'000));
    QTRY_COMPARE(sampled(old), (TrafficTotals{100, 20'000}));
    const TrafficTotals counted = sampled(old);

    // The next core's counters are made before the old core ends; one more connection reaches
    // the old core after that and before its last sample.
    SocketTraffic next({nextInbound.serverPort()});
    Connection late(oldInbound);
    QVERIFY(late.ok());
    QVERIFY(late.exchange(3, 4000));
    QTRY_COMPARE(sampled(old), (TrafficTotals{103, 24'000}));
    next.ignore(old.known());
    ReplacedTraffic replaced;
    replaced.follow(std::move(old), counted);
    QVERIFY(!replaced.isEmpty());

    // The old connections move more and close; a connection of the new core moves meanwhile.
    Connection current(nextInbound);
    QVERIFY(current.ok());
    QVERIFY(current.exchange(7, 70));
    QVERIFY(carried.exchange(10, 300'000));
    carried.close();
    late.close();
    QTRY_COMPARE(carried.client->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(late.client->state(), QAbstractSocket::UnconnectedState);

    // Each byte counts once: the old connections' growth (with their FINs) where they are
    // followed, the new core's connection with the new core.
    TrafficTotals moved;
    QVERIFY(QTest::qWaitFor([&] {
        const TrafficTotals more = replaced.sample();
        moved.up += more.up;
        moved.down += more.down;
        return replaced.isEmpty();
    }));
    QCOMPARE(moved, plusFins({3 + 10, 4000 + 300'000}, 2));
    QCOMPARE(sampled(next), (TrafficTotals{7, 70}));
    QVERIFY(next.known().size() == 1);
}

QTEST_GUILESS_MAIN(TestSocketTraffic)
#include "tst_socket_traffic.moc"
