/*
 * Exercises the home tab's QML in a real window through HomeFixture, which scripts the account
 * peer (setMe, setInfo, meRequests) and the VPN core (report, dropped, starts, stopCount). Each
 * test sets the account first, shows HomeTab through showTab, then drives the state through the
 * fixture or the mouse and checks items by objectName. The checks cover the connect button's
 * labels, colours, busy ring and animated network, the state line in English and Arabic, the
 * kill-switch notice, the server sheet rows, the account pieces and the three refresh triggers.
 * Lookups go through find, which falls back to walking the visual tree.
 */
#include "core/api.h"
#include "core/i18n.h"
#include "screens/home/button_network_item.h"
#include "screens/home/home_account.h"
#include "screens/home/home_controller.h"
#include "state/vpn_controller.h"
#include "support/home_fixture.h"
#include "support/qml_harness.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

// The home tab's real QML in a real window, driven through the account peer and a scripted core.
class TestHomeUi : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeFixture> fx;
    std::unique_ptr<QmlHarness> ui;
    QQuickItem *tab = nullptr;

    // Base account with an email, a 5 GB quota and the given servers; keys in extra are added, and
    // since insert replaces existing keys they can also override the base ones.
    static QJsonObject me(const QJsonArray &servers, const QJsonObject &extra = {})
    {
        QJsonObject m{{"email", "user@example.com"}, {"daily_quota_gb", 5}, {"servers", servers}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            m.insert(it.key(), it.value());
        return m;
    }
    // Items of the visual tree, also those of popups and list delegates (which findChild misses).
    static QQuickItem *visual(QQuickItem *root, const QString &name)
    {
        // Depth-first, a parent before its children, returning the first match; a null root ends
        // that branch.
        if (!root)
            return nullptr;
        if (root->objectName() == name)
            return root;
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *found = visual(child, name))
                return found;
        }
        return nullptr;
    }
    // The harness lookup is tried first; the visual tree is walked from the content item only when
    // that lookup returns null.
    QQuickItem *find(const QString &name)
    {
        QQuickItem *item = ui->find(name);
        return item ? item : visual(ui->window()->contentItem(), name);
    }
    QString textOf(const QString &name)
    {
        QQuickItem *item = find(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    bool shown(const QString &name)
    {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    }
    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(ui->window(), Qt::LeftButton, {}, centre.toPoint());
    }
    // Fails with the harness's QML errors if the page cannot be built, then waits for a rendered
    // frame.
    void showTab()
    {
        tab = ui->showPage(QStringLiteral("HomeTab"));
        QVERIFY2(tab, qPrintable(ui->errors().join('\n')));
        QVERIFY(ui->waitForFrame());
    }
    // Reads the tab's own HomeController; showTab must have run first, as tab starts as null.
    HomeController *controller() { return tab->property("controller").value<HomeController *>(); }

private Q_SLOTS:
    void init()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        fx = std::make_unique<HomeFixture>();
        ui = std::make_unique<QmlHarness>();
    }
    void cleanup()
    {
        ui.reset();
        fx.reset();
    }

    void buttonFollowsTheState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QColor>("light");
        QTest::addColumn<QColor>("dark");
        QTest::addColumn<bool>("ring");
        QTest::addColumn<bool>("ticking");
        QTest::newRow("disconnected")
            << "DISCONNECTED"
            << "Connect"
            << "Not connected" << QColor("#3A5068") << QColor("#14283C") << false << false;
        // A state the button has no look for falls back to the disconnected look.
        QTest::newRow("unknown") << "RECONNECTING"
                                 << "Connect"
                                 << "Not connected" << QColor("#3A5068") << QColor("#14283C")
                                 << false << false;
        QTest::newRow("connecting")
            << "CONNECTING"
            << "Connecting…"
            << "Connecting…" << QColor("#FFD36B") << QColor("#E59A00") << true << false;
        // Disconnecting shares the connecting label, colours and ring but has its own state line.
        QTest::newRow("disconnecting")
            << "DISCONNECTING"
            << "Connecting…"
            << "Disconnecting…" << QColor("#FFD36B") << QColor("#E59A00") << true << false;
        // The 7 seconds passed to report format as 00:00:07; only this state shows the speed pills
        // and runs the network animation.
        QTest::newRow("connected") << "CONNECTED"
                                   << "Disconnect"
                                   << "Connected & secure · 00:00:07" << QColor("#22C3A6")
                                   << QColor("#07705F") << false << true;
    }
    void buttonFollowsTheState()
    {
        QFETCH(QString, state);
        QFETCH(QString, label);
        QFETCH(QString, line);
        QFETCH(QColor, light);
        QFETCH(QColor, dark);
        QFETCH(bool, ring);
        QFETCH(bool, ticking);
        fx->setMe(me({HomeFixture::server(1, "A", "DE")}));
        showTab();
        fx->report(state, 7);
        QQuickItem *button = ui->find("connectButton");
        QVERIFY(button);
        QTRY_COMPARE(textOf("connectLabel"), label);
        QCOMPARE(textOf("stateText"), line);
        // lightColor and darkColor are the targets and change at once, unlike the animated
        // shownDark checked next.
        QCOMPARE(button->property("lightColor").value<QColor>(), light);
        QCOMPARE(button->property("darkColor").value<QColor>(), dark);
        QTRY_COMPARE(button->property("shownDark").value<QColor>(), dark); // after 350 ms
        QCOMPARE(shown("busyRing"), ring);
        QCOMPARE(shown("speedPills"), ticking);
        auto *network = ui->findObject<ButtonNetworkItem>("buttonNetwork");
        QVERIFY(network);
        QCOMPARE(network->running(), ticking);
        if (ticking) { // the dots move only while connected, and stay put after
            // The frame count must advance by more than two, then after DISCONNECTED it must hold
            // still over 100 ms.
            const int frame = network->frame();
            QTRY_VERIFY(network->frame() > frame + 2);
            fx->report("DISCONNECTED");
            QTRY_VERIFY(!network->running());
            const int stopped = network->frame();
            QTest::qWait(100);
            QCOMPARE(network->frame(), stopped);
        }
    }

    void stateLineShowsTimeAndRates_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void stateLineShowsTimeAndRates()
    {
        QFETCH(QString, language);
        Tr::instance()->setLanguage(language);
        fx->setMe(me({HomeFixture::server(1, "A", "DE")}));
        showTab();
        // 3725 s is 1 h 2 min 5 s, hence 01:02:05; the 3 * 1048576 rate shows as 3.00 MB/s on the
        // down pill and 512 as 512 B/s on the up pill.
        fx->report("CONNECTED", 3725, 512, 3 * 1048576);
        QTRY_VERIFY(textOf("stateText").contains(QStringLiteral("01:02:05")));
        if (language == u"en")
            QCOMPARE(textOf("stateText"), QStringLiteral("Connected & secure · 01:02:05"));
        else
            QVERIFY(textOf("stateText").startsWith(Tr::instance()->t("state_connected")));
        QQuickItem *down = ui->find("downPill");
        QQuickItem *up = ui->find("upPill");
        QVERIFY(down && up);
        QCOMPARE(down->property("text").toString(), QStringLiteral("3.00 MB/s"));
        QCOMPARE(up->property("text").toString(), QStringLiteral("512 B/s"));
        // Download first, at the leading edge: on the right in Arabic.
        const qreal downX = down->mapToScene({}).x();
        const qreal upX = up->mapToScene({}).x();
        // Down lies left of up in English and right of it in Arabic.
        QCOMPARE(downX < upX, language == u"en");
        // The rate itself still reads left to right.
        QQuickItem *label = nullptr;
        // The last child whose text matches the rate is kept.
        for (QQuickItem *child : down->findChildren<QQuickItem *>())
            if (child->property("text").toString() == u"3.00 MB/s")
                label = child;
        QVERIFY(label);
        // AlignLeft holds in both languages, so the figure is not mirrored in Arabic.
        QCOMPARE(label->property("effectiveHorizontalAlignment").toInt(), int(Qt::AlignLeft));
    }

    // The kill switch held the traffic after the core died: the state line says so until the
    // user lifts the block, here with the disconnect under it; in Arabic the notice wraps.
    void dropIsShownUntilLifted_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void dropIsShownUntilLifted()
    {
        QFETCH(QString, language);
        Tr::instance()->setLanguage(language);
        fx->setMe(me({HomeFixture::server(1, "A", "DE")}));
        showTab();
        fx->report("CONNECTED", 5);
        QTRY_COMPARE(textOf("connectLabel"), Tr::instance()->t("disconnect"));
        QVERIFY(!shown("dropDisconnect"));

        // The core's dropped signal comes before the DISCONNECTED report; the notice then takes
        // the place of the usual disconnected line.
        Q_EMIT fx->core().dropped();
        fx->report("DISCONNECTED");
        QTRY_COMPARE(textOf("stateText"), Tr::instance()->t("vpn_dropped"));
        if (language == u"en")
            QCOMPARE(textOf("stateText"), QStringLiteral("The connection dropped. Internet is "
                                                         "blocked until you disconnect or reconnect."));
        QQuickItem *notice = find("stateText");
        // The notice must fit inside the tab's width and wrap to more than 30 px in height.
        QVERIFY(notice->width() <= tab->width());
        QVERIFY(notice->height() > 30); // two lines at least
        QVERIFY(shown("dropDisconnect"));
        // While the traffic is held, the main button offers to connect again.
        QCOMPARE(textOf("connectLabel"), Tr::instance()->t("connect")); // reconnects

        // The drop's disconnect button stops the core once; the ordinary disconnected line then
        // returns and the button hides.
        const int stops = fx->core().stopCount;
        click(find("dropDisconnect"));
        QTRY_COMPARE(fx->core().stopCount, stops + 1);
        QTRY_COMPARE(textOf("stateText"), Tr::instance()->t("state_disconnected"));
        QVERIFY(!shown("dropDisconnect"));
    }

    void tapOnTheButtonConnects()
    {
        fx->setMe(me({HomeFixture::server(1, "A", "DE")}));
        // Server 1 is chosen before the tab is shown, and one tap must cause exactly one start.
        fx->setChoice(1);
        showTab();
        click(ui->find("connectButton"));
        QTRY_COMPARE(textOf("connectLabel"), QStringLiteral("Disconnect"));
        QCOMPARE(fx->core().starts.size(), 1);
    }

    void sheetRowsAndCheckMarks()
    {
        QJsonObject upcoming{{"country_code", "JP"}, {"names", QJsonObject{{"en", "Tokyo"}}}};
        // Server 2 is built with false as its last argument and its row is expected to be
        // disabled; Tokyo comes only from upcoming_servers and shows as a disabled row.
        fx->setMe(me({HomeFixture::server(1, "Frankfurt", "DE", "low"),
                      HomeFixture::server(2, "Paris", "FR", "high", false),
                      HomeFixture::server(3, "Istanbul", "TR", "medium")},
                     {{"upcoming_servers", QJsonArray{upcoming}}}));
        fx->setChoice(3);
        showTab();
        // Opens the server sheet straight through the controller; its rows are list delegates,
        // reached through the visual-tree walk.
        controller()->pickServer();
        QTRY_VERIFY(find("serverRow3"));
        // Rows are read only after the harness reports that the interface has settled.
        QVERIFY(ui->settle());

        struct Row {
            QString name;
            bool enabled;
            bool checked;
        };
        const QList<Row> rows{
            {"serverRow1", true, false}, {"serverRow2", false, false}, {"serverRow3", true, true}};
        for (const Row &r : rows) {
            QQuickItem *row = find(r.name);
            QVERIFY2(row, qPrintable(r.name));
            QCOMPARE(row->isEnabled(), r.enabled);
            QCOMPARE(row->property("checked").toBool(), r.checked);
        }
        QCOMPARE(find("serverRow2")->property("subtitle").toString(),
                 QStringLiteral("Not available right now"));
        QVERIFY(find("serverRow3")->property("subtitle").toString().startsWith("Busy"));
        // An explicit choice of server 3 leaves the automatic row unchecked.
        QCOMPARE(find("autoRow")->property("checked").toBool(), false);
        QQuickItem *soon = find("upcomingRow");
        QVERIFY(soon);
        QCOMPARE(soon->property("title").toString(), QStringLiteral("Tokyo"));
        QVERIFY(!soon->isEnabled());

        // A disabled row does not react; an enabled one closes the sheet and stores the choice.
        click(find("serverRow2"));
        // The disabled row gets 100 ms to react, after which the choice must still be 3.
        QTest::qWait(100);
        QCOMPARE(VpnController::instance()->serverChoice(), 3);
        click(find("serverRow1"));
        QTRY_COMPARE(VpnController::instance()->serverChoice(), 1);
        QObject *sheet = ui->findObject<QObject>("serverSheet");
        QVERIFY(sheet);
        QTRY_VERIFY(!sheet->property("visible").toBool());
    }

    // The account pieces of the tab are given the tab's own account data.
    void tabShowsTheAccount()
    {
        // 1 GiB plus 0.25 GiB used of 5 GB gives the same 25%, 3.75 GB left and 1.25 GB / 5 GB as
        // the standalone quota card.
        const double gib = 1073741824.0;
        fx->setInfo(
            {{"update", QJsonObject{{"available", true}, {"latest_version_name", "1.2.0"}}}});
        fx->setMe(me({HomeFixture::server(1, "A", "DE", {}, true, true, gib),
                      HomeFixture::server(2, "B", "NL", {}, true, true, 0.25 * gib)}));
        showTab();
        QCOMPARE(textOf("quotaPercent"), QStringLiteral("25%"));
        QCOMPARE(textOf("quotaStatus"), QStringLiteral("3.75 GB left"));
        QCOMPARE(textOf("quotaFigures"), QStringLiteral("1.25 GB / 5 GB"));
        QVERIFY(shown("updateBanner"));
        QVERIFY(textOf("topBarEmail").contains(QStringLiteral("user@example.com")));
    }

    // Every request the client sent has been answered and taken in (a request goes out as the
    // refresh starts, and the second of a refresh as the first is taken in).
    static bool requestsSettled()
    {
        // Replies are children of the access manager until they are deleted, so no child reply
        // means nothing is in flight; having no manager at all counts as settled.
        const auto *nam = Api::instance()->findChild<QNetworkAccessManager *>();
        return !nam || nam->findChildren<QNetworkReply *>().isEmpty();
    }

    // The account data is fetched again on the timer, on return to the foreground and when the
    // page is pulled down.
    void refreshes()
    {
        fx->setMe(me({HomeFixture::server(1, "A", "DE")}));
        showTab();
        auto *account = tab->property("account").value<HomeAccount *>();
        QVERIFY(account);

        int before = fx->meRequests();
        // A 100 ms timer must bring at least two more /me requests before the normal interval is
        // put back.
        account->setRefreshInterval(100);
        QTRY_VERIFY(fx->meRequests() >= before + 2);
        account->setRefreshInterval(HomeAccount::kRefreshMs);
        // A refresh of the last tick may still be on its way.
        QTRY_VERIFY(requestsSettled());

        before = fx->meRequests();
        // Emits QGuiApplication's applicationStateChanged signal directly, as the platform would
        // on a change of focus.
        auto setState = [](Qt::ApplicationState state) {
            QMetaObject::invokeMethod(qGuiApp, "applicationStateChanged",
                                      Q_ARG(Qt::ApplicationState, state));
        };
        setState(Qt::ApplicationInactive);
        // Going to the background fetches nothing: a refresh would have sent its request at once.
        QVERIFY(requestsSettled());
        QCOMPARE(fx->meRequests(), before);
        // Coming back to the foreground must fetch exactly once.
        setState(Qt::ApplicationActive);
        QTRY_COMPARE(fx->meRequests(), before + 1);

        before = fx->meRequests();
        QQuickItem *flick = ui->find("homeFlick");
        QVERIFY(flick);
        // Pressed 200 px down inside the flickable, then dragged in 16 steps of 12 px (192 px in
        // all) at 16 ms each, so the indicator shows before the release.
        QPoint at = flick->mapToScene(QPointF(flick->width() / 2, 200)).toPoint();
        QTest::mousePress(ui->window(), Qt::LeftButton, {}, at);
        for (int i = 0; i < 16; ++i) {
            at.ry() += 12;
            QTest::mouseMove(ui->window(), at, 16);
        }
        QVERIFY(shown("refreshIndicator"));
        QTest::mouseRelease(ui->window(), Qt::LeftButton, {}, at, 16);
        // The release sends exactly one /me request, and refreshing then drops back to false.
        QTRY_COMPARE(fx->meRequests(), before + 1);
        QTRY_VERIFY(!flick->property("refreshing").toBool());
    }
};

QTEST_MAIN(TestHomeUi)
#include "tst_home_ui.moc"
