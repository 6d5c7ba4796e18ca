/*
 * Registers the account and settings screenshot scenes. Each scene starts a new SignedInPeer with
 * the same demo account, then either opens the signed-in shell and presses a tab (showTab) or
 * shows a single page (showPage). Some scenes then press one more control to open a dialog or make
 * a choice. press waits for the window's first frame, so a control is only clicked once something
 * is drawn.
 */
#include "shot_scene.h"

#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/signed_in_peer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>

#include <memory>

// The account tab, its three pages and the settings tab, with an account answered by a local
// peer. The peer of the current scene lives until the next scene starts.
namespace
{

std::unique_ptr<SignedInPeer> session;

QJsonObject account()
{
    // The demo account handed to every session has a plan, a daily quota, a device limit, a
    // referral with four sign-ups, two unread support messages and three devices, the first marked
    // as the current one.
    return QJsonObject{
        {"email", "layla.demo@example.com"},
        {"plan", QJsonObject{{"name", "Premium"}, {"expires_at", "2027-06-30T23:59:00"}}},
        {"daily_quota_gb", 10},
        {"max_devices", 3},
        {"referral", QJsonObject{{"code", "QARN7K2"}, {"count", 4}}},
        {"support_unread", 2},
        {"devices", QJsonArray{QJsonObject{{"id", 11},
                                           {"name", "LAYLA-DESKTOP"},
                                           {"platform", "windows"},
                                           {"current", true},
                                           {"last_seen_at", "2026-12-16T10:00:00Z"}},
                               QJsonObject{{"id", 12},
                                           {"name", "iPhone 15"},
                                           {"platform", "ios"},
                                           {"last_seen_at", "2026-12-14T19:42:00Z"}},
                               QJsonObject{{"id", 13},
                                           {"name", "Pixel 8"},
                                           {"platform", "android"},
                                           {"last_seen_at", "2026-11-30T08:05:00Z"}}}},
    };
}

QJsonObject reply(const QString &text, bool admin, const QString &at)
{
    return QJsonObject{{"text", text}, {"from_admin", admin}, {"at", at}};
}

QJsonArray thread(const QString &lang)
{
    // A three-message support thread in the scene's language, in the order user, support, user.
    // Any language other than ar and tr gets the English one, and the timestamps are the same in
    // all three.
    if (lang == QLatin1String("ar"))
        return {reply(QStringLiteral("مرحباً، لا أستطيع الاتصال بالخادم في ألمانيا منذ الصباح."),
                      false, "2026-12-16T08:12:00Z"),
                reply(QStringLiteral(
                          "أهلاً بك! نعمل على صيانة هذا الخادم الآن. جرّب خادم هولندا حتى ننتهي."),
                      true, "2026-12-16T08:20:00Z"),
                reply(QStringLiteral("شكراً، يعمل الآن 👍"), false, "2026-12-16T08:31:00Z")};
    if (lang == QLatin1String("tr"))
        return {
            reply(QStringLiteral("Merhaba, sabahtan beri Almanya sunucusuna bağlanamıyorum."),
                  false, "2026-12-16T08:12:00Z"),
            reply(
                QStringLiteral("Merhaba! Bu sunucuda şu an bakım yapıyoruz. Bitene kadar Hollanda "
                               "sunucusunu dene."),
                true, "2026-12-16T08:20:00Z"),
            reply(QStringLiteral("Teşekkürler, şimdi çalışıyor 👍"), false, "2026-12-16T08:31:00Z")};
    return {
        reply(QStringLiteral("Hi, I can't connect to the Germany server since this morning."),
              false, "2026-12-16T08:12:00Z"),
        reply(QStringLiteral("Hello! We're doing maintenance on that server right now. Please use "
                             "the Netherlands server until we're done."),
              true, "2026-12-16T08:20:00Z"),
        reply(QStringLiteral("Thanks, it works now 👍"), false, "2026-12-16T08:31:00Z")};
}

// Presses an item once the window has shown its first frame.
bool press(QmlHarness &ui, QQuickItem *item)
{
    // A null item fails at once, without waiting for a frame.
    return item && ui.waitForFrame() && quick::click(ui, item);
}

// The signed-in shell on tab `index`, else the tab page alone when the shell is not built.
bool showTab(QmlHarness &ui, int index, const QString &page)
{
    // Replacing session ends the previous scene's peer before this scene's page loads.
    session = std::make_unique<SignedInPeer>(account());
    QQuickWindow *window = ui.loadApp();
    if (!window)
        return false;
    // Waits up to 3000 ms for the shell. When it appears, the result is the tab press alone; only
    // when it never appears is the page shown on its own.
    if (QTest::qWaitFor([&] { return quick::byName(window->contentItem(), "shell") != nullptr; },
                        3000))
        return press(ui, quick::byName(window->contentItem(), QStringLiteral("tab_%1").arg(index)));
    return ui.showPage(page) != nullptr;
}

bool showPage(QmlHarness &ui, const QString &page, const QJsonArray &messages = {})
{
    session = std::make_unique<SignedInPeer>(account());
    // GET /me/support answers with the given messages. The default empty array gives the empty
    // support page.
    session->peer().on("GET", "/me/support",
                       HttpPeer::json(200, QJsonObject{{"messages", messages}}));
    return ui.showPage(page) != nullptr;
}

} // namespace

QARN_SHOT_SCENE({"account", [](QmlHarness &ui, const QString &) {
                     // Tab index 2 of the shell holds the account tab; index 3 is settings.
                     return showTab(ui, 2, QStringLiteral("AccountTab"));
                 }});
QARN_SHOT_SCENE({"devices", [](QmlHarness &ui, const QString &) {
                     return showPage(ui, QStringLiteral("DevicesScreen"));
                 }});
QARN_SHOT_SCENE({"devices-remove-dialog", [](QmlHarness &ui, const QString &) {
                     // Opens the remove dialog of the first device listed, found by its name
                     // inside device_0.
                     return showPage(ui, QStringLiteral("DevicesScreen")) &&
                            press(ui, quick::byName(
                                          quick::byName(ui.window()->contentItem(), "device_0"),
                                          "removeButton"));
                 }});
QARN_SHOT_SCENE({"invite", [](QmlHarness &ui, const QString &) {
                     return showPage(ui, QStringLiteral("InviteScreen"));
                 }});
QARN_SHOT_SCENE({"support-empty", [](QmlHarness &ui, const QString &) {
                     return showPage(ui, QStringLiteral("SupportScreen"));
                 }});
QARN_SHOT_SCENE({"support-thread", [](QmlHarness &ui, const QString &lang) {
                     return showPage(ui, QStringLiteral("SupportScreen"), thread(lang));
                 }});
QARN_SHOT_SCENE({"settings", [](QmlHarness &ui, const QString &) {
                     return showTab(ui, 3, QStringLiteral("SettingsTab"));
                 }});
// The choices away from their defaults: the system proxy only, the kill switch on.
QARN_SHOT_SCENE({"settings-tunnel-choices", [](QmlHarness &ui, const QString &) {
                     if (!showTab(ui, 3, QStringLiteral("SettingsTab")))
                         return false;
                     QQuickItem *root = ui.window()->contentItem();
                     // Two presses from the defaults: the system-proxy mode chip, then the kill
                     // switch. A failed first press skips the second.
                     return press(ui, quick::byName(root, "modeChip_systemProxy")) &&
                            press(ui, quick::byName(root, "killSwitchSwitch"));
                 }});
// The page of apps and sites around the VPN, with a choice made.
QARN_SHOT_SCENE({"settings-routing", [](QmlHarness &ui, const QString &) {
                     // Pressing routingMode_except shows the page with a routing choice made.
                     return showPage(ui, QStringLiteral("RoutingScreen")) &&
                            press(ui,
                                  quick::byName(ui.window()->contentItem(), "routingMode_except"));
                 }});
QARN_SHOT_SCENE({"settings-logout-dialog", [](QmlHarness &ui, const QString &) {
                     return showTab(ui, 3, QStringLiteral("SettingsTab")) &&
                            press(ui, quick::visible(ui, QStringLiteral("logoutButton")));
                 }});
