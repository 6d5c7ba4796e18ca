/*
 * Registers the home-tab scenes. Each scene builds its page through shell(), which replaces the
 * file-scope HomeFixture with a new one and hands it the account (and optional info) JSON before
 * showing the Shell page, so the fixture always belongs to the scene being prepared. A scene then
 * picks a server with setChoice and pushes connection states through report, in that order.
 * troubled() also drives the VpnController's ConnectionKeeper and its HealthMonitor on a clock the
 * scene owns. A trailing number in a scene is its settleMs, replacing the 700 ms default.
 */
#include "shot_scene.h"

#include "screens/home/home_controller.h"
#include "state/vpn_controller.h"
#include "support/home_fixture.h"
#include "support/qml_harness.h"

#include <QJsonArray>
#include <QQuickItem>

// The signed-in shell on its home tab, with the account data answered by a scripted peer and
// the connection states reported by a scripted core.
namespace
{

// Lives at file scope so the steps a scene runs after shell() (setChoice, report, core()) reach
// the fixture shell() just made; every shell() call replaces it.
std::unique_ptr<HomeFixture> fixture;

constexpr double kGiB = 1073741824.0;

// `enabled` applies to all five servers, but `used` reaches only the first; the second is fixed at
// 0.2 GiB and the rest pass no used amount.
QJsonArray servers(bool enabled = true, double used = 0.35 * kGiB)
{
    return {HomeFixture::server(1, "Frankfurt", "DE", "low", true, enabled, used),
            HomeFixture::server(2, "Amsterdam", "NL", "medium", true, enabled, 0.2 * kGiB),
            HomeFixture::server(3, "Istanbul", "TR", "low", true, enabled),
            HomeFixture::server(4, "Paris", "FR", "high", true, enabled),
            HomeFixture::server(5, "Warsaw", "PL", "medium", false, enabled)};
}

// `list` becomes the account's servers, next to a daily quota of 2 GB, a plan and two upcoming
// servers, one named in three languages and one in English only.
QJsonObject account(const QJsonArray &list)
{
    return {
        {"email", "layla.haddad@example.com"},
        {"daily_quota_gb", 2},
        {"plan", QJsonObject{{"name", "Free"}, {"expires_at", "2027-03-01T00:00:00Z"}}},
        {"servers", list},
        {"upcoming_servers",
         QJsonArray{
             QJsonObject{{"country_code", "JP"},
                         {"names", QJsonObject{{"en", "Tokyo"}, {"ar", "طوكيو"}, {"tr", "Tokyo"}}}},
             QJsonObject{{"country_code", "BR"}, {"names", QJsonObject{{"en", "São Paulo"}}}}}}};
}

// Fresh account data and core, then the shell.
QQuickItem *shell(QmlHarness &ui, const QJsonObject &me, const QJsonObject &info = {})
{
    // Destroying the old fixture first means two fixtures never exist at once; assigning
    // make_unique alone would build the new one before the old one goes.
    fixture.reset();
    fixture = std::make_unique<HomeFixture>();
    fixture->setInfo(info);
    fixture->setMe(me);
    return ui.showPage(QStringLiteral("Shell"));
}

} // namespace

QARN_SHOT_SCENE({"home-disconnected", [](QmlHarness &ui, const QString &) {
                     return shell(ui, account(servers())) != nullptr;
                 }});

QARN_SHOT_SCENE({"home-connecting",
                 [](QmlHarness &ui, const QString &) {
                     fixture.reset();
                     if (!shell(ui, account(servers())))
                         return false;
                     fixture->setChoice(2);
                     fixture->report(QStringLiteral("CONNECTING"));
                     return true;
                 },
                 1500});

QARN_SHOT_SCENE({"home-connected",
                 [](QmlHarness &ui, const QString &) {
                     if (!shell(ui, account(servers())))
                         return false;
                     fixture->setChoice(3);
                     // The byte counts are 48 * 1024 = 49152 and 2.4 * 1048576 = 2516582.4, cut to
                     // 2516582 by the qint64 conversion.
                     fixture->report(QStringLiteral("CONNECTED"), 754, 48 * 1024,
                                     qint64(2.4 * 1048576));
                     return true;
                 },
                 1500});

// The core died while the kill switch held the traffic.
QARN_SHOT_SCENE({"home-dropped",
                 [](QmlHarness &ui, const QString &) {
                     if (!shell(ui, account(servers())))
                         return false;
                     fixture->setChoice(3);
                     fixture->report(QStringLiteral("CONNECTED"), 754);
                     // The drop signal comes between CONNECTED and DISCONNECTED, so the page sees
                     // the core die while connected and only then the disconnect.
                     Q_EMIT fixture->core().dropped();
                     fixture->report(QStringLiteral("DISCONNECTED"));
                     return true;
                 },
                 1500});

namespace
{

// Connected, and the tunnel's health as its monitor would judge it from an application that sends
// and hears nothing back, on a clock of the scene's own; recovery held off so the state stays.
enum class Trouble { Unstable, NoSignal, SignInPage };

// Shared set-up of the three troubled scenes: connected with zero counters, watching off, a probe
// with one fixed answer, then traffic samples at times the scene sets; the kinds differ only in
// the probe's answer and the number of samples.
bool troubled(QmlHarness &ui, Trouble trouble)
{
    if (!shell(ui, account(servers())))
        return false;
    fixture->setChoice(3);
    fixture->report(QStringLiteral("CONNECTED"), 754, 0, 0);
    ConnectionKeeper *keeper = VpnController::instance()->keeper();
    keeper->setWatching(false);
    RecoveryPolicy policy;
    // 24 * 3600 * 1000 = 86,400,000 ms, a day of grace, so no recovery begins while the picture is
    // taken.
    policy.graceMs = 24 * 3600 * 1000;
    keeper->setPolicy(policy);
    // Static so the capture-less clock lambda can read it and so it outlives this call, since the
    // monitor keeps asking the clock afterwards.
    static qint64 now = 0;
    keeper->monitor().setClock([] { return now; });
    // Only SignInPage gets a non-default answer, a 302 carrying a login URL.
    const HttpAnswer plain = trouble == Trouble::SignInPage
                                 ? HttpAnswer{true, 302, QStringLiteral("http://login.hotel.test/"), 3}
                                 : HttpAnswer{};
    // Ignores its URL, proxy and timeout and completes at once; `plain` is captured by value, so
    // the probe keeps its own copy after troubled() returns.
    keeper->setProbe([plain](QUrl, QNetworkProxy, std::chrono::milliseconds) -> QCoro::Task<HttpAnswer> {
        co_return plain;
    });
    CoreStartRequest request;
    request.config = QStringLiteral("{\"outbounds\": [{\"tag\": \"proxy\", \"settings\": "
                                    "{\"vnext\": [{\"address\": \"203.0.113.5\", \"port\": 443}]}}]}");
    keeper->begin(request);
    HealthMonitor &monitor = keeper->monitor();
    // Reset because `now` is static and still holds the last time of an earlier troubled scene in
    // the same process.
    now = 0;
    monitor.traffic(0, 0);
    now = 1000;
    monitor.traffic(100, 0);
    now = 3100;
    monitor.traffic(200, 0); // in doubt: a probe, which finds nobody
    // NoSignal and SignInPage add a fourth sample at 7200 ms, still with nothing received;
    // Unstable stays at 3100 ms.
    if (trouble != Trouble::Unstable) {
        now = 7200;
        monitor.traffic(300, 0);
    }
    return true;
}

} // namespace

QARN_SHOT_SCENE({"home-unstable",
                 [](QmlHarness &ui, const QString &) { return troubled(ui, Trouble::Unstable); },
                 1500});

QARN_SHOT_SCENE({"home-no-signal",
                 [](QmlHarness &ui, const QString &) { return troubled(ui, Trouble::NoSignal); },
                 1500});

QARN_SHOT_SCENE({"home-sign-in-page",
                 [](QmlHarness &ui, const QString &) { return troubled(ui, Trouble::SignInPage); },
                 1500});

// All servers are disabled, and the first has 2.1 GiB used, above the 2 GB daily quota that
// account() sets.
QARN_SHOT_SCENE({"home-quota-finished", [](QmlHarness &ui, const QString &) {
                     return shell(ui, account(servers(false, 2.1 * kGiB))) != nullptr;
                 }});

QARN_SHOT_SCENE(
    {"home-banners", [](QmlHarness &ui, const QString &) {
         QJsonObject me = account(servers());
         // The bonus goes into the account answer, and the update notice and announcement go into
         // the info answer; both reach shell() together.
         me.insert("bonus", QJsonObject{{"daily_gb", 1}, {"until", "2027-01-15T00:00:00Z"}});
         const QJsonObject info{
             {"update", QJsonObject{{"available", true}, {"latest_version_name", "1.2.0"}}},
             {"announcements",
              QJsonArray{QJsonObject{{"id", 41},
                                     {"level", "warning"},
                                     {"title", "Planned maintenance tonight"},
                                     {"body", "Some servers restart between 02:00 and 02:30. Your "
                                              "connection may drop for a moment."}}}}};
         return shell(ui, me, info) != nullptr;
     }});

QARN_SHOT_SCENE({"server-sheet",
                 [](QmlHarness &ui, const QString &) {
                     if (!shell(ui, account(servers())))
                         return false;
                     // Server 1 is chosen before pickServer is called; the scene fails if the
                     // harness finds no HomeController.
                     fixture->setChoice(1);
                     auto *home = ui.findObject<HomeController>(QString());
                     if (!home)
                         return false;
                     home->pickServer();
                     return true;
                 },
                 1200});
