// Server measurement and automatic choice, against loopback listeners and closed ports.
#include "services/server_picker.h"
#include "support/closed_port.h"

#include <QTcpServer>
#include <QtTest>

namespace
{

// Builds a server record that ServerPicker::usable accepts by default: "available" is true and
// "links" is a one-element list, while "name" just repeats the host.
QVariantMap server(const QString &host, const QVariant &load = {}, bool available = true)
{
    QVariantMap s{{"host", host},
                  {"available", available},
                  {"links", QVariantList{QStringLiteral("vless://x@h:1")}},
                  {"name", host}};
    // Only a valid load is stored, so records built without one have no "load" key at all, which
    // the scoring rows rely on for "no load" servers.
    if (load.isValid())
        s.insert("load", load);
    return s;
}

// Listens on one loopback address and counts connection attempts that reached it.
class Listener
{
public:
    explicit Listener(const QString &address, quint16 port = 0)
    {
        // Port 0 lets the system pick a free port; the result of listen is not checked here, so
        // callers check ok() before using port().
        m_server.listen(QHostAddress(address), port);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // Drains every pending connection, since one newConnection signal can cover several
            // arrivals; each socket is counted and then released through the event loop.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++m_count;
                s->deleteLater();
            }
        });
    }
    bool ok() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    int count()
    {
        // Runs pending events first, so connections that have already arrived reach the
        // newConnection handler before the count is read.
        QCoreApplication::processEvents();
        return m_count;
    }

private:
    QTcpServer m_server;
    int m_count = 0;
};

} // namespace

// QtTest runs each private slot as a test; a slot ending in _data supplies the rows that the slot
// of the same name fetches with QFETCH.
class TestServerPicker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void usable_data();
    void usable();
    void scoring_data();
    void scoring();
    void pingMeasuresAndCaches();
    void pingAllSkipsFreshHosts();
    void chooseAuto();
};

void TestServerPicker::usable_data()
{
    QTest::addColumn<QVariantMap>("record");
    QTest::addColumn<bool>("usable");
    // The rows show that usable needs "available" to be exactly boolean true, not merely truthy or
    // present, and "links" to be a non-empty list.
    QTest::newRow("ok") << server("a") << true;
    QTest::newRow("not available") << server("a", {}, false) << false;
    QVariantMap noLinks = server("a");
    noLinks["links"] = QVariantList{};
    QTest::newRow("empty links") << noLinks << false;
    QVariantMap textLinks = server("a");
    textLinks["links"] = QStringLiteral("vless://x@h:1");
    QTest::newRow("links not a list") << textLinks << false;
    QVariantMap truthy = server("a");
    truthy["available"] = 1;
    QTest::newRow("available not exactly true") << truthy << false;
    QVariantMap missing = server("a");
    missing.remove("available");
    QTest::newRow("available missing") << missing << false;
}

void TestServerPicker::usable()
{
    QFETCH(QVariantMap, record);
    QFETCH(bool, usable);
    QCOMPARE(ServerPicker::usable(record), usable);
}

void TestServerPicker::scoring_data()
{
    QTest::addColumn<QVariantList>("servers"); // usable, in list order
    QTest::addColumn<QVariantMap>("pings");    // host -> ms
    QTest::addColumn<QString>("winner");

    // With pings of 30 vs 60, medium loses to low, but with 10 vs 60 it wins. So the load penalty
    // for medium over low is large enough to flip a 30 ms gap but not a 50 ms gap.
    QTest::newRow("medium 30 vs low 60: low wins")
        << QVariantList{server("A", "medium"), server("B", "low")}
        << QVariantMap{{"A", 30}, {"B", 60}} << "B";
    QTest::newRow("medium 10 vs low 60: medium wins")
        << QVariantList{server("A", "medium"), server("B", "low")}
        << QVariantMap{{"A", 10}, {"B", 60}} << "A";
    // A high server is dropped whenever any non-high candidate exists, even at 1 ms against 500
    // ms; high servers compete on ping alone only when all of them are high.
    QTest::newRow("high left out while others exist")
        << QVariantList{server("A", "high"), server("B", "medium")}
        << QVariantMap{{"A", 1}, {"B", 500}} << "B";
    QTest::newRow("all high: faster wins") << QVariantList{server("A", "high"), server("B", "high")}
                                           << QVariantMap{{"A", 90}, {"B", 20}} << "B";
    // When nothing answers, the first candidate in list order whose load is not medium wins: A is
    // medium, so B is chosen ahead of C.
    QTest::newRow("all unreachable: first non-medium")
        << QVariantList{server("A", "medium"), server("B"), server("C", "low")}
        << QVariantMap{{"A", -1}, {"B", -1}, {"C", -1}} << "B";
    // A is missing from the ping table and is treated like -1, so B wins with its 250 ms ping.
    QTest::newRow("never pinged counts as unreachable")
        << QVariantList{server("A"), server("B")} << QVariantMap{{"B", 250}} << "B";
    QTest::newRow("ties keep list order") << QVariantList{server("A", "low"), server("B")}
                                          << QVariantMap{{"A", 50}, {"B", 50}} << "A";
    QTest::newRow("unknown load adds nothing") << QVariantList{server("A", "busy"), server("B")}
                                               << QVariantMap{{"A", 10}, {"B", 20}} << "A";
}

void TestServerPicker::scoring()
{
    QFETCH(QVariantList, servers);
    QFETCH(QVariantMap, pings);
    QFETCH(QString, winner);
    // Hosts absent from the pings column stay absent from the table, which is what the "never
    // pinged" row relies on.
    QHash<QString, int> table;
    for (auto it = pings.cbegin(); it != pings.cend(); ++it)
        table.insert(it.key(), it.value().toInt());
    const auto chosen = ServerPicker::best(ServerPicker::candidates(servers), table);
    QVERIFY(chosen.has_value());
    QCOMPARE(chosen->value("host").toString(), winner);
    // An empty candidate list gives no winner whatever the ping table holds.
    QVERIFY(!ServerPicker::best({}, table).has_value());
}

void TestServerPicker::pingMeasuresAndCaches()
{
    Listener open(QStringLiteral("127.0.0.1"));
    QVERIFY(open.ok());
    // waitFor blocks until the ping coroutine finishes and returns its result in milliseconds.
    const int ms = QCoro::waitFor(ServerPicker::ping(QStringLiteral("127.0.0.1"), open.port()));
    QVERIFY(ms >= 0);
    QCOMPARE(open.count(), 3); // three attempts, each closed at once
    QCOMPARE(ServerPicker::pingOf(QStringLiteral("127.0.0.1")), std::optional<int>(ms));

    const ClosedPort closed(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(closed.port());
    QCOMPARE(QCoro::waitFor(ServerPicker::ping(QStringLiteral("127.0.0.2"), closed.port())), -1);
    // Unreachable is remembered as -1, not as "never pinged".
    QCOMPARE(ServerPicker::pingOf(QStringLiteral("127.0.0.2")), std::optional<int>(-1));
    // Hosts that were never measured, including an empty host name, have no cached value.
    QCOMPARE(ServerPicker::pingOf(QStringLiteral("never.example")), std::nullopt);
    QCOMPARE(ServerPicker::pingOf(QString()), std::nullopt);
}

void TestServerPicker::pingAllSkipsFreshHosts()
{
    Listener a(QStringLiteral("127.0.0.3"));
    QVERIFY(a.ok());
    // The second listener uses the first one's port on another loopback address, because pingAll
    // takes a single port for all hosts.
    Listener b(QStringLiteral("127.0.0.4"), a.port());
    QVERIFY(b.ok());
    const quint16 port = a.port();

    const auto before = ServerPicker::pingedAt();
    // An empty host list measures nothing and leaves the stored measurement time as it was.
    QCoro::waitFor(ServerPicker::pingAll({}, ServerPicker::kDefaultMaxAge, port));
    QCOMPARE(ServerPicker::pingedAt(), before); // nothing to ping: the time stays

    QCoro::waitFor(
        ServerPicker::pingAll({"127.0.0.3", "127.0.0.3"}, std::chrono::milliseconds(0), port));
    QCOMPARE(a.count(), 3); // duplicates pinged once
    const auto first = ServerPicker::pingedAt();
    QVERIFY(first.has_value());

    // Within maxAge: measured hosts are left alone, a new one is pinged and moves the time.
    QCoro::waitFor(ServerPicker::pingAll({"127.0.0.3"}, ServerPicker::kDefaultMaxAge, port));
    QCOMPARE(a.count(), 3);
    QCOMPARE(ServerPicker::pingedAt(), first);
    // This short pause lets the next measurement time be compared as strictly later than the first
    // one.
    QTest::qWait(5);
    QCoro::waitFor(
        ServerPicker::pingAll({"127.0.0.3", "127.0.0.4"}, ServerPicker::kDefaultMaxAge, port));
    QCOMPARE(a.count(), 3);
    QCOMPARE(b.count(), 3);
    QVERIFY(*ServerPicker::pingedAt() > *first);

    // maxAge zero: everything again, concurrently.
    QCoro::waitFor(
        ServerPicker::pingAll({"127.0.0.3", "127.0.0.4"}, std::chrono::milliseconds(0), port));
    // Listener counts accumulate, so 6 means three new attempts per host on top of the earlier
    // three.
    QCOMPARE(a.count(), 6);
    QCOMPARE(b.count(), 6);
}

void TestServerPicker::chooseAuto()
{
    Listener fast(QStringLiteral("127.0.0.5"));
    QVERIFY(fast.ok());
    const quint16 port = fast.port();

    // No usable server: none, and nothing measured.
    const auto before = ServerPicker::pingedAt();
    // The only record is unavailable, so there are no candidates, and no ping is attempted.
    QVERIFY(!QCoro::waitFor(ServerPicker::chooseAuto({server("127.0.0.5", {}, false)}, port))
                 .has_value());
    QCOMPARE(fast.count(), 0);
    QCOMPARE(ServerPicker::pingedAt(), before);

    // One usable server, even high and unreachable: taken without a ping.
    const auto single = QCoro::waitFor(ServerPicker::chooseAuto(
        {server("127.0.0.7", "high"), server("127.0.0.5", {}, false)}, port));
    // With exactly one usable candidate, chooseAuto returns it directly, and no ping is cached for
    // that host.
    QCOMPARE(single->value("host").toString(), QStringLiteral("127.0.0.7"));
    QCOMPARE(ServerPicker::pingOf(QStringLiteral("127.0.0.7")), std::nullopt);

    // Both high: both measured, the one that answers wins although listed second.
    const auto chosen = QCoro::waitFor(
        ServerPicker::chooseAuto({server("127.0.0.6", "high"), server("127.0.0.5", "high")}, port));
    QCOMPARE(chosen->value("host").toString(), QStringLiteral("127.0.0.5"));
    // Only this call reached the listener, with three attempts, because the earlier chooseAuto
    // calls never pinged.
    QCOMPARE(fast.count(), 3);
    QCOMPARE(ServerPicker::pingOf(QStringLiteral("127.0.0.6")), std::optional<int>(-1));
}

// The generated main runs the tests under a QCoreApplication, which provides the event loop that
// the sockets and QCoro need.
QTEST_GUILESS_MAIN(TestServerPicker)
#include "tst_server_picker.moc"
