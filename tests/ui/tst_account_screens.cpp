/*
 * Checks the account tab and the devices, invite and support pages against account answers served
 * by a SignedInPeer. Each test builds its own peer session first and then a QmlHarness, shows one
 * page by type name, and reads texts and visibility through object names. Tests that click wait
 * for a rendered frame first. Changes made through the peer, such as a new /me answer or a device
 * removal, must reach the open page.
 */
#include "core/i18n.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/signed_in_peer.h"
#include "ui/message_host.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

// Links the statically built QML module into the test binary, so its types resolve when pages
// load.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// A missing item yields a visible placeholder instead of an empty string, so a failed comparison
// names the absent object rather than looking like a blank text.
QString textOf(QQuickItem *root, const QString &name)
{
    QQuickItem *item = quick::byName(root, name);
    return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
}

// Null counts as not shown, so a missing badge or label passes a hidden check.
bool shown(QQuickItem *item)
{
    return item && item->isVisible();
}

// Account answer with every field set; the third device has only an id, so its card exercises the
// fallback for name, platform and last use together.
QJsonObject fullMe()
{
    return QJsonObject{
        {"email", "user@example.com"},
        {"plan", QJsonObject{{"name", "Premium"}, {"expires_at", "2031-03-05T14:30:00"}}},
        {"daily_quota_gb", 2.5},
        {"max_devices", 3},
        {"referral", QJsonObject{{"code", "QARN42"}, {"count", 4}}},
        {"support_unread", 3},
        {"devices",
         QJsonArray{
             QJsonObject{{"id", 1}, {"name", "Desk"}, {"platform", "windows"}, {"current", true}},
             QJsonObject{{"id", 2}, {"platform", "ios"}, {"last_seen_at", "2031-01-02T08:05:00"}},
             QJsonObject{{"id", 3}}}},
    };
}

} // namespace

// The account tab and the pages it opens, on the real QML with `/me` from a scripted peer.
class TestAccountScreens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every test starts in English, since the expected strings are English; the test that switches
    // to Arabic is reset by the next init.
    void init() { Tr::instance()->setLanguage(QStringLiteral("en")); }

    // Three answers: complete, only an email, and plan fields with no email, end date or unread
    // messages.
    void accountTabShowsTheAnswer_data()
    {
        QTest::addColumn<QJsonObject>("me");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QString>("planLine");
        QTest::addColumn<QString>("until");
        QTest::addColumn<QString>("invite");
        QTest::addColumn<QString>("devices");
        QTest::addColumn<int>("badge");
        QTest::newRow("everything") << fullMe() << "user@example.com"
                                    << "Premium"
                                    << "2.5 GB/day — 3 devices"
                                    << "until 2031-03-05 14:30"
                                    << "You invited 4 friends"
                                    << "3 of 3 devices" << 3;
        // With fields missing, the daily quota and the invited count print as 0 but the device
        // limit and the plan name print as -.
        QTest::newRow("nothing but the address") << QJsonObject{{"email", "a@b.co"}} << "a@b.co"
                                                 << "-"
                                                 << "0 GB/day — - devices"
                                                 << ""
                                                 << "You invited 0 friends"
                                                 << "0 of - devices" << 0;
        // daily_quota_gb 2.0 prints as 2, while fullMe's 2.5 keeps its decimal.
        QTest::newRow("whole allowance, no end date, nothing unread")
            << QJsonObject{{"plan", QJsonObject{{"name", "Free"}}},
                           {"daily_quota_gb", 2.0},
                           {"max_devices", 1},
                           {"support_unread", 0}}
            << ""
            << "Free"
            << "2 GB/day — 1 devices"
            << ""
            << "You invited 0 friends"
            << "0 of 1 devices" << 0;
    }

    void accountTabShowsTheAnswer()
    {
        QFETCH(QJsonObject, me);
        // The session is created before the harness, so the page starts from this answer.
        SignedInPeer session(me);
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("AccountTab"));
        QVERIFY2(tab, qPrintable(ui.errors().join('\n')));
        // QTEST compares against the column of that name in the current row.
        QTEST(textOf(tab, "accountEmail"), "email");
        QTEST(textOf(tab, "planName"), "plan");
        QTEST(textOf(tab, "planLine"), "planLine");
        QFETCH(QString, until);
        // planUntil must be hidden exactly when the row's end text is empty, and its text is
        // compared only when it shows.
        QCOMPARE(shown(quick::byName(tab, "planUntil")), !until.isEmpty());
        if (!until.isEmpty())
            QCOMPARE(textOf(tab, "planUntil"), until);
        // The tiles' subtitles are read as properties of the tile items themselves.
        QTEST(quick::byName(tab, "inviteTile")->property("subtitle").toString(), "invite");
        QTEST(quick::byName(tab, "devicesTile")->property("subtitle").toString(), "devices");

        QFETCH(int, badge);
        QQuickItem *support = quick::byName(tab, "supportTile");
        QQuickItem *badgeItem = quick::byName(support, "badge");
        // The badge shows the unread count as its first child's text, so 3 unread gives 3; with 0
        // the badge must be hidden rather than show 0.
        QCOMPARE(shown(badgeItem), badge > 0);
        if (badge > 0)
            QCOMPARE(badgeItem->childItems().at(0)->property("text").toString(),
                     QString::number(badge));
        // No other entry carries a badge.
        QVERIFY(!shown(quick::byName(quick::byName(tab, "inviteTile"), "badge")));
        QVERIFY(!shown(quick::byName(quick::byName(tab, "devicesTile"), "badge")));
        // Any QML warning raised by the page fails the row.
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void accountTabFollowsRefreshes()
    {
        SignedInPeer session(fullMe());
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("AccountTab"));
        QVERIFY(tab);
        QJsonObject me = fullMe();
        // Two fields change at once: setMe must update the email and hide the badge now that
        // nothing is unread.
        me["support_unread"] = 0;
        me["email"] = "other@example.com";
        session.setMe(me);
        // Compared without polling, so the new answer must reach the tab by the time setMe
        // returns.
        QCOMPARE(textOf(tab, "accountEmail"), QStringLiteral("other@example.com"));
        QVERIFY(!shown(quick::byName(quick::byName(tab, "supportTile"), "badge")));
    }

    void entriesOpenTheirPages_data()
    {
        QTest::addColumn<QString>("tile");
        QTest::addColumn<QString>("page");
        QTest::newRow("invitations") << "inviteTile"
                                     << "inviteScreen";
        QTest::newRow("support") << "supportTile"
                                 << "supportScreen";
        QTest::newRow("devices") << "devicesTile"
                                 << "devicesScreen";
    }

    void entriesOpenTheirPages()
    {
        QFETCH(QString, tile);
        QFETCH(QString, page);
        SignedInPeer session(fullMe());
        // An empty /me/support answer is served so the support page has something to load; the
        // other two pages need no extra route.
        session.peer().on("GET", "/me/support",
                          HttpPeer::json(200, QJsonObject{{"messages", QJsonArray{}}}));
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("AccountTab"));
        QVERIFY(tab);
        QVERIFY(ui.waitForFrame());
        QQuickItem *entry = quick::byName(tab, tile);
        QVERIFY(entry);
        // Clicks the tile's centre in scene coordinates, as a mouse would, rather than through the
        // click helper.
        QTest::mouseClick(
            ui.window(), Qt::LeftButton, {},
            entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
        // Polled, since the page is pushed after the click is handled.
        QTRY_VERIFY(quick::visible(ui, page));
    }

    void devicesShowPlatformNameAndUse()
    {
        // Adds four devices to fullMe's three: one with an unparsable last-use date, one with a
        // null name, and two with the platforms linux and tizen.
        QJsonObject me = fullMe();
        QJsonArray list = me["devices"].toArray();
        list.append(QJsonObject{{"id", 4},
                                {"name", "Pixel"},
                                {"platform", "android"},
                                {"current", false},
                                {"last_seen_at", "not a date"}});
        list.append(QJsonObject{{"id", 5}, {"name", QJsonValue::Null}, {"platform", "macos"}});
        list.append(QJsonObject{{"id", 6}, {"name", "Box"}, {"platform", "linux"}});
        list.append(QJsonObject{{"id", 7}, {"name", "Watch"}, {"platform", "tizen"}});
        me["devices"] = list;
        SignedInPeer session(me);
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY2(page, qPrintable(ui.errors().join('\n')));
        QCOMPARE(textOf(page, "devicesBody"),
                 QStringLiteral("You can use your account on 3 devices. Remove one to make room "
                                "for a new device."));

        struct Row {
            const char *name, *subtitle, *icon;
            bool current;
        };
        // Expected per card index: a missing name falls back to the platform and, with no platform
        // either, to -; a missing or unparsable last-use date shows -; windows, macos and linux
        // get the laptop icon, ios gets phone_iphone, and android, tizen or no platform get
        // phone_android.
        const Row rows[] = {
            {"Desk", "This device", "laptop", true},
            {"ios", "Last used: 2031-01-02 08:05", "phone_iphone", false},
            {"-", "Last used: -", "phone_android", false},
            {"Pixel", "Last used: -", "phone_android", false},
            {"macos", "Last used: -", "laptop", false},
            {"Box", "Last used: -", "laptop", false},
            {"Watch", "Last used: -", "phone_android", false},
        };
        // Cards are named device_0 upward in list order, and only the current device is
        // highlighted.
        for (int i = 0; i < int(std::size(rows)); ++i) {
            QQuickItem *card = quick::byName(page, QStringLiteral("device_%1").arg(i));
            QVERIFY2(card, qPrintable(QString::number(i)));
            QCOMPARE(textOf(card, "deviceName"), QString::fromUtf8(rows[i].name));
            QCOMPARE(textOf(card, "deviceSubtitle"), QString::fromUtf8(rows[i].subtitle));
            QCOMPARE(quick::byName(card, "deviceIcon")->property("icon").toString(),
                     QString::fromUtf8(rows[i].icon));
            QCOMPARE(card->property("highlighted").toBool(), rows[i].current);
        }
        // Seven devices give device_0 to device_6, so device_7 must not exist.
        QVERIFY(!quick::byName(page, "device_7"));
    }

    void withoutDevicesOnlyTheTextShows()
    {
        SignedInPeer session(QJsonObject{{"email", "a@b.co"}});
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY(page);
        // With no max_devices in the answer, the number in the body text reads -.
        QVERIFY(textOf(page, "devicesBody").contains(QStringLiteral(" on - devices")));
        QVERIFY(!quick::byName(page, "device_0"));
    }

    // index picks a card: 0 is the current device, 3 the added named one, and 1 the device with no
    // name, whose body must be empty.
    void removalAsksFirst_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("body");
        QTest::newRow("this device")
            << 0 << "This is the device you're using now; you'll be signed out.";
        QTest::newRow("named") << 3 << "Pixel";
        QTest::newRow("without a name") << 1 << "";
    }

    void removalAsksFirst()
    {
        QFETCH(int, index);
        QJsonObject me = fullMe();
        QJsonArray list = me["devices"].toArray();
        list.append(QJsonObject{{"id", 4}, {"name", "Pixel"}, {"platform", "android"}});
        me["devices"] = list;
        SignedInPeer session(me);
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY(page);
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(
            ui, quick::byName(quick::byName(page, QStringLiteral("device_%1").arg(index)),
                              "removeButton")));
        QTRY_VERIFY(quick::popupOpen(ui, "removeDialog"));
        QQuickItem *title = quick::visible(ui, "dialogTitle");
        QCOMPARE(title->property("text").toString(),
                 QStringLiteral("Remove this device from your account?"));
        QFETCH(QString, body);
        QQuickItem *bodyItem = quick::visible(ui, "dialogBody");
        // A missing body item compares as an empty string, so the unnamed case passes whether the
        // body is hidden or blank.
        QCOMPARE(bodyItem ? bodyItem->property("text").toString() : QString(), body);
        QCOMPARE(quick::visible(ui, "dialogCancel")->property("text").toString(),
                 QStringLiteral("Cancel"));
        QQuickItem *confirm = quick::visible(ui, "dialogConfirm");
        QCOMPARE(confirm->property("text").toString(), QStringLiteral("Remove"));
        QVERIFY(confirm->width() >= 90 && confirm->height() >= 44);

        // Cancel removes nothing.
        QVERIFY(quick::click(ui, quick::visible(ui, "dialogCancel")));
        QTRY_VERIFY(!quick::popupOpen(ui, "removeDialog"));
        // A short wait lets any delayed request arrive before counting; device ids here are index
        // + 1, so card 3 maps to /me/devices/4.
        QTest::qWait(200);
        QCOMPARE(session.peer().count("DELETE", QStringLiteral("/me/devices/%1").arg(index + 1)),
                 0);
    }

    // A session that ends by itself closes the page and its open dialog.
    void sessionEndClosesTheDialog()
    {
        SignedInPeer session(fullMe());
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY(page);
        // QPointer tells whether the page has been destroyed, since ending the session may delete
        // the page rather than hide it.
        QPointer<QQuickItem> guard(page);
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, quick::byName(quick::byName(page, "device_1"), "removeButton")));
        QTRY_VERIFY(quick::popupOpen(ui, "removeDialog"));
        // /me now answers 401 with device_removed; after the refresh the app must be back at the
        // auth stage.
        session.peer().on("GET", "/me", HttpPeer::error(401, "device_removed"));
        // testing::wait runs the refresh to completion before the stage is checked.
        testing::wait(AppState::instance()->refreshMe());
        QCOMPARE(AppState::instance()->stage(), AppState::Stage::Auth);
        // Either the page is gone or its dialog is closed; both count.
        QTRY_VERIFY(!guard || !quick::popupOpen(ui, "removeDialog"));
        QTRY_VERIFY(!guard || !guard->isVisible());
        // The removal was never confirmed, so no DELETE may have been sent.
        QCOMPARE(session.peer().count("DELETE", "/me/devices/2"), 0);
    }

    void removingAnotherDevice_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("error");
        QTest::addColumn<int>("left");
        // 204: the handler installs a /me without device 2, leaving 2 cards; 404: nothing changes,
        // 3 cards remain and the message is an error.
        QTest::newRow("removed") << 204 << "Device removed." << false << 2;
        QTest::newRow("already gone") << 404 << "Device not found." << true << 3;
    }

    void removingAnotherDevice()
    {
        QFETCH(int, status);
        QFETCH(int, left);
        SignedInPeer session(fullMe());
        // status and session are locals of this test, which the handler reads while the test is
        // still waiting on the removal.
        session.peer().on("DELETE", "/me/devices/2", [&](const HttpPeer::Request &) {
            if (status != 204)
                return HttpPeer::error(status, "device_not_found");
            QJsonObject me = fullMe();
            QJsonArray list = me["devices"].toArray();
            list.removeAt(1);
            me["devices"] = list;
            // The shorter /me is installed before the 204 goes out, so any /me request made after
            // the removal already sees two devices.
            session.answerMe(me);
            return HttpPeer::raw(204, {});
        });
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY(page);
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, quick::byName(quick::byName(page, "device_1"), "removeButton")));
        QTRY_VERIFY(quick::popupOpen(ui, "removeDialog"));
        // Confirming sends the DELETE for card 1, whose device has id 2.
        QVERIFY(quick::click(ui, quick::visible(ui, "dialogConfirm")));
        QFETCH(QString, message);
        // Polled, since the message appears only once the DELETE answer has been handled.
        QTRY_COMPARE(MessageHost::instance()->text(), message);
        QTEST(MessageHost::instance()->error(), "error");
        QCOMPARE(session.peer().count("DELETE", "/me/devices/2"), 1);
        // left cards means device_0 to device_(left-1) exist and device_left does not; left 2, for
        // example, needs device_1 and no device_2.
        QTRY_VERIFY(quick::byName(page, QStringLiteral("device_%1").arg(left - 1)));
        QVERIFY(!quick::byName(page, QStringLiteral("device_%1").arg(left)));
    }

    void inviteCopiesAndShares()
    {
        SignedInPeer session(fullMe());
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("InviteScreen"));
        QVERIFY2(page, qPrintable(ui.errors().join('\n')));
        QCOMPARE(textOf(page, "inviteCode"), QStringLiteral("QARN42"));
        QCOMPARE(textOf(page, "inviteCount"), QStringLiteral("You invited 4 friends"));
        QVERIFY(ui.waitForFrame());

        // Cleared first, so the copied text can only have come from the button.
        QGuiApplication::clipboard()->clear();
        QVERIFY(quick::click(ui, quick::byName(page, "copyButton")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("QARN42"));
        QTRY_COMPARE(MessageHost::instance()->text(), QStringLiteral("Copied"));

        // The first Copied message is dismissed, so the check after sharing has to see a new one.
        MessageHost::instance()->dismiss();
        QVERIFY(quick::click(ui, quick::byName(page, "shareButton")));
        // Sharing replaces the clipboard with three lines: two texts and a link starting with
        // http.
        QTRY_VERIFY(QGuiApplication::clipboard()->text() != QStringLiteral("QARN42"));
        const QStringList lines = QGuiApplication::clipboard()->text().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0),
                 QStringLiteral("Try QarnVPN: secure internet and 2 GB free every day 🎁"));
        QCOMPARE(lines.at(1), QStringLiteral("Sign up with my invite code for a gift: QARN42"));
        QVERIFY(lines.at(2).startsWith(QStringLiteral("http")));
        QTRY_COMPARE(MessageHost::instance()->text(), QStringLiteral("Copied"));
    }

    void inviteWithoutReferral()
    {
        // Only an email: with no referral, the code reads empty and the count 0.
        SignedInPeer session(QJsonObject{{"email", "a@b.co"}});
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("InviteScreen"));
        QVERIFY(page);
        QCOMPARE(textOf(page, "inviteCode"), QString());
        QCOMPARE(textOf(page, "inviteCount"), QStringLiteral("You invited 0 friends"));
        // A placeholder is put on the clipboard first; copying the empty code must replace it with
        // empty text.
        QGuiApplication::clipboard()->setText(QStringLiteral("something"));
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, quick::byName(page, "copyButton")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QString());
    }

    void inviteCodeReadsLeftToRightInArabic()
    {
        QJsonObject me = fullMe();
        // A code that starts with digits is shown on a right-to-left Arabic page, where the order
        // of its characters is what this test checks.
        me["referral"] = QJsonObject{{"code", "42QARN"}, {"count", 1}};
        SignedInPeer session(me);
        Tr::instance()->setLanguage(QStringLiteral("ar"));
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("InviteScreen"));
        QVERIFY(page);
        QQuickItem *code = quick::byName(page, "inviteCode");
        // Compares the caret rectangles at positions 0 and 5 of the six-character code; read left
        // to right, the first lies further left.
        QRectF first, last;
        QMetaObject::invokeMethod(code, "positionToRectangle", Q_RETURN_ARG(QRectF, first),
                                  Q_ARG(int, 0));
        QMetaObject::invokeMethod(code, "positionToRectangle", Q_RETURN_ARG(QRectF, last),
                                  Q_ARG(int, 5));
        QVERIFY2(first.x() < last.x(), "the code must read left to right");
    }
};

QTEST_MAIN(TestAccountScreens)
#include "tst_account_screens.moc"
