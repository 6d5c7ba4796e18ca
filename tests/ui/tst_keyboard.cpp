// The whole program from the keyboard: Tab order in reading order in both directions, forms
// submitted with Enter, buttons and drawn controls pressed with Space or Enter, Escape leaving
// sheets, dialogs and pages, and the focus ring only after keyboard moves.
#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/accessible_tree.h"
#include "support/coro_wait.h"
#include "support/home_fixture.h"
#include "support/http_peer.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/test_env.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

// Links the named QML plugin into the test binary so the QML loaded by the harness can resolve
// that module when the plugin is built statically.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

// The platform's accessibility bridge on, as with a screen reader running (before the
// application object exists).
static const bool kAccessibilityOn = accessible::alwaysOn();

namespace
{

// Null while the harness has no window, so callers can compare the result with an item without
// checking the window first.
QQuickItem *focused(QmlHarness &ui)
{
    return ui.window() ? ui.window()->activeFocusItem() : nullptr;
}

// The window as a window manager leaves it after showing it: active, so keys reach it.
bool activate(QmlHarness &ui)
{
    // Asks for activation and waits until the window reports itself active; returns false if the
    // QTest wait times out, and every test stops there because its key clicks would not reach a
    // focus item.
    ui.window()->requestActivate();
    return QTest::qWaitForWindowActive(ui.window());
}

// Presses Tab (or Shift+Tab) until `wanted` holds the focus; false after `limit` presses.
bool tabTo(QmlHarness &ui, QQuickItem *wanted, bool backwards = false, int limit = 40)
{
    // The check comes before each press, so an item that already has the focus costs no press; a
    // null `wanted` skips the loop, and the result is then true only if nothing holds the focus.
    for (int i = 0; i < limit && wanted; ++i) {
        if (focused(ui) == wanted)
            return true;
        // Setting QARN_TRACE_TAB logs each stop, which shows where a walk stalls before the limit
        // runs out.
        if (qEnvironmentVariableIsSet("QARN_TRACE_TAB"))
            qInfo() << "focus on" << focused(ui);
        // Shift+Tab is sent as Key_Backtab with the Shift modifier, the pair Qt delivers for that
        // chord.
        QTest::keyClick(ui.window(), backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
    }
    // Checked again after the last press, so reaching the item on press number `limit` still
    // counts.
    return focused(ui) == wanted;
}

// The focus ring drawn for `item` (one of its own children, or of its nearest parent that draws
// one around it).
QQuickItem *ringBelow(QQuickItem *item)
{
    // Depth-first through the descendants in child order; the item itself is not tested, and the
    // first ring found wins.
    for (QQuickItem *child : item->childItems()) {
        if (child->objectName() == QLatin1String("focusRing"))
            return child;
        if (QQuickItem *found = ringBelow(child))
            return found;
    }
    return nullptr;
}

bool ringShown(QQuickItem *item)
{
    // A ring inside the item decides first; null returns false, since both the search and the walk
    // up are skipped.
    if (QQuickItem *ring = item ? ringBelow(item) : nullptr)
        return ring->isVisible();
    // Only direct children are tested at each level up, so the nearest ancestor that owns a ring
    // decides; the first round repeats the item's own children, which ringBelow already found to
    // have none.
    for (QQuickItem *at = item; at; at = at->parentItem()) {
        for (QQuickItem *child : at->childItems()) {
            if (child->objectName() == QLatin1String("focusRing"))
                return child->isVisible();
        }
    }
    return false;
}

// Typed key by key, as a user types (QTest::keyClicks takes only widgets).
void typeText(QmlHarness &ui, const QString &text)
{
    // One key click per character on the window, which the window passes to the focus item;
    // toLatin1 gives 0 for characters outside Latin-1, so only plain text like the strings here
    // can be typed.
    for (const QChar c : text)
        QTest::keyClick(ui.window(), char(c.toLatin1()));
}

QString label(QQuickItem *item)
{
    if (!item)
        return QStringLiteral("<none>");
    // The name is empty when the item has no accessible interface.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    const QString name = iface ? iface->text(QAccessible::Name) : QString();
    // For example, a field named emailFieldInput with no accessible name gives "emailFieldInput/".
    return item->objectName() + QLatin1Char('/') + name;
}

// The profile the fake server sends for /me: a quota and two servers from HomeFixture::server with
// ids 1 and 2, and only the first is given a fourth argument.
QJsonObject me()
{
    return QJsonObject{{"email", "user@example.com"},
                       {"daily_quota_gb", 5},
                       {"servers", QJsonArray{HomeFixture::server(1, "Frankfurt", "de", "low"),
                                              HomeFixture::server(2, "Istanbul", "tr")}}};
}

} // namespace

// Stands in for the system's browser: records the addresses handed to it.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Addresses in the order the handler was called.
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices::setUrlHandler calls a slot by name with the QUrl, so this slot's name must
    // match the "open" given there.
    void open(const QUrl &url) { opened << url; }
};

// Each test makes its own data directory, fake server and harness, but Storage, Api, AppState, Tr
// and VpnController are shared singletons, so whatever a test leaves in them reaches the next
// test.
class TestKeyboard : public QObject
{
    Q_OBJECT

    void signedOut(HttpPeer &peer)
    {
        // A new in-memory secure store, so no tokens saved by an earlier test can sign the program
        // in.
        Storage::instance()->setSecureStore(std::make_shared<MemoryStore>());
        // Storage must be ready before AppState starts, so both calls are awaited in this order.
        testing::wait(Storage::instance()->init());
        Api::instance()->setBaseUrl(peer.baseUrl());
        // /app/info is answered with an empty object, and start is awaited, so the stage is
        // settled before any QML loads.
        peer.on("GET", QStringLiteral("/app/info"), HttpPeer::json(200, QJsonObject{}));
        testing::wait(AppState::instance()->start());
    }

    // A signed-out program on its sign-in screen, with the keyboard in its window.
    bool showSignIn(QmlHarness &ui, HttpPeer &peer)
    {
        signedOut(peer);
        // Short-circuits: a failed load or activation never reaches the wait, and the wait polls
        // until the e-mail field exists or the QTest timeout passes.
        return ui.loadApp() && activate(ui) && QTest::qWaitFor([&] {
                   return ui.find(QStringLiteral("emailFieldInput")) != nullptr;
               });
    }

private Q_SLOTS:
    // The bus must be up before any role or name query; kAccessibilityOn was set during static
    // initialisation, before QTEST_MAIN builds the application.
    void initTestCase() { QVERIFY2(accessible::startBus(), "no accessibility bus (at-spi2-core)"); }
    // Tr is shared, and the language-chip and reading-order tests change it, so each test ends
    // back in English.
    void cleanup() { Tr::instance()->setLanguage(QStringLiteral("en")); }

    // Stubs login and /me first, so the tokens and the profile are waiting when Enter sends the
    // form.
    void signInWithTheKeyboardAlone()
    {
        ScopedDataDir data;
        HttpPeer peer;
        signedOut(peer);
        QCOMPARE(AppState::instance()->stage(), AppState::Stage::Auth);
        peer.on("POST", QStringLiteral("/auth/login"),
                HttpPeer::json(200, QJsonObject{{"access_token", "a"}, {"refresh_token", "r"}}));
        peer.on("GET", QStringLiteral("/me"), HttpPeer::json(200, me()));

        QmlHarness ui;
        QVERIFY2(ui.loadApp(), qPrintable(ui.errors().join('\n')));
        QVERIFY(activate(ui));
        QTRY_VERIFY(ui.find(QStringLiteral("emailFieldInput")));
        QQuickItem *email = ui.find(QStringLiteral("emailFieldInput"));
        QQuickItem *password = ui.find(QStringLiteral("passwordFieldInput"));
        // The focus arrives by Tab, so the ring must show.
        QVERIFY(tabTo(ui, email));
        QVERIFY(ringShown(email));
        typeText(ui, QStringLiteral("sara@example.com"));
        // One Tab from the e-mail field lands exactly on the password field, with nothing in
        // between, and the ring moves with it.
        QTest::keyClick(ui.window(), Qt::Key_Tab);
        QCOMPARE(focused(ui), password);
        QVERIFY(!ringShown(email));
        QVERIFY(ringShown(password));
        typeText(ui, QStringLiteral("long enough"));
        // Return in the password field is the only key that sends the form.
        QTest::keyClick(ui.window(), Qt::Key_Return);

        QTRY_COMPARE(peer.count("POST", QStringLiteral("/auth/login")), 1);
        QJsonObject sent;
        // Keeps the body of the last /auth/login request; the count above shows there was exactly
        // one.
        for (const HttpPeer::Request &request : peer.requests()) {
            if (request.path == QLatin1String("/auth/login"))
                sent = request.json().toObject();
        }
        QCOMPARE(sent.value("email").toString(), QStringLiteral("sara@example.com"));
        QCOMPARE(sent.value("password").toString(), QStringLiteral("long enough"));
        // The Home stage needs both tokens and the profile, so it proves the whole login path ran.
        QTRY_COMPARE(AppState::instance()->stage(), AppState::Stage::Home);
        // Awaited so the shared AppState does not carry a session into the next test.
        testing::wait(AppState::instance()->logout());
    }

    // Only the password field sends the form. Enter in any other field moves on as Tab does and
    // sends nothing: no request, no field message, no captcha page.
    void enterInOtherFieldsMovesOn_data()
    {
        // Each row gives a field that must not send the form and the control that must get the
        // focus after Enter; in the create-account form, the invite code is followed by the submit
        // button.
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("next");
        QTest::newRow("sign-in, e-mail") << false << "emailFieldInput"
                                         << "passwordFieldInput";
        QTest::newRow("create, e-mail") << true << "emailFieldInput"
                                        << "emailConfirmFieldInput";
        QTest::newRow("create, confirmation") << true << "emailConfirmFieldInput"
                                              << "passwordFieldInput";
        QTest::newRow("create, invite code") << true << "inviteFieldInput"
                                             << "submitButton";
    }

    void enterInOtherFieldsMovesOn()
    {
        QFETCH(bool, registering);
        QFETCH(QString, field);
        QFETCH(QString, next);
        ScopedDataDir data;
        HttpPeer peer;
        QmlHarness ui;
        QVERIFY(showSignIn(ui, peer));
        // The mode and the invite field are opened by mouse, and the test waits until each is
        // visible, because hidden fields are not Tab stops.
        if (registering) {
            QVERIFY(quick::click(ui, quick::byName(ui.window()->contentItem(), "tabRegister")));
            QTRY_VERIFY(ui.find(QStringLiteral("emailConfirmFieldInput"))->isVisible());
            QVERIFY(quick::click(ui, ui.find(QStringLiteral("inviteButton"))));
            QTRY_VERIFY(ui.find(QStringLiteral("inviteFieldInput"))->isVisible());
        }
        QQuickItem *from = ui.find(field);
        QVERIFY(tabTo(ui, from));
        // The same text goes into every field, so the rows differ only in which field receives
        // Enter.
        typeText(ui, QStringLiteral("sara@example.com"));
        QTest::keyClick(ui.window(), Qt::Key_Return);

        QQuickItem *wanted = ui.find(next);
        QVERIFY(wanted);
        // The focus may land on an item inside the expected control, so being a descendant of it
        // is also accepted.
        QTRY_VERIFY2(focused(ui) == wanted || wanted->isAncestorOf(focused(ui)),
                     qPrintable(label(focused(ui))));
        // An error label may not exist yet or may be hidden; either way it counts as no message.
        for (const char *error :
             {"emailFieldError", "emailConfirmFieldError", "passwordFieldError"})
            QVERIFY2(!ui.find(QString::fromLatin1(error)) ||
                         !ui.find(QString::fromLatin1(error))->isVisible(),
                     error);
        QVERIFY(!ui.find(QStringLiteral("captchaScreen")));
        // The only requests allowed are the /app/info calls made by start, so a login or captcha
        // request would break the equality.
        QVERIFY(peer.requests().size() == peer.count("GET", QStringLiteral("/app/info")));
    }

    void enterPressesButtons()
    {
        ScopedDataDir data;
        HttpPeer peer;
        QmlHarness ui;
        QVERIFY(showSignIn(ui, peer));
        // Enter in the password field sends the form: the empty password gets its message.
        QVERIFY(tabTo(ui, ui.find(QStringLiteral("passwordFieldInput"))));
        // Key_Enter is the keypad key; Return is used elsewhere, so both keys are covered.
        QTest::keyClick(ui.window(), Qt::Key_Enter);
        QTRY_VERIFY(ui.find(QStringLiteral("passwordFieldError"))->isVisible());
        QCOMPARE(peer.count("POST", QStringLiteral("/auth/login")), 0);

        // Space and Enter toggle the check box; Enter on the create-account tab switches modes.
        QQuickItem *remember = ui.find(QStringLiteral("rememberBox"));
        // Compared with the starting value, so the test works whether the box starts checked or
        // not: Space must flip it and Return must flip it back.
        const bool before = remember->property("checked").toBool();
        QVERIFY(tabTo(ui, remember));
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_COMPARE(remember->property("checked").toBool(), !before);
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_COMPARE(remember->property("checked").toBool(), before);
        QQuickItem *registerTab = quick::byName(ui.window()->contentItem(), "tabRegister");
        // Walked backwards, because the mode tabs come before the check box in Tab order.
        QVERIFY(tabTo(ui, registerTab, true));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(ui.find(QStringLiteral("emailConfirmFieldInput"))->isVisible());

        // The terms and privacy links under the form are Tab stops of their own, read as links
        // by their names; Enter or Space opens each.
        UrlRecorder browser;
        // The http and https handlers are pointed at the recorder, so no real browser opens; they
        // are removed after the loop.
        for (const char *scheme : {"http", "https"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
        const QList<std::pair<const char *, Qt::Key>> links{{"terms", Qt::Key_Return},
                                                            {"privacy", Qt::Key_Space}};
        // Return opens terms and Space opens privacy, so each key is checked once.
        for (const auto &[key, press] : links) {
            QQuickItem *link = ui.find(QString::fromLatin1(key) + QStringLiteral("Link"));
            QVERIFY(tabTo(ui, link));
            QVERIFY(ringShown(link));
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(link);
            QCOMPARE(iface->role(), QAccessible::Link);
            // The accessible name is the translation of the same key that names the link.
            QCOMPARE(iface->text(QAccessible::Name), Tr::instance()->t(QString::fromLatin1(key)));
            // Cleared before each press so the count of 1 belongs to this link alone.
            browser.opened.clear();
            QTest::keyClick(ui.window(), press);
            QTRY_COMPARE(browser.opened.size(), 1);
            // The opened address must end in the link's key as its fragment, for example #terms.
            QCOMPARE(browser.opened.first().fragment(), QString::fromLatin1(key));
        }
        for (const char *scheme : {"http", "https"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));

        // The language chips, from the keyboard too.
        QQuickItem *arabic = quick::byName(ui.window()->contentItem(), "languageChip_ar");
        // Walked backwards from the link at the bottom of the form up to the chip.
        QVERIFY(tabTo(ui, arabic, true));
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_COMPARE(Tr::instance()->language(), QStringLiteral("ar"));
        // Switching the language rebuilds the texts and the direction, and the keyboard must stay
        // on the chip it pressed.
        QCOMPARE(focused(ui), arabic);
    }

    // Tab visits the controls line by line, along each line in the reading direction (right to
    // left in Arabic), and Shift+Tab goes back the same way.
    void tabFollowsTheReadingOrder_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    // The language is set before the app loads, so the first layout already runs in that reading
    // direction.
    void tabFollowsTheReadingOrder()
    {
        QFETCH(QString, lang);
        const bool rtl = lang == QLatin1String("ar");
        ScopedDataDir data;
        HttpPeer peer;
        signedOut(peer);
        Tr::instance()->setLanguage(lang);
        QmlHarness ui;
        QVERIFY(ui.loadApp());
        QVERIFY(activate(ui));
        QTRY_VERIFY(ui.find(QStringLiteral("emailFieldInput")));
        // Waits via settle before any geometry is read, so the positions compared below are final.
        QVERIFY(ui.settle(300));

        // The Arabic chip is the fixed start; one round is recorded from it until Tab comes back
        // to it.
        QQuickItem *first = quick::byName(ui.window()->contentItem(), "languageChip_ar");
        QVERIFY(tabTo(ui, first));
        QList<QQuickItem *> order{first};
        // At most 30 presses; if the round never returns, the check below fails with no order
        // compared.
        for (int i = 0; i < 30; ++i) {
            QTest::keyClick(ui.window(), Qt::Key_Tab);
            if (focused(ui) == first)
                break;
            order << focused(ui);
        }
        QVERIFY2(focused(ui) == first, "Tab does not come round");
        QStringList names;
        for (QQuickItem *item : order)
            names << label(item);
        QVERIFY2(order.size() >= 10, qPrintable(names.join(", ")));
        for (qsizetype i = 1; i < order.size(); ++i) {
            const QRectF a = order[i - 1]->mapRectToScene(order[i - 1]->boundingRect());
            const QRectF b = order[i]->mapRectToScene(order[i]->boundingRect());
            // Two stops share a line when their heights overlap by more than 4 px: a at 100–140
            // and b at 110–150 give 110 < 136 and 100 < 146, so one line; b at 137–177 fails 137 <
            // 136, so b starts a new line.
            const bool sameLine = b.top() < a.bottom() - 4 && a.top() < b.bottom() - 4;
            // On one line the centre must move right in English and left in Arabic; on a new line
            // b's top must not be above a's top.
            const bool forward = sameLine ? (rtl ? b.center().x() < a.center().x()
                                                 : b.center().x() > a.center().x())
                                          : b.top() >= a.top();
            QVERIFY2(forward, qPrintable(QStringLiteral("%1 before %2 in %3")
                                             .arg(label(order[i - 1]), label(order[i]),
                                                  names.join(", "))));
        }
        // A second round visits the same stops (a field's own button does not keep its focus).
        for (qsizetype i = 1; i <= order.size(); ++i) {
            QTest::keyClick(ui.window(), Qt::Key_Tab);
            QVERIFY2(focused(ui) == order[i % order.size()], qPrintable(label(focused(ui))));
        }
        // Shift+Tab walks the same stops backwards.
        for (qsizetype i = order.size() - 1; i >= 0; --i) {
            QTest::keyClick(ui.window(), Qt::Key_Backtab, Qt::ShiftModifier);
            QVERIFY2(focused(ui) == order[i], qPrintable(label(focused(ui))));
        }
    }

    // A mouse click gives focus with no ring, typing adds none, Tab shows the ring, and a later
    // click hides it again.
    void focusRingOnlyAfterKeyboardMoves()
    {
        ScopedDataDir data;
        HttpPeer peer;
        signedOut(peer);
        QmlHarness ui;
        QVERIFY(ui.loadApp());
        QVERIFY(activate(ui));
        QTRY_VERIFY(ui.find(QStringLiteral("emailFieldInput")));
        QQuickItem *email = ui.find(QStringLiteral("emailFieldInput"));
        QQuickItem *password = ui.find(QStringLiteral("passwordFieldInput"));
        QVERIFY(quick::click(ui, email));
        QTRY_COMPARE(focused(ui), email);
        // Checked right after the focus arrives by mouse.
        QVERIFY(!ringShown(email));
        typeText(ui, QStringLiteral("typing is no focus move"));
        QVERIFY(!ringShown(email));
        QTest::keyClick(ui.window(), Qt::Key_Tab);
        QCOMPARE(focused(ui), password);
        QVERIFY(ringShown(password));
        QVERIFY(quick::click(ui, password));
        QVERIFY(!ringShown(password));
    }

    void connectAndDisconnectWithTheKeyboard()
    {
        // HomeFixture provides the signed-in session; the shell page is shown directly, without
        // going through sign-in.
        HomeFixture fx;
        fx.setMe(me());
        QmlHarness ui;
        QQuickItem *shell = ui.showPage(QStringLiteral("Shell"));
        QVERIFY2(shell, qPrintable(ui.errors().join('\n')));
        QVERIFY(activate(ui));
        QQuickItem *button = quick::byName(shell, QStringLiteral("connectButton"));
        QVERIFY(tabTo(ui, button));
        QVERIFY(ringShown(button));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
        // The accessible name follows the button's action, Connect before and Disconnect after,
        // and the description starts with the state.
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Connect"));
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_COMPARE(VpnController::instance()->state(), VpnController::State::Connected);
        QTRY_COMPARE(iface->text(QAccessible::Name), QStringLiteral("Disconnect"));
        QVERIFY(iface->text(QAccessible::Description).startsWith(QStringLiteral("Connected & secure")));
        // The keyboard must stay on the button when its label changes, so Return can disconnect
        // without another Tab.
        QCOMPARE(focused(ui), button);
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_COMPARE(VpnController::instance()->state(), VpnController::State::Disconnected);
        QTRY_COMPARE(iface->text(QAccessible::Name), QStringLiteral("Connect"));
    }

    void serverChooserFromTheKeyboard()
    {
        HomeFixture fx;
        fx.setMe(me());
        // Choice 0 makes the automatic row the current one when the sheet opens.
        fx.setChoice(0);
        QmlHarness ui;
        QQuickItem *shell = ui.showPage(QStringLiteral("Shell"));
        QVERIFY(shell);
        QVERIFY(activate(ui));
        QQuickItem *card = quick::byName(shell, QStringLiteral("serverCard"));
        QVERIFY(tabTo(ui, card));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(quick::popupOpen(ui, QStringLiteral("serverSheet")));
        // The keyboard is in the sheet, on the automatic row.
        QTRY_COMPARE(focused(ui) ? focused(ui)->objectName() : QString(), QStringLiteral("autoRow"));
        // Escape closes the sheet without choosing and gives the focus back to the card that
        // opened it.
        QTest::keyClick(ui.window(), Qt::Key_Escape);
        QTRY_VERIFY(!quick::popupOpen(ui, QStringLiteral("serverSheet")));
        QTRY_COMPARE(focused(ui), card);

        // Again, and pick the automatic row with Enter.
        fx.setChoice(2);
        // The choice was set to 2 first, so reading back 0 shows Enter picked the automatic row
        // and did not just leave the value unchanged.
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_VERIFY(quick::popupOpen(ui, QStringLiteral("serverSheet")));
        QTRY_COMPARE(focused(ui) ? focused(ui)->objectName() : QString(), QStringLiteral("autoRow"));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(!quick::popupOpen(ui, QStringLiteral("serverSheet")));
        QTRY_COMPARE(VpnController::instance()->serverChoice(), qint64(0));
        QTRY_COMPARE(focused(ui), card);

        // Tab and Shift+Tab walk the rows after the first, and Enter picks the focused one.
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(quick::popupOpen(ui, QStringLiteral("serverSheet")));
        auto focusedName = [&ui] { return focused(ui) ? focused(ui)->objectName() : QString(); };
        QTRY_COMPARE(focusedName(), QStringLiteral("autoRow"));
        // From the automatic row, Tab steps through the rows in order, and Shift+Tab steps back.
        QTest::keyClick(ui.window(), Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("serverRow1"));
        QVERIFY(ringShown(focused(ui)));
        QTest::keyClick(ui.window(), Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("serverRow2"));
        QTest::keyClick(ui.window(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusedName(), QStringLiteral("serverRow1"));
        QTest::keyClick(ui.window(), Qt::Key_Tab);
        // Tab moves from serverRow1 to serverRow2, so Return picks the row that reads back as
        // choice 2.
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(!quick::popupOpen(ui, QStringLiteral("serverSheet")));
        QTRY_COMPARE(VpnController::instance()->serverChoice(), qint64(2));
        QTRY_COMPARE(focused(ui), card);
    }

    void tabBarIsReachedAndSwitched()
    {
        HomeFixture fx;
        fx.setMe(me());
        QmlHarness ui;
        QQuickItem *shell = ui.showPage(QStringLiteral("Shell"));
        QVERIFY(shell);
        QVERIFY(activate(ui));
        // tab_1 must set currentIndex to 1 and tab_3 to 3; tab_3 is reached forward from tab_1.
        QQuickItem *speedTab = quick::byName(shell, QStringLiteral("tab_1"));
        QVERIFY(tabTo(ui, speedTab));
        QVERIFY(ringShown(speedTab));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_COMPARE(shell->property("currentIndex").toInt(), 1);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(speedTab);
        // Screen readers must see a page tab that is marked selected once it is chosen.
        QCOMPARE(iface->role(), QAccessible::PageTab);
        QVERIFY(iface->state().selected);
        QVERIFY(tabTo(ui, quick::byName(shell, QStringLiteral("tab_3"))));
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_COMPARE(shell->property("currentIndex").toInt(), 3);
    }

    void escapeLeavesDialogsAndPages()
    {
        HomeFixture fx;
        fx.setMe(me());
        QmlHarness ui;
        QQuickItem *settings = ui.showPage(QStringLiteral("SettingsTab"));
        QVERIFY(settings);
        QVERIFY(activate(ui));
        QQuickItem *logout = quick::byName(settings, QStringLiteral("logoutButton"));
        QVERIFY(tabTo(ui, logout));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(quick::popupOpen(ui, QStringLiteral("logoutDialog")));
        // Escape closes the logout dialog as a refusal.
        QTest::keyClick(ui.window(), Qt::Key_Escape);
        QTRY_VERIFY(!quick::popupOpen(ui, QStringLiteral("logoutDialog")));
        // Escape answers no: the session is not ended.
        QTest::qWait(200);
        QCOMPARE(fx.peer().count("POST", QStringLiteral("/auth/logout")), 0);
        QTRY_COMPARE(focused(ui), logout);

        // The navigator comes from a window property; its depth counts the pages on its stack.
        QObject *navigator = ui.window()->property("navigator").value<QObject *>();
        const int depth = navigator->property("depth").toInt();
        // Showing a page pushes onto the navigator, one level deeper, and Escape must pop exactly
        // that level.
        QVERIFY(ui.showPage(QStringLiteral("InviteScreen")));
        QCOMPARE(navigator->property("depth").toInt(), depth + 1);
        QTest::keyClick(ui.window(), Qt::Key_Escape);
        QTRY_COMPARE(navigator->property("depth").toInt(), depth);
        // The first page of the navigator stays.
        QTest::keyClick(ui.window(), Qt::Key_Escape);
        QTest::qWait(100);
        QVERIFY(navigator->property("depth").toInt() >= 1);
    }
};

// QTEST_MAIN builds the application object and runs each private slot in order, with init and
// cleanup around each; the .moc include is needed because these Q_OBJECT classes live in the .cpp.
QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
