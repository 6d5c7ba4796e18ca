// The stats API's QueryStats messages, encoded and decoded by hand.
#include "platform/vpncore/traffic/stats_reader.h"

#include <QtTest>

namespace
{

// Encodes one length-delimited protobuf field: the key (number << 3) | 2, then a single length
// byte. Only bodies shorter than 128 bytes encode correctly.
QByteArray field(int number, const QByteArray &bytes)
{
    return char(number << 3 | 2) + QByteArray(1, char(bytes.size())) + bytes;
}

// Builds one stat entry: the name as field 1 and, when value is not negative, the value as varint
// field 2 (key 0x10). The varint carries seven bits per byte, with the high bit marking more to
// come, so 300 becomes 0xAC 0x02. A negative value omits field 2, as protobuf does for zero.
QByteArray stat(const QByteArray &name, int value = -1)
{
    QByteArray s = field(1, name);
    if (value >= 0) {
        s += char(0x10);
        quint64 v = quint64(value);
        do {
            quint8 b = v & 0x7f;
            v >>= 7;
            s += char(v ? b | 0x80 : b);
        } while (v);
    }
    return field(1, s);
}

// Adds the gRPC prefix: a zero compression flag and a four-byte big-endian length with only its
// last byte set, so messages must stay under 256 bytes.
QByteArray framed(const QByteArray &message)
{
    QByteArray head(5, '\0');
    head[4] = char(message.size());
    return head + message;
}

} // namespace

class TestStatsReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void request()
    {
        // A gRPC frame holding field 1 (pattern) only: reset stays false.
        QCOMPARE(StatsReader::queryRequest(), framed(field(1, "outbound>>>proxy>>>")));
    }

    void reply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("up");
        QTest::addColumn<qint64>("down");
        QTest::newRow("both") << framed(stat("outbound>>>proxy>>>traffic>>>downlink", 1066833) +
                                        stat("outbound>>>proxy>>>traffic>>>uplink", 4242))
                              << true << qint64(4242) << qint64(1066833);
        QTest::newRow("zero has no value")
            << framed(stat("outbound>>>proxy>>>traffic>>>uplink") +
                      stat("outbound>>>proxy>>>traffic>>>downlink", 7))
            << true << qint64(0) << qint64(7);
        // An empty message is a valid reply meaning both counters are zero, unlike the empty body
        // below, which lacks even the prefix.
        QTest::newRow("nothing counted yet") << framed({}) << true << qint64(0) << qint64(0);
        QTest::newRow("other outbounds ignored")
            << framed(stat("outbound>>>direct>>>traffic>>>downlink", 99) +
                      stat("outbound>>>proxy>>>traffic>>>downlink", 5))
            << true << qint64(0) << qint64(5);
        QByteArray cut = framed(stat("outbound>>>proxy>>>traffic>>>downlink", 300));
        // After the last byte is dropped, the prefix promises one byte more than follows.
        cut.chop(1);
        QTest::newRow("truncated") << cut << false << qint64(0) << qint64(0);
        QByteArray compressed = framed(stat("outbound>>>proxy>>>traffic>>>downlink", 1));
        // Sets the compression flag byte, which the reader must refuse.
        compressed[0] = 1;
        QTest::newRow("compressed flag") << compressed << false << qint64(0) << qint64(0);
        QTest::newRow("empty") << QByteArray() << false << qint64(0) << qint64(0);
    }

    void reply()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QFETCH(qint64, up);
        QFETCH(qint64, down);
        const auto totals = StatsReader::parseReply(body);
        QCOMPARE(totals.has_value(), valid);
        if (valid) {
            QCOMPARE(totals->up, up);
            QCOMPARE(totals->down, down);
        }
    }
};

QTEST_GUILESS_MAIN(TestStatsReader)
#include "tst_stats_reader.moc"
