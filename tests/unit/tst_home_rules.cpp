/*
 * Tests the home tab's pure rules and the animated dot network drawn on its button. The HomeRules
 * helpers take the account answer as QVariantMaps: a flag from a country code, a clock-style
 * duration, an upcoming country's name by language, the daily quota from daily_quota_gb and each
 * server's used_today_bytes, filtering of record lists, and the choice of a server from a usable
 * list. ButtonNetwork's dots are seeded the same for every instance, bounce inside a 200 by 200
 * field, and are joined by links whose opacity falls with distance. Painting is checked pixel by
 * pixel on an image.
 */
#include "screens/home/button_network.h"
#include "screens/home/home_rules.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

using namespace HomeRules;

// An invalid QVariant leaves its key out entirely, so rows can tell a missing field apart from 0
// or false.
static QVariantMap server(qint64 id, QVariant used = {}, QVariant enabled = true)
{
    QVariantMap s{{"server_id", id}, {"name", QStringLiteral("S%1").arg(id)}};
    if (used.isValid())
        s.insert("used_today_bytes", used);
    if (enabled.isValid())
        s.insert("enabled", enabled);
    return s;
}

class TestHomeRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void flags_data()
    {
        QTest::addColumn<QVariant>("code");
        QTest::addColumn<QString>("expected");
        // Two letters in any case map to a regional-indicator pair. Any other length, an empty
        // code or a missing one gives the globe.
        QTest::newRow("upper") << QVariant("TR") << QStringLiteral("🇹🇷");
        QTest::newRow("lower") << QVariant("de") << QStringLiteral("🇩🇪");
        QTest::newRow("mixed") << QVariant("nL") << QStringLiteral("🇳🇱");
        QTest::newRow("three letters") << QVariant("USA") << QStringLiteral("🌐");
        QTest::newRow("empty") << QVariant("") << QStringLiteral("🌐");
        QTest::newRow("missing") << QVariant() << QStringLiteral("🌐");
    }
    void flags()
    {
        QFETCH(QVariant, code);
        QFETCH(QString, expected);
        QCOMPARE(flag(code), expected);
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("5m7s") << qint64(307) << "00:05:07";
        QTest::newRow("1h2m5s") << qint64(3725) << "01:02:05";
        // Hours are neither wrapped at 24 nor limited to two digits.
        QTest::newRow("uncapped hours") << qint64(123 * 3600) << "123:00:00";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, expected);
        QCOMPARE(duration(seconds), expected);
    }

    void upcomingNames_data()
    {
        QTest::addColumn<QVariantMap>("record");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        // The names map is keyed by language code.
        const QVariantMap both{{"country_code", "JP"},
                               {"names", QVariantMap{{"en", "Japan"}, {"ar", "اليابان"}}}};
        // The lookup order is the asked language, then English, then the bare country code. In the
        // third row only "de" exists, so asking for "en" gives "JP".
        QTest::newRow("own language") << both << "ar"
                                      << "اليابان";
        QTest::newRow("english fallback") << both << "tr"
                                          << "Japan";
        QTest::newRow("country code")
            << QVariantMap{{"country_code", "JP"}, {"names", QVariantMap{{"de", "Japan"}}}} << "en"
            << "JP";
        QTest::newRow("no names") << QVariantMap{{"country_code", "BR"}} << "ar"
                                  << "BR";
    }
    void upcomingNames()
    {
        QFETCH(QVariantMap, record);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        QCOMPARE(upcomingName(record, language), expected);
    }

    void quotas_data()
    {
        QTest::addColumn<QVariantMap>("me");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("percent");
        QTest::addColumn<double>("left");
        QTest::addColumn<bool>("finished");
        // 2^30 bytes. The allowance in bytes is daily_quota_gb times this.
        const double gib = 1073741824.0;
        // Usage is summed over servers: 1 + 0.25 = 1.25 GiB of 5 gives fraction 0.25, 25 percent
        // and 3.75 GiB left.
        QTest::newRow("quarter over two servers")
            << QVariantMap{{"daily_quota_gb", 5},
                           {"servers", QVariantList{server(1, gib), server(2, 0.25 * gib)}}}
            << 0.25 << 25 << 3.75 * gib << false;
        // 2 GiB used against 1 GiB is capped at fraction 1.0 with nothing left. That counts as
        // finished even though the server is still enabled.
        QTest::newRow("over the allowance, still enabled")
            << QVariantMap{{"daily_quota_gb", 1}, {"servers", QVariantList{server(1, 2 * gib)}}}
            << 1.0 << 100 << 0.0 << true;
        // Finished because every listed server has enabled false, though nothing was used. An
        // absent usage counts as zero.
        QTest::newRow("every server disabled")
            << QVariantMap{{"daily_quota_gb", 2},
                           {"servers", QVariantList{server(1, 0, false), server(2, {}, false)}}}
            << 0.0 << 0 << 2 * gib << true;
        // Server 2 has no enabled key, and it is not counted as disabled, so the quota is not
        // finished.
        QTest::newRow("one server still enabled")
            << QVariantMap{{"daily_quota_gb", 2},
                           {"servers", QVariantList{server(1, 0, false), server(2, {}, {})}}}
            << 0.0 << 0 << 2 * gib << false;
        // -1 GiB is taken as 0, so 0.5 GiB of 2 gives 0.25 and 1.5 GiB left.
        QTest::newRow("negative usage counts as none")
            << QVariantMap{{"daily_quota_gb", 2},
                           {"servers", QVariantList{server(1, -gib), server(2, 0.5 * gib)}}}
            << 0.25 << 25 << 1.5 * gib << false;
        QTest::newRow("nothing known") << QVariantMap{} << 0.0 << 0 << 0.0 << false;
        // Without daily_quota_gb, every figure is 0 and the quota is never finished, whatever the
        // usage.
        QTest::newRow("usage without allowance")
            << QVariantMap{{"servers", QVariantList{server(1, 500)}}} << 0.0 << 0 << 0.0 << false;
    }
    void quotas()
    {
        QFETCH(QVariantMap, me);
        QFETCH(double, fraction);
        QFETCH(int, percent);
        QFETCH(double, left);
        QFETCH(bool, finished);
        // quota() gets the server records as a separate argument, already filtered by records().
        const Quota q = quota(me, records(me, "servers"));
        QCOMPARE(q.fraction, fraction);
        QCOMPARE(q.percent, percent);
        QCOMPARE(q.left, left);
        QCOMPARE(q.finished, finished);
    }

    void recordsSkipNonMaps()
    {
        // Entries that are not maps (7 and "x") are dropped, and a field that is not a list yields
        // no records.
        const QVariantMap me{{"servers", QVariantList{server(1), 7, "x", server(2)}}};
        QCOMPARE(records(me, "servers").size(), 2);
        QVERIFY(records(QVariantMap{{"servers", "nope"}}, "servers").isEmpty());
    }

    void serverChoice()
    {
        const QVariantList usable{server(3), server(5)};
        QCOMPARE(serverId(serverFor(usable, 5)), 5);
        // An id not in the list and no choice at all both fall back to the first usable server. An
        // empty list gives an empty map.
        QCOMPARE(serverId(serverFor(usable, 9)), 3); // left the list
        QCOMPARE(serverId(serverFor(usable, std::nullopt)), 3);
        QVERIFY(serverFor({}, 3).isEmpty());
    }

    void networkIsSeeded()
    {
        // Two separate instances are compared dot by dot, which checks that the seeding does not
        // change between constructions.
        ButtonNetwork a, b;
        QCOMPARE(a.dots().size(), 16);
        for (int i = 0; i < 16; ++i) {
            const auto &d = a.dots().at(i);
            QCOMPARE(d.x, b.dots().at(i).x);
            // Every fifth dot (0, 5, 10 and 15) is an accent.
            QCOMPARE(d.accent, i % 5 == 0);
            QVERIFY(d.x >= 0 && d.x < 200 && d.y >= 0 && d.y < 200);
            QVERIFY(std::abs(d.vx) <= 0.35 && std::abs(d.vy) <= 0.35);
        }
    }

    void dotsBounce()
    {
        // Fields are x, y, vx, vy, accent. One move takes x to 200.2 and y to -0.1, past both
        // edges, and flips both speeds.
        ButtonNetwork::Dot d{199.9, 0.1, 0.3, -0.2, false};
        d.move(); // crosses both edges: may sit outside for one frame, then turns back
        QVERIFY(d.x > 200 && d.y < 0);
        QCOMPARE(d.vx, -0.3);
        QCOMPARE(d.vy, 0.2);
        d.move();
        // The flipped speeds bring the dot back to 199.9 and 0.1 on the next move.
        QVERIFY(d.x < 200.2 && d.y > -0.1);
        // A dot sitting exactly on the edge and moving outward is turned back too.
        ButtonNetwork::Dot edge{200, 0, 0, 0, false};
        edge.vx = 0.5;
        edge.move();
        QCOMPARE(edge.vx, -0.5);
    }

    void linkOpacities()
    {
        // Consistent with a linear fall of 0.35·(1 − d/70), reaching zero at 70. At 69.9 that is
        // 0.35·0.1/70 = 0.0005.
        QCOMPARE(ButtonNetwork::linkOpacity(70), 0.0);
        QCOMPARE(ButtonNetwork::linkOpacity(100), 0.0);
        QVERIFY(qAbs(ButtonNetwork::linkOpacity(69.9) - 0.0005) < 1e-6);
        QCOMPARE(ButtonNetwork::linkOpacity(0), 0.35);
    }

    void paintsLinksUnderDots()
    {
        ButtonNetwork net;
        auto &dots = net.dots();
        // The first two dots are 10 apart, well under 70, so they are linked. The third is far
        // from both. The .5 offsets put the dots on pixel centres.
        dots = {{50.5, 50.5, 0, 0, true}, {60.5, 50.5, 0, 0, false}, {150, 150, 0, 0, false}};
        QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        net.paint(&p);
        p.end();
        // Accent dot amber, on top of the link; link between the two close dots; nothing elsewhere.
        const QColor accent = image.pixelColor(50, 50);
        QVERIFY(accent.red() > 200 && accent.blue() < 100);
        QVERIFY(qGray(image.pixel(55, 50)) > 40);
        QCOMPARE(qGray(image.pixel(100, 100)), 0);
    }
};

QTEST_GUILESS_MAIN(TestHomeRules)
#include "tst_home_rules.moc"
