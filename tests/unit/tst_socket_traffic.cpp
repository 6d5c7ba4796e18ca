// The kernel's counters of the connections accepted on the core's inbounds, read against real
// loopback sockets: a QTcpServer stands in for an inbound, a client moves a known number of
// bytes through it.
#include "platform/vpncore/socket_traffic.h"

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
    QTRY_COMPARE(sampled(traffic), (TrafficTotals{1210, 53'020}));

    // A new connection on a port whose earlier one closed counts in full.
    Connection third(socks);
    QVERIFY(third.ok());
    QVERIFY(third.exchange(7, 70'000));
    QTRY_COMPARE(sampled(traffic), (TrafficTotals{1217, 123'020}));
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

QTEST_GUILESS_MAIN(TestSocketTraffic)
#include "tst_socket_traffic.moc"
