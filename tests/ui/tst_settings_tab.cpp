/*
 * Runs the real settings-tab QML against a signed-in scripted peer and checks that it follows the
 * controllers behind it. It covers the version line, language chips and links, the auto-connect
 * switch, the tunnel-mode chips and kill switch with their hint and deferred-change message, the
 * hiding of those cards, and the sign-out dialog. Each test builds its own SignedInPeer session
 * and QmlHarness, finds items by objectName, clicks them, and uses QTRY_ to wait for the
 * VpnController, AppState, Storage and MessageHost singletons to follow. The sign-out test swaps
 * in StepCore, so one shared log shows whether the tunnel stops before the logout request reaches
 * the peer.
 */
#include "core/i18n.h"
#include "core/storage.h"
#include "screens/settings/settings_controller.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/scripted_core.h"
#include "support/signed_in_peer.h"
#include "ui/message_host.h"

#include <QJsonObject>
#include <QPointer>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>
#include <qcoro/qcorotimer.h>

// Links in the statically built QarnPlugin so the harness can resolve the module's QML types.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// The account every session here signs in with.
QJsonObject me()
{
    return QJsonObject{{"email", "user@example.com"}};
}

// A core that connects at once and keeps a log of its steps, so that the order of stopping the
// tunnel and signing out shows.
class StepCore : public CoreBackend
{
public:
    // Not owned: it points at a list local to the test, and it must be set before stop() runs,
    // because stop() appends to it.
    QStringList *steps = nullptr;

    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<bool> requestPermission() override { co_return true; }
    QString convert(const QString &) override { return QStringLiteral("{}"); }
    // The status is emitted before the coroutine finishes, so the controller sees the tunnel up
    // with no delay.
    QCoro::Task<void> start(CoreStartRequest) override
    {
        Q_EMIT status(CoreStatus{QStringLiteral("CONNECTED")});
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        // Stopping takes a moment, as a real core's does.
        QPointer<StepCore> self(this);
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        // If the core is destroyed during the 300 ms sleep, the QPointer reads null and nothing of
        // the core is touched.
        if (!self)
            co_return;
        // The step is logged before DISCONNECTED is emitted, so it comes before anything the
        // controller does in reaction to that status.
        steps->append(QStringLiteral("core stopped"));
        Q_EMIT status(CoreStatus{QStringLiteral("DISCONNECTED")});
    }
    QNetworkProxy localProxy() const override { return QNetworkProxy(QNetworkProxy::NoProxy); }
};

} // namespace

// The settings tab on the real QML, against a scripted peer.
class TestSettingsTab : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        // Clears any message left by the previous test, so the check that MessageHost shows
        // nothing starts from an empty host.
        MessageHost::instance()->dismiss();
    }

    void settingsTabShowsItsParts()
    {
        SignedInPeer session(me());
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("SettingsTab"));
        // On failure, the QML errors the harness collected become the message.
        QVERIFY2(tab, qPrintable(ui.errors().join('\n')));
        QCOMPARE(quick::byName(tab, "versionLine")->property("text").toString(),
                 QStringLiteral("QarnVPN 1.0.1 (2)"));
        // The shared language chips sit in the language card and switch the tab at once.
        QQuickItem *card = quick::byName(tab, "languageCard");
        QVERIFY(card);
        QQuickItem *en = quick::byName(card, "languageChip_en");
        QQuickItem *tr = quick::byName(card, "languageChip_tr");
        QVERIFY(en && tr);
        QVERIFY(en->property("current").toBool());
        QVERIFY(!tr->property("current").toBool());
        // Waits for a drawn frame so the click lands on laid-out items at their real positions.
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, tr));
        // QTRY_ because the click reaches the chip through the event loop.
        QTRY_COMPARE(Tr::instance()->language(), QStringLiteral("tr"));
        QVERIFY(tr->property("current").toBool());
        QVERIFY(!en->property("current").toBool());
        // A Turkish title somewhere in the tab shows that texts already on screen were
        // retranslated, not only new ones.
        QVERIFY(quick::withText(tab, QStringLiteral("Ayarlar")));
        QCOMPARE(quick::byName(tab, "websiteLink")->property("label").toString(),
                 QStringLiteral("QarnVPN web sitesi"));
        QVERIFY(quick::click(ui, en));
        QTRY_COMPARE(Tr::instance()->language(), QStringLiteral("en"));
        QCOMPARE(quick::byName(tab, "websiteLink")->property("label").toString(),
                 QStringLiteral("QarnVPN website"));
        QCOMPARE(quick::byName(tab, "privacyLink")->property("label").toString(),
                 QStringLiteral("Privacy policy"));
        QCOMPARE(quick::byName(tab, "termsLink")->property("label").toString(),
                 QStringLiteral("Terms of use"));
        const QString site = SettingsController::linkUrl(SettingsController::Link::Website);
        QVERIFY(site.startsWith(QStringLiteral("http")));
        QCOMPARE(SettingsController::linkUrl(SettingsController::Link::Privacy), site + "#privacy");
        QCOMPARE(SettingsController::linkUrl(SettingsController::Link::Terms), site + "#terms");
        // Any QML warning raised during the test fails it.
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void autoConnectSwitchFollowsTheController()
    {
        SignedInPeer session(me());
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("SettingsTab"));
        QVERIFY(tab);
        QVERIFY(ui.waitForFrame());
        QQuickItem *toggle = quick::byName(tab, "autoConnectSwitch");
        VpnController *vpn = VpnController::instance();
        // Reads the current value rather than assuming a default, since the singleton controller
        // may keep a setting from an earlier test.
        const bool before = vpn->autoConnect();
        QCOMPARE(toggle->property("checked").toBool(), before);
        QVERIFY(quick::click(ui, toggle));
        QTRY_COMPARE(vpn->autoConnect(), !before);
        QCOMPARE(toggle->property("checked").toBool(), !before);
        QVERIFY(quick::click(ui, toggle));
        QTRY_COMPARE(vpn->autoConnect(), before);
        QCOMPARE(toggle->property("checked").toBool(), before);
        // A change made elsewhere shows too.
        testing::wait(vpn->setAutoConnect(!before));
        QTRY_COMPARE(toggle->property("checked").toBool(), !before);
    }

    // The mode segments and the kill switch show the controller's preferences and store the
    // user's choice; while a tunnel runs a change says that it waits for the next connection.
    void tunnelChoicesFollowTheController()
    {
        SignedInPeer session(me());
        VpnController *vpn = VpnController::instance();
        auto *core = new ScriptedCore;
        // A raw pointer is kept so the test can later read the options the core was started with.
        vpn->setBackend(core);
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("SettingsTab"));
        QVERIFY(tab);
        QVERIFY(ui.waitForFrame());
        QQuickItem *whole = quick::byName(tab, "modeChip_wholeDevice");
        QQuickItem *proxy = quick::byName(tab, "modeChip_systemProxy");
        QQuickItem *kill = quick::byName(tab, "killSwitchSwitch");
        QQuickItem *hint = quick::byName(tab, "modeHint");
        QVERIFY(whole && proxy && kill && hint);
        QCOMPARE(whole->property("label").toString(), QStringLiteral("Whole device"));
        QCOMPARE(proxy->property("label").toString(), QStringLiteral("System proxy"));
        QVERIFY(quick::withText(tab, QStringLiteral("Block internet if the VPN drops")));

        // The defaults: whole device, no kill switch.
        QVERIFY(whole->property("current").toBool());
        QVERIFY(!proxy->property("current").toBool());
        QCOMPARE(hint->property("text").toString(), QStringLiteral("Every app goes through the VPN"));
        QVERIFY(!kill->property("checked").toBool());

        QVERIFY(quick::click(ui, proxy));
        QTRY_COMPARE(vpn->tunnelMode(), TunnelMode::SystemProxy);
        QTRY_VERIFY(proxy->property("current").toBool());
        QVERIFY(!whole->property("current").toBool());
        QCOMPARE(hint->property("text").toString(),
                 QStringLiteral("Only apps that use the system proxy"));
        QVERIFY(quick::click(ui, kill));
        QTRY_VERIFY(vpn->killSwitch());
        QVERIFY(kill->property("checked").toBool());
        QCOMPARE(MessageHost::instance()->shown(), false); // nothing runs: nothing to say
        // Both choices land in one options value: system-proxy mode with the kill switch on.
        QCOMPARE(vpn->tunnelOptions(), (TunnelOptions{TunnelMode::SystemProxy, true}));

        // Connected: the choice is stored and the user learns when it applies.
        QVERIFY(testing::wait(vpn->connect(QStringLiteral("vless://x@h:1"), QStringLiteral("A")))
                    .isNull());
        QTRY_COMPARE(vpn->state(), VpnController::VpnState::Connected);
        QVERIFY(quick::click(ui, whole));
        QTRY_COMPARE(vpn->tunnelMode(), TunnelMode::WholeDevice);
        QCOMPARE(MessageHost::instance()->text(),
                 QStringLiteral("Takes effect the next time you connect."));
        // The running core still holds the options it started with (SystemProxy, true), so the
        // switch to WholeDevice only waits for the next connection.
        QCOMPARE(core->tunnelOptions(), (TunnelOptions{TunnelMode::SystemProxy, true}));
        QVERIFY(quick::click(ui, kill));
        QTRY_VERIFY(!vpn->killSwitch());
        QTRY_VERIFY(!kill->property("checked").toBool());

        // In Turkish the rows follow the language at once.
        Tr::instance()->setLanguage(QStringLiteral("tr"));
        QTRY_COMPARE(whole->property("label").toString(), QStringLiteral("Tüm cihaz"));
        QCOMPARE(hint->property("text").toString(), QStringLiteral("Tüm uygulamalar VPN'den geçer"));
        QVERIFY(quick::withText(tab, QStringLiteral("VPN koparsa interneti engelle")));
        // Leaves the singleton disconnected so the next test starts with no tunnel.
        testing::wait(vpn->disconnect());
        QTRY_COMPARE(vpn->state(), VpnController::VpnState::Disconnected);
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    // Where the platform has no whole-device mode the tab shows neither the mode nor the kill
    // switch: they would change nothing.
    void modeRowsOnlyWhereTheModeExists()
    {
        SignedInPeer session(me());
        VpnController *vpn = VpnController::instance();
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("SettingsTab"));
        QVERIFY(tab);
        QQuickItem *mode = quick::byName(tab, "tunnelModeCard");
        QQuickItem *kill = quick::byName(tab, "killSwitchCard");
        QVERIFY(mode && kill);
        // By default both cards are visible exactly when whole-device mode is built in.
        QCOMPARE(mode->isVisible(), kWholeDeviceBuilt);
        QCOMPARE(kill->isVisible(), kWholeDeviceBuilt);
        vpn->setWholeDeviceAvailable(false);
        QTRY_VERIFY(!mode->isVisible());
        QVERIFY(!kill->isVisible());
        // The auto-connect card does not depend on the mode, so it stays visible.
        QVERIFY(quick::byName(tab, "autoConnectCard")->isVisible());
        // Restores the built-in value so later tests see the normal layout.
        vpn->setWholeDeviceAvailable(kWholeDeviceBuilt);
        QTRY_COMPARE(mode->isVisible(), kWholeDeviceBuilt);
    }

    void signOutAsksFirst_data()
    {
        QTest::addColumn<bool>("confirm");
        // Each row runs the test once with the given choice in the dialog.
        QTest::newRow("cancel") << false;
        QTest::newRow("sign out") << true;
    }

    // Cancelling keeps the tunnel and the session; confirming stops the tunnel and only then
    // tells the service.
    void signOutAsksFirst()
    {
        QFETCH(bool, confirm);
        SignedInPeer session(me());
        QStringList steps;
        // The logout handler appends to the same list as StepCore, so the two events land in one
        // ordered log.
        session.peer().on("POST", "/auth/logout", [&](const HttpPeer::Request &) {
            steps.append(QStringLiteral("logout request"));
            return HttpPeer::json(200, QJsonObject{{"ok", true}});
        });
        auto *core = new StepCore;
        core->steps = &steps;
        VpnController *vpn = VpnController::instance();
        // Later connects go through StepCore, which logs its stop.
        vpn->setBackend(core);
        QVERIFY(testing::wait(vpn->connect(QStringLiteral("vless://x"), QStringLiteral("Test")))
                    .isNull());
        QTRY_COMPARE(vpn->state(), VpnController::VpnState::Connected);
        steps.clear(); // the first connection also clears what a crashed run may have left

        // Through the shell's own settings tab, as the user gets there.
        QmlHarness ui;
        // Loads the whole shell so the tab is reached through the app's own tab bar.
        QVERIFY2(ui.loadApp(), qPrintable(ui.errors().join('\n')));
        // tab_3 is the tab button whose click must bring up settingsTab, as the next line checks.
        QVERIFY(quick::click(ui, quick::visible(ui, "tab_3")));
        QTRY_VERIFY(quick::visible(ui, "settingsTab"));
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, quick::visible(ui, "logoutButton")));
        QTRY_VERIFY(quick::popupOpen(ui, "logoutDialog"));
        QVERIFY(ui.waitForFrame());
        QCOMPARE(quick::visible(ui, "dialogTitle")->property("text").toString(),
                 QStringLiteral("Sign out on this device?"));
        // The dialog has a title but no body text.
        QVERIFY(!quick::visible(ui, "dialogBody"));
        QCOMPARE(quick::visible(ui, "dialogCancel")->property("text").toString(),
                 QStringLiteral("Cancel"));
        QQuickItem *yes = quick::visible(ui, "dialogConfirm");
        QCOMPARE(yes->property("text").toString(), QStringLiteral("Sign out"));
        // The confirm button must be at least 90 by 44 logical pixels.
        QVERIFY(yes->width() >= 90 && yes->height() >= 44);

        QVERIFY(quick::click(ui, confirm ? yes : quick::visible(ui, "dialogCancel")));
        QTRY_VERIFY(!quick::popupOpen(ui, "logoutDialog"));
        if (!confirm) {
            // Waiting 500 ms, longer than StepCore's 300 ms stop, gives a stop or logout started
            // by mistake time to show up in the log.
            QTest::qWait(500);
            QVERIFY2(steps.isEmpty(), qPrintable(steps.join(", ")));
            QCOMPARE(vpn->state(), VpnController::VpnState::Connected);
            QCOMPARE(AppState::instance()->stage(), AppState::Stage::Home);
            QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
            // Disconnects before returning so the next row starts with no tunnel.
            testing::wait(vpn->disconnect());
            return;
        }
        // The stage changes only at the end of sign-out, so waiting for it also waits for both
        // steps.
        QTRY_COMPARE(AppState::instance()->stage(), AppState::Stage::Auth);
        // The tunnel is stopped first, and only then is the service told.
        QCOMPARE(steps, QStringList({"core stopped", "logout request"}));
        QCOMPARE(vpn->state(), VpnController::VpnState::Disconnected);
        // Sign-out leaves no stored access token.
        QVERIFY(!testing::wait(Storage::instance()->accessToken()).has_value());
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }
};

// Creates the application and runs each private slot as a test, calling init before each one.
QTEST_MAIN(TestSettingsTab)
#include "tst_settings_tab.moc"
