/*
 * Tests the home tab's controller against a fixture that scripts the account answer (server list,
 * stored choice, auto-connect preference), reports core states on demand and records each start,
 * stop and replace of the core. Each test gets a fresh fixture in init and drops it in cleanup,
 * and builds its HomeController only after the fixture is set, because the controller reads the
 * servers and the choice as it is made. Actions are coroutine tasks run to their end with
 * testing::wait. The VPN state arrives later, so it is polled with QTRY. Outcomes are read from
 * the core's counters, the message host's text and error flag, and the VPN controller's state and
 * stored choice.
 */
#include "core/build_config.h"
#include "core/i18n.h"
#include "screens/home/home_account.h"
#include "screens/home/home_controller.h"
#include "services/server_picker.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/home_fixture.h"
#include "ui/message_host.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QtTest>

using namespace std::chrono_literals;
using State = VpnController::State;

// The home tab's actions against a scripted account peer and a scripted core.
class TestHomeController : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeFixture> fx;

    // Builds the account answer the fixture serves. Only the server list varies between tests; the
    // address and the 5 GB daily quota stay fixed.
    static QJsonObject meWith(const QJsonArray &servers)
    {
        return {{"email", "user@example.com"}, {"daily_quota_gb", 5}, {"servers", servers}};
    }
    // A missing id reads as 0, which the fallback table uses for "no server".
    static qint64 idOf(const QVariantMap &server) { return server.value("server_id").toLongLong(); }
    VpnController *vpn() { return VpnController::instance(); }
    // One press of the toggle, run to its end. The Connected state comes after the task returns,
    // so it is polled rather than compared once.
    void connectTo(HomeController &home)
    {
        testing::wait(home.toggleTask());
        QTRY_COMPARE(vpn()->state(), State::Connected);
    }

private Q_SLOTS:
    // Messages are compared against Tr::t lookups, so the language is fixed once for the whole
    // run.
    void initTestCase() { Tr::instance()->setLanguage("en"); }
    void init()
    {
        // A fresh fixture per test keeps the core's counters and the account request count local
        // to it. The message host is a shared singleton whose text the refusal tests compare, so
        // it is cleared as well.
        fx = std::make_unique<HomeFixture>();
        MessageHost::instance()->dismiss();
    }
    void cleanup() { fx.reset(); }

    void serverFallbacks_data()
    {
        QTest::addColumn<QJsonArray>("servers");
        QTest::addColumn<qint64>("choice");
        // The id HomeController::server() should report, or 0 when it should have none.
        QTest::addColumn<qint64>("expected"); // 0: none
        const auto a = HomeFixture::server(11, "A", "DE");
        const auto b = HomeFixture::server(12, "B", "NL");
        // The false passed after the links marks this server as unavailable, so it is never a
        // fallback target.
        const auto off = HomeFixture::server(13, "Off", "FR", {}, false);
        auto linkless = HomeFixture::server(14, "NoLink", "SE");
        // Listed and enabled, but with no link to connect with, so it counts as unusable.
        linkless["links"] = QJsonArray();
        QTest::newRow("chosen server") << QJsonArray{a, b} << qint64(12) << qint64(12);
        // Choice 99 is not in the list, so the first usable server, 11, takes its place.
        QTest::newRow("chosen server left the list")
            << QJsonArray{a, b} << qint64(99) << qint64(11);
        QTest::newRow("chosen server not available")
            << QJsonArray{off, b} << qint64(13) << qint64(12);
        QTest::newRow("chosen server without links")
            << QJsonArray{linkless, a} << qint64(14) << qint64(11);
        // Choice 0 means automatic. With nothing measured yet, the first usable server in list
        // order wins: "off" is skipped and b (12) comes before a.
        QTest::newRow("automatic before any choice")
            << QJsonArray{off, b, a} << qint64(0) << qint64(12);
        // With no usable server, server() gives an empty map (id 0) and hasServer() is false.
        QTest::newRow("nothing usable") << QJsonArray{off, linkless} << qint64(13) << qint64(0);
        QTest::newRow("no servers") << QJsonArray{} << qint64(0) << qint64(0);
    }
    void serverFallbacks()
    {
        QFETCH(QJsonArray, servers);
        QFETCH(qint64, choice);
        QFETCH(qint64, expected);
        fx->setMe(meWith(servers));
        fx->setChoice(choice);
        HomeController home;
        QCOMPARE(idOf(home.server()), expected);
        QCOMPARE(home.hasServer(), expected != 0);
    }

    // With a warm measurement the automatic choice takes the server that answered, even when it
    // is not first in the list; the connection carries its link and name.
    void automaticChoiceConnectsToTheFastest()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress("127.0.0.22")));
        testing::wait(
            ServerPicker::pingAll({"127.0.0.21", "127.0.0.22"}, 0ms, listener.serverPort()));
        // Confirms the measurement is warm before the controller exists, so the automatic choice
        // has a value to go by.
        QVERIFY(ServerPicker::pingOf("127.0.0.22").value_or(-1) >= 0);

        fx->setMe(meWith(
            {HomeFixture::server(21, "Slow", "DE"), HomeFixture::server(22, "Quick", "TR")}));
        HomeController home;
        // Before any press, server() still shows the first listed server; the measured choice only
        // applies once the connect runs.
        QCOMPARE(idOf(home.server()), 21); // until the choice has run
        connectTo(home);
        QCOMPARE(idOf(home.server()), 22);
        QCOMPARE(fx->core().starts.size(), 1);
        // The core is started under the product name joined to the chosen server's name.
        QCOMPARE(fx->core().starts.last().name, QStringLiteral("QarnVPN · Quick"));
        // The title ends in the flag built from the country code, here TR, and then the server's
        // name.
        QVERIFY(home.serverTitle().endsWith(QStringLiteral("🇹🇷 Quick")));
    }

    // key is the translation key of the expected error. refreshes says whether the refusal
    // triggers a new account request.
    void refusals_data()
    {
        QTest::addColumn<QJsonArray>("servers");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("no usable server")
            << QJsonArray{HomeFixture::server(31, "A", "DE", {}, false)} << "no_server" << true;
        // The trailing false on an enabled server is what these rows use for a server whose
        // allowance is used up.
        QTest::newRow("allowance used up")
            << QJsonArray{HomeFixture::server(32, "A", "DE", {}, true, false)} << "quota_finished"
            << false;
    }
    void refusals()
    {
        QFETCH(QJsonArray, servers);
        QFETCH(QString, key);
        QFETCH(bool, refreshes);
        fx->setMe(meWith(servers));
        // The choice points at the only server, so the refusal comes from that server's own state
        // and not from a fallback.
        fx->setChoice(servers.first()["server_id"].toInteger());
        HomeController home;
        // Account requests are counted before the press, so only a request caused by the press
        // shows up.
        const int before = fx->meRequests();
        testing::wait(home.toggleTask());
        QCOMPARE(MessageHost::instance()->text(), Tr::instance()->t(key));
        QVERIFY(MessageHost::instance()->error());
        QVERIFY(fx->core().starts.isEmpty());
        QCOMPARE(vpn()->state(), State::Disconnected);
        // The account is fetched again only when no server was usable. That fetch is asynchronous,
        // so it is polled.
        if (refreshes)
            QTRY_COMPARE(fx->meRequests(), before + 1);
        else
            QCOMPARE(fx->meRequests(), before);
    }

    void failedConnectionShowsTheReason()
    {
        auto broken = HomeFixture::server(33, "Broken", "DE");
        // A link the core cannot use makes the start fail, and the failure is shown as an error
        // message.
        broken["links"] = QJsonArray{"nonsense"};
        fx->setMe(meWith({broken}));
        HomeController home;
        testing::wait(home.toggleTask());
        QCOMPARE(MessageHost::instance()->text(), Tr::instance()->t("vpn_start_failed"));
        QVERIFY(MessageHost::instance()->error());
    }

    // Measuring the servers leaves the state disconnected; a second press meanwhile must not
    // start a second connection.
    void secondPressDuringTheChoiceIsIgnored()
    {
        fx->setMe(meWith({HomeFixture::server(51, "A", "DE"), HomeFixture::server(52, "B", "NL")}));
        HomeController home;
        // The first press is still measuring the servers and the state is still Disconnected, so
        // only the controller's own busy check can stop the second press from starting again.
        home.toggle();
        home.toggle();
        QTRY_COMPARE(vpn()->state(), State::Connected);
        // Leaves time for a late second start to appear before the count is checked.
        QTest::qWait(100);
        QCOMPARE(fx->core().starts.size(), 1);
        // Once the choice is over, the button works again.
        testing::wait(home.toggleTask());
        QTRY_COMPARE(vpn()->state(), State::Disconnected);
        connectTo(home);
        QCOMPARE(fx->core().starts.size(), 2);
    }

    void pressWhileBusyIsIgnored_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("connecting") << "CONNECTING";
        QTest::newRow("disconnecting") << "DISCONNECTING";
    }
    void pressWhileBusyIsIgnored()
    {
        QFETCH(QString, state);
        fx->setMe(meWith({HomeFixture::server(34, "A", "DE")}));
        // The fixture reports the core as busy before the controller is built, so the press meets
        // a transitional state.
        fx->report(state);
        // The baseline is taken after the state report, so only stops caused by the press count.
        const int stops = fx->core().stopCount;
        HomeController home;
        testing::wait(home.toggleTask());
        QVERIFY(fx->core().starts.isEmpty());
        QCOMPARE(fx->core().stopCount, stops);
    }

    // Connected to A: picking A again only stores the choice, picking B moves the tunnel,
    // switching to automatic reconnects only when the automatic choice is another server.
    void chooseReconnectsOnlyOnChange_data()
    {
        QTest::addColumn<qint64>("pick");
        QTest::addColumn<bool>("moves");
        QTest::newRow("same server") << qint64(41) << false;
        QTest::newRow("other server") << qint64(42) << true;
        QTest::newRow("automatic lands on the same server") << qint64(0) << false;
    }
    void chooseReconnectsOnlyOnChange()
    {
        QFETCH(qint64, pick);
        QFETCH(bool, moves);
        fx->setMe(meWith({HomeFixture::server(41, "A", "DE"), HomeFixture::server(42, "B", "NL")}));
        // A is chosen first, so the connection starts on 41.
        fx->setChoice(41);
        HomeController home;
        connectTo(home);
        const int stops = fx->core().stopCount;
        QList<State> states;
        // Records every state change during the choice, so the checks below can prove that no
        // Disconnected or Disconnecting state passed on the way.
        QObject::connect(vpn(), &VpnController::changed, &home,
                         [&] { states.append(vpn()->state()); });
        testing::wait(home.chooseTask(pick));
        // The pick is stored in every row, including 0 for automatic.
        QCOMPARE(vpn()->serverChoice(), pick);
        // Moved by replacing the core alone: the session is never stopped on the way.
        QCOMPARE(fx->core().replaceCount, moves ? 1 : 0);
        QCOMPARE(fx->core().stopCount, stops + (moves ? 1 : 0));
        QCOMPARE(fx->core().starts.size(), moves ? 2 : 1);
        if (moves) {
            QCOMPARE(fx->core().starts.last().name, QStringLiteral("QarnVPN · B"));
            QTRY_COMPARE(vpn()->state(), State::Connected);
        }
        QVERIFY(!states.contains(State::Disconnected));
        QVERIFY(!states.contains(State::Disconnecting));
    }

    // While disconnected a choice is only stored.
    void chooseWhileDisconnectedOnlyStores()
    {
        fx->setMe(meWith({HomeFixture::server(43, "A", "DE"), HomeFixture::server(44, "B", "NL")}));
        HomeController home;
        // With no connection, the choice is only stored. server() reflects it at once and the core
        // is never started.
        testing::wait(home.chooseTask(44));
        QCOMPARE(vpn()->serverChoice(), 44);
        QCOMPARE(idOf(home.server()), 44);
        QVERIFY(fx->core().starts.isEmpty());
    }

    void autoConnectOncePerShell()
    {
        fx->setMe(meWith({HomeFixture::server(51, "A", "DE")}));
        fx->setAutoConnect(true);
        {
            HomeController home;
            testing::wait(home.maybeAutoConnectTask());
            // autoTried is set by the attempt itself and stays set for this controller.
            QVERIFY(home.autoTried());
            QTRY_COMPARE(vpn()->state(), State::Connected);
            // Disconnecting by hand and asking again checks that the stored autoTried flag blocks
            // a second attempt, even though the tunnel is down.
            testing::wait(vpn()->disconnect());
            QTRY_COMPARE(vpn()->state(), State::Disconnected);
            testing::wait(home.maybeAutoConnectTask()); // the same shell: no second attempt
            QCOMPARE(fx->core().starts.size(), 1);
        }
        HomeController next; // a new sign-in makes one new attempt
        testing::wait(next.maybeAutoConnectTask());
        QCOMPARE(fx->core().starts.size(), 2);
    }

    void autoConnectSkips_data()
    {
        QTest::addColumn<bool>("autoConnect");
        QTest::addColumn<QString>("state");
        // Whether the controller counts the attempt as made. With the preference off it stays
        // false. A tunnel that is up or coming up marks it tried, yet nothing is started.
        QTest::addColumn<bool>("tried");
        QTest::newRow("preference off") << false << "DISCONNECTED" << false;
        QTest::newRow("tunnel already up") << true << "CONNECTED" << true;
        QTest::newRow("tunnel coming up") << true << "CONNECTING" << true;
    }
    void autoConnectSkips()
    {
        QFETCH(bool, autoConnect);
        QFETCH(QString, state);
        QFETCH(bool, tried);
        fx->setMe(meWith({HomeFixture::server(52, "A", "DE")}));
        fx->setAutoConnect(autoConnect);
        fx->report(state);
        const int stops = fx->core().stopCount;
        HomeController home;
        testing::wait(home.maybeAutoConnectTask());
        QCOMPARE(home.autoTried(), tried);
        QVERIFY(fx->core().starts.isEmpty());
        QCOMPARE(fx->core().stopCount, stops);
    }

    void autoConnectWaitsForTheFirstFrame()
    {
        fx->setMe(meWith({HomeFixture::server(53, "A", "DE")}));
        fx->setAutoConnect(true);
        // The controller holds off auto-connect until the window's first frame. The window is
        // neither sized nor shown yet, so no frame can come.
        QQuickWindow window;
        HomeController home;
        home.setWindow(&window);
        // Gives an early attempt time to happen before asserting that none did.
        QTest::qWait(50);
        QVERIFY(!home.autoTried());
        window.resize(100, 100);
        window.show();
        QTRY_VERIFY(home.autoTried());
        QTRY_COMPARE(fx->core().starts.size(), 1);
    }

    void updateNoticeAddress()
    {
        // A download_url in the update record is used as it is. Without one, the notice falls back
        // to the website's download anchor.
        QCOMPARE(HomeAccount::updateUrl({{"download_url", "https://dl.example/q.exe"}}),
                 QStringLiteral("https://dl.example/q.exe"));
        QCOMPARE(HomeAccount::updateUrl({{"latest_version_name", "1.2"}}),
                 BuildConfig::website() + QStringLiteral("/#download"));
    }

    // A tab that is gone by the time its action ends shows nothing.
    void goneTabShowsNothing()
    {
        // Two servers never measured before: the automatic choice has to ping them first.
        fx->setMe(meWith({HomeFixture::server(55, "A", "DE", {}, true, false),
                          HomeFixture::server(56, "B", "DE", {}, true, false)}));
        // Allocated with new, so it can be deleted while its task is still suspended.
        auto *home = new HomeController;
        auto task = home->toggleTask(); // suspended in the automatic choice
        delete home;
        testing::wait(std::move(task));
        // The task still runs to its end, but after the controller is gone no message reaches the
        // shared host.
        QVERIFY(!MessageHost::instance()->shown());
    }
};

// A full application, not a GUI-less one, because autoConnectWaitsForTheFirstFrame creates and
// shows a QQuickWindow.
QTEST_MAIN(TestHomeController)
#include "tst_home_controller.moc"
