// The two shapes the cores answer a stats query in.
#include "platform/vpncore/stats_reader.h"

#include <QtTest>

class TestStatsReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("up");
        QTest::addColumn<qint64>("down");
        QTest::newRow("v2ctl") << QByteArray(
                                      "stat: <\n  name: \"outbound>>>proxy>>>traffic>>>downlink\"\n"
                                      "  value: 1066833\n>\nstat: <\n  name: \"outbound>>>proxy>>>"
                                      "traffic>>>uplink\"\n  value: 4242\n>\n")
                               << true << qint64(4242) << qint64(1066833);
        QTest::newRow("v2ctl zero has no value line")
            << QByteArray(
                   "stat: <\n  name: \"outbound>>>proxy>>>traffic>>>uplink\"\n>\nstat: <\n  name: "
                   "\"outbound>>>proxy>>>traffic>>>downlink\"\n  value: 7\n>\n")
            << true << qint64(0) << qint64(7);
        QTest::newRow("v2ctl nothing yet") << QByteArray("") << true << qint64(0) << qint64(0);
        QTest::newRow("xray json")
            << QByteArray(R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"12"},)"
                          R"({"name":"outbound>>>proxy>>>traffic>>>downlink","value":3456},)"
                          R"({"name":"outbound>>>direct>>>traffic>>>downlink","value":99}]})")
            << true << qint64(12) << qint64(3456);
        QTest::newRow("error text")
            << QByteArray("failed to dial: connection refused") << false << qint64(0) << qint64(0);
    }

    void parse()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, valid);
        QFETCH(qint64, up);
        QFETCH(qint64, down);
        const auto totals = StatsReader::parse(output);
        QCOMPARE(totals.has_value(), valid);
        if (valid) {
            QCOMPARE(totals->up, up);
            QCOMPARE(totals->down, down);
        }
    }
};

QTEST_GUILESS_MAIN(TestStatsReader)
#include "tst_stats_reader.moc"
