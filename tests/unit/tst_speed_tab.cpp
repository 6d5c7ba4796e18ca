/*
 * Tests of the speed tab. The pure helpers are checked first with data rows: ping quality buckets,
 * gauge fraction and number text, and the stored record format. Full runs go through a Fixture
 * that wires a SpeedTabController to a loopback SpeedServer, a private data directory and a
 * Storage. The Fixture records each distinct phase the controller passes through, so tests can
 * compare whole phase sequences. The server's failure, rate and cut-short controls let tests fail,
 * stop or drop a run and then check what reaches storage and history.
 */
#include "core/storage.h"
#include "screens/speed/gauge_painter.h"
#include "screens/speed/speed_result.h"
#include "screens/speed/speed_tab_controller.h"
#include "support/coro_wait.h"
#include "support/speed_server.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>

namespace
{

// A whole ping, download and upload run against the loopback peer gets sixty seconds; waitFor
// returns false after that.
constexpr int kRunTimeoutMs = 60000;

// Builds one stored entry. minute is zero-padded into the timestamp, so 7 gives "14:07:00.000".
// down prints in shortest form, so 1e6 becomes "1000000". vpn goes in as raw JSON, so passing
// "\"true\"" yields a string, not a boolean.
QString record(int minute, double down = 1e6, const char *vpn = "false")
{
    return QStringLiteral(
               R"({"t":"2026-03-05T14:%1:00.000","d":%2,"u":500000,"p":20,"j":1,"v":%3})")
        .arg(minute, 2, 10, QLatin1Char('0'))
        .arg(QString::number(down, 'f', QLocale::FloatingPointShortest))
        .arg(QLatin1String(vpn));
}

// A tab wired to a loopback speed-test peer and a private preferences file.
struct Fixture {
    // Declared before storage, so it is constructed first and destroyed last.
    ScopedDataDir dataDir;
    Storage storage;
    SpeedServer server;
    // Held by pointer so closedTabSavesNothing can destroy the controller in the middle of a run.
    std::unique_ptr<SpeedTabController> tab;
    QList<SpeedTabController::Phase> phases;
    // Read through the callback at each call, so a test can flip it while a run is going.
    bool vpn = false;

    explicit Fixture(const QStringList &stored = {})
    {
        // Storage must be initialised before any list is written. Entries are stored before the
        // controller exists, so its history already holds them, as the 20-entry check shows.
        testing::wait(storage.init());
        if (!stored.isEmpty())
            testing::wait(storage.setList(SpeedResult::kKey, stored));
        tab = std::make_unique<SpeedTabController>();
        tab->setStorage(&storage);
        const QUrl url = server.url();
        // Each run gets a fresh engine aimed at this fixture's server; the url is captured by
        // value.
        tab->setEngineFactory([url] { return std::make_shared<SpeedTest>(url); });
        tab->setVpnConnected([this] { return vpn; });
        QObject::connect(tab.get(), &SpeedTabController::changed, [this] {
            // Repeated changed signals within one phase are collapsed, so phases lists each stage
            // once in order.
            if (phases.isEmpty() || phases.last() != tab->phase())
                phases.append(tab->phase());
        });
    }

    bool waitFor(SpeedTabController::Phase phase)
    {
        // Polls while running the event loop, so the run's network work keeps going during the
        // wait.
        return QTest::qWaitFor([&] { return tab->phase() == phase; }, kRunTimeoutMs);
    }
};

} // namespace

class TestSpeedTab : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quality_data()
    {
        QTest::addColumn<double>("ms");
        QTest::addColumn<QString>("key");
        // The rows fix the boundaries: below 60 ms is excellent, 60 up to 120 is good, 120 up to
        // 250 is ok, and 250 or more is slow. NaN also counts as slow.
        QTest::newRow("0") << 0.0 << "ping_excellent";
        QTest::newRow("59.9") << 59.9 << "ping_excellent";
        QTest::newRow("60") << 60.0 << "ping_good";
        QTest::newRow("119.9") << 119.9 << "ping_good";
        QTest::newRow("120") << 120.0 << "ping_ok";
        QTest::newRow("249.9") << 249.9 << "ping_ok";
        QTest::newRow("250") << 250.0 << "ping_slow";
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << "ping_slow";
    }
    void quality()
    {
        QFETCH(double, ms);
        QFETCH(QString, key);
        QCOMPARE(SpeedTabController::quality(ms), key);
    }

    void gaugeFraction_data()
    {
        QTest::addColumn<double>("mbps");
        QTest::addColumn<double>("fraction");
        // The rows fix a dial of seven equal segments. It is linear from 0 to the first tick at 1,
        // 3 sits halfway into the second segment, 100 at the sixth and 500 fills the dial.
        // Negatives clamp to 0; NaN and anything past 500 clamp to full.
        QTest::newRow("0: empty dial") << 0.0 << 0.0;
        QTest::newRow("negative") << -3.0 << 0.0;
        QTest::newRow("0.5") << 0.5 << 0.5 / 7;
        QTest::newRow("1: the first tick") << 1.0 << 1.0 / 7;
        QTest::newRow("3") << 3.0 << 1.5 / 7;
        QTest::newRow("100") << 100.0 << 6.0 / 7;
        QTest::newRow("300") << 300.0 << 6.5 / 7;
        QTest::newRow("500") << 500.0 << 1.0;
        QTest::newRow("800: no further than 500+") << 800.0 << 1.0;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 1.0;
    }
    void gaugeFraction()
    {
        QFETCH(double, mbps);
        QFETCH(double, fraction);
        // A tolerance is used because values such as 1.5/7 have no exact binary form.
        QVERIFY(std::abs(GaugePainter::fractionFor(mbps) - fraction) < 1e-12);
    }

    void gaugeNumber_data()
    {
        QTest::addColumn<double>("mbps");
        QTest::addColumn<QString>("text");
        QTest::newRow("one decimal") << 37.44 << "37.4";
        QTest::newRow("rounds up to 100.0") << 99.96 << "100.0";
        QTest::newRow("100 and up: none") << 100.0 << "100";
        QTest::newRow("254") << 254.4 << "254";
        QTest::newRow("zero") << 0.0 << "0.0";
    }
    void gaugeNumber()
    {
        QFETCH(double, mbps);
        QFETCH(QString, text);
        // numberFor takes bytes per second, so 37.44 Mbps becomes 4,680,000 B/s. 99.96 keeps its
        // decimal as "100.0", so only inputs of 100 and up drop it.
        QCOMPARE(GaugePainter::numberFor(mbps * 1e6 / 8), text);
    }

    void recordFormat()
    {
        // The expected text fixes the key order t, d, u, p, j, v and the shortest number form,
        // such as 1250000 and 500000.5.
        const SpeedResult result{
            QStringLiteral("2026-03-05T14:30:12.123"), 1250000, 500000.5, 23.25, 1.5, true};
        const QString expected =
            QStringLiteral(R"({"t":"2026-03-05T14:30:12.123","d":1250000,"u":500000.5,)"
                           R"("p":23.25,"j":1.5,"v":true})");
        QCOMPARE(result.toJson(), expected);
        const auto back = SpeedResult::fromJson(result.toJson());
        QVERIFY(back);
        QCOMPARE(back->time, result.time);
        QCOMPARE(back->upload, 500000.5);
        QCOMPARE(back->viaVpn, true);
    }

    void readingRecords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("viaVpn");
        // v is optional and only JSON true counts as VPN. t must read as a date, with a
        // microsecond fraction allowed. d, u, p and j must be numbers. Anything that is not an
        // object, or not JSON at all, is unreadable.
        QTest::newRow("complete") << record(1, 1e6, "true") << true << true;
        QTest::newRow("v missing: direct")
            << R"({"t":"2026-03-05T14:30:12.5","d":1,"u":2,"p":3,"j":4})" << true << false;
        QTest::newRow("v not the value true") << record(1, 1e6, "\"true\"") << true << false;
        QTest::newRow("fraction in microseconds")
            << R"({"t":"2026-03-05T14:30:12.123456","d":1,"u":2,"p":3,"j":4,"v":true})" << true
            << true;
        QTest::newRow("d not a number")
            << R"({"t":"2026-03-05T14:30:12","d":"fast","u":2,"p":3,"j":4,"v":true})" << false
            << false;
        QTest::newRow("j missing")
            << R"({"t":"2026-03-05T14:30:12","d":1,"u":2,"p":3})" << false << false;
        QTest::newRow("t not a date")
            << R"({"t":"yesterday","d":1,"u":2,"p":3,"j":4})" << false << false;
        QTest::newRow("not an object") << "[1,2,3]" << false << false;
        QTest::newRow("not JSON") << "garbage" << false << false;
    }
    void readingRecords()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        QFETCH(bool, viaVpn);
        const auto result = SpeedResult::fromJson(text);
        QCOMPARE(result.has_value(), readable);
        if (result)
            QCOMPARE(result->viaVpn, viaVpn);
    }

    void completeRunAddsTheNewestEntry()
    {
        // 20 stored tests and one unreadable entry: the new result pushes the oldest out.
        QStringList stored;
        // Stored newest first: minute 20 at index 0 down to minute 1 at 19. The broken entry
        // inserted at index 3 makes 21 strings but only 20 readable ones.
        for (int minute = 20; minute >= 1; --minute)
            stored.append(record(minute));
        stored.insert(3, QStringLiteral("{broken"));
        Fixture f(stored);
        QCOMPARE(f.tab->history().size(), 20);
        // Connected when the test begins, disconnected right after: the entry says VPN.
        f.vpn = true;
        // The first changed signal after start turns vpn off. The entry still says VPN, so the
        // controller reads the state when the run begins.
        QObject::connect(f.tab.get(), &SpeedTabController::changed, [&] { f.vpn = false; });

        f.tab->start();
        QVERIFY(f.waitFor(SpeedTabController::Done));
        using P = SpeedTabController;
        QCOMPARE(f.phases, (QList<P::Phase>{P::Ping, P::Download, P::Upload, P::Done}));
        QVERIFY(*f.tab->downloadResult() > 0 && *f.tab->uploadResult() > 0);
        QVERIFY(f.tab->pingResult() && f.tab->jitterResult());
        // Once Done, the live reading is cleared and the gauge holds the final download figure.
        QCOMPARE(f.tab->live(), 0.0);
        QCOMPARE(f.tab->gaugeValue(), *f.tab->downloadResult());

        const QStringList saved = f.storage.getList(SpeedResult::kKey);
        QCOMPARE(saved.size(), 20);
        // The new entry comes first, then minutes 20–18 and 17–2. Both the unreadable entry and
        // minute 1 are gone, so 20 are kept.
        QCOMPARE(saved.mid(1), stored.mid(0, 3) + stored.mid(4, 16)); // oldest (minute 1) gone
        const QJsonObject newest = QJsonDocument::fromJson(saved.first().toUtf8()).object();
        // t, d, u, p, j and v, with nothing else.
        QCOMPARE(newest.keys().size(), 6);
        QCOMPARE(newest.value(QStringLiteral("v")).toBool(), true);
        QCOMPARE(newest.value(QStringLiteral("d")).toDouble(), *f.tab->downloadResult());
        QVERIFY(saved.first().startsWith(QStringLiteral("{\"t\":\"")));
        QCOMPARE(f.tab->history().first().time, newest.value(QStringLiteral("t")).toString());
    }

    void failureKeepsEarlierResults()
    {
        Fixture f({record(1)});
        // Upload requests fail from the first one, so ping and download finish and the run fails
        // at upload.
        f.server.failFrom(SpeedServer::Upload, 0);
        f.tab->start();
        QVERIFY(f.waitFor(SpeedTabController::Failed));
        QCOMPARE(f.phases.last(), SpeedTabController::Failed);
        QVERIFY(f.tab->pingResult() && f.tab->downloadResult());
        QVERIFY(!f.tab->uploadResult());
        QCOMPARE(f.tab->uploadText(), QStringLiteral("—"));
        QCOMPARE(f.tab->uploadSub(), QString());
        QCOMPARE(f.tab->statusKey(), QStringLiteral("speed_failed"));
        QCOMPARE(f.tab->gaugeValue(), 0.0);
        // A failed run writes nothing, and the earlier entry stays as it was.
        QCOMPARE(f.storage.getList(SpeedResult::kKey), QStringList{record(1)});
        QCOMPARE(f.tab->history().size(), 1);
    }

    void stopDuringDownloadKeepsPingAndLaterRunIsUndisturbed()
    {
        Fixture f;
        // A slowed download keeps the run in the Download phase long enough to stop it.
        f.server.setDownloadRate(1'000'000);
        f.tab->start();
        QVERIFY(f.waitFor(SpeedTabController::Download));
        f.tab->stop();
        // Stopping is immediate: the phase is already Idle when stop returns, and the ping figures
        // survive.
        QCOMPARE(f.tab->phase(), SpeedTabController::Idle);
        QCOMPARE(f.tab->statusKey(), QStringLiteral("speed_ready"));
        QVERIFY(f.tab->pingResult() && f.tab->jitterResult());
        QVERIFY(!f.tab->downloadResult());
        QCOMPARE(f.tab->live(), 0.0);

        // Start again at once, while the stopped run still finishes its chunk in hand.
        f.server.setDownloadRate(0);
        f.phases.clear();
        f.tab->start();
        QVERIFY(f.waitFor(SpeedTabController::Done));
        using P = SpeedTabController;
        QCOMPARE(f.phases, (QList<P::Phase>{P::Ping, P::Download, P::Upload, P::Done}));
        // Only the second run saved, even though the stopped run was still finishing its chunk.
        QCOMPARE(f.storage.getList(SpeedResult::kKey).size(), 1);
    }

    void stoppedRunChangesNothingWhenItReturns()
    {
        Fixture f;
        f.server.setDownloadRate(1'000'000);
        f.tab->start();
        QVERIFY(f.waitFor(SpeedTabController::Download));
        f.tab->stop();
        f.phases.clear();
        // One cut-short download shows that the stopped run's transfer has ended. The extra 200 ms
        // gives any late callback time to touch the phase, history or storage.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.downloadsCutShort(), 1, 10000); // it has returned
        QTest::qWait(200);
        QVERIFY(f.phases.isEmpty());
        QCOMPARE(f.tab->phase(), SpeedTabController::Idle);
        QVERIFY(f.tab->history().isEmpty());
        QCOMPARE(f.server.requests(SpeedServer::Upload), 0);
        QVERIFY(f.storage.getList(SpeedResult::kKey).isEmpty());
    }

    void closedTabSavesNothing()
    {
        Fixture f;
        f.server.setDownloadRate(1'000'000);
        f.tab->start();
        QVERIFY(f.waitFor(SpeedTabController::Download));
        // Destroying the controller mid-download must keep the upload from starting and leave
        // nothing saved.
        f.tab.reset();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.downloadsCutShort(), 1, 10000);
        QTest::qWait(200);
        QCOMPARE(f.server.requests(SpeedServer::Upload), 0);
        QVERIFY(f.storage.getList(SpeedResult::kKey).isEmpty());
    }

    void clearHistoryEmptiesTheStoredList()
    {
        Fixture f({record(2), record(1)});
        QCOMPARE(f.tab->history().size(), 2);
        f.tab->clearHistory();
        QVERIFY(f.tab->history().isEmpty());
        QVERIFY(f.tab->historyRows().isEmpty());
        // History empties at once, while the stored list is polled because its write may land
        // later.
        QTRY_VERIFY(f.storage.getList(SpeedResult::kKey).isEmpty());
    }

    void cardTexts()
    {
        // 1,250,000 bytes per second down shows as 10.0 Mbps and the stored 500000 up as 4.0. The
        // time is cut to the minute, with a space in place of the T.
        Fixture f({record(7, 1'250'000, "true")});
        // No run yet, so the card shows a dash and has no quality key.
        QCOMPARE(f.tab->downloadText(), QStringLiteral("—"));
        QCOMPARE(f.tab->pingQualityKey(), QString());
        const QVariantMap row = f.tab->historyRows().first().toMap();
        QCOMPARE(row.value(QStringLiteral("vpn")).toBool(), true);
        QCOMPARE(row.value(QStringLiteral("down")).toString(), QStringLiteral("10.0"));
        QCOMPARE(row.value(QStringLiteral("up")).toString(), QStringLiteral("4.0"));
        QCOMPARE(row.value(QStringLiteral("ping")).toString(), QStringLiteral("20 ms"));
        QCOMPARE(row.value(QStringLiteral("time")).toString(), QStringLiteral("2026-03-05 14:07"));
    }
};

QTEST_GUILESS_MAIN(TestSpeedTab)
#include "tst_speed_tab.moc"
