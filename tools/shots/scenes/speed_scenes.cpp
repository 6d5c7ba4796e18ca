/*
 * Registers the speed-tab scenes. Each scene goes through prepareTab(), which opens storage once
 * per process in a scoped data directory and rewrites the result history. It then starts a new
 * SpeedServer at the given rates and points QARN_SPEEDTEST_BASE at it before the tab is shown, so
 * the tab's test reaches that server. The scene then starts the test and waits on the controller's
 * phase.
 */
#include "shot_scene.h"

#include "core/storage.h"
#include "screens/speed/speed_result.h"
#include "screens/speed/speed_tab_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/speed_server.h"
#include "support/speed_tab_host.h"
#include "support/test_env.h"

#include <QQuickItem>
#include <QTest>

#include <memory>

// The speed tab in its four looks. Each runs a real test against a loopback speed-test peer paced
// at fixed rates, over a private history with three earlier results.
namespace
{

// Replaced on every prepareTab(); file scope lets speed-failed reach it to make the upload fail.
std::unique_ptr<SpeedServer> g_server;

SpeedTabController *prepareTab(QmlHarness &ui, double downRate, double upRate)
{
    // Static, so there is one data directory and one storage init for the whole process; init is
    // awaited before any list is written.
    static ScopedDataDir dataDir;
    static bool opened = false;
    if (!opened) {
        testing::wait(Storage::instance()->init());
        opened = true;
    }
    const QStringList history{
        QStringLiteral(
            R"({"t":"2026-03-04T21:14:05.120","d":5862500,"u":2412500,"p":41.3,"j":3.2,"v":true})"),
        QStringLiteral(
            R"({"t":"2026-03-04T09:02:47.880","d":11912500,"u":4987500,"p":18.6,"j":1.4,"v":false})"),
        QStringLiteral(
            R"({"t":"2026-03-02T17:40:12.004","d":3150000,"u":912500,"p":128.9,"j":12.7,"v":true})")};
    // Written on every call, so each scene starts from the same three earlier results whatever a
    // previous scene added.
    testing::wait(Storage::instance()->setList(SpeedResult::kKey, history));

    g_server = std::make_unique<SpeedServer>();
    g_server->setDownloadRate(downRate);
    g_server->setUploadRate(upRate);
    qputenv("QARN_SPEEDTEST_BASE", g_server->url().toString().toUtf8());

    QQuickItem *tab = showSpeedTab(ui);
    // Null when the tab did not load or its controller property holds no SpeedTabController.
    return tab ? tab->property("controller").value<SpeedTabController *>() : nullptr;
}

bool waitForPhase(SpeedTabController *tab, SpeedTabController::Phase phase)
{
    // Spins the event loop until the phase matches, for at most 60 s; false on timeout.
    return QTest::qWaitFor([&] { return tab->phase() == phase; }, 60000);
}

} // namespace

QARN_SHOT_SCENE({"speed-idle",
                 [](QmlHarness &ui, const QString &) { return prepareTab(ui, 0, 0) != nullptr; }});

// A frame in the middle of the download, with the needle on its way.
QARN_SHOT_SCENE({"speed-running",
                 [](QmlHarness &ui, const QString &) {
                     SpeedTabController *tab = prepareTab(ui, 3'100'000, 1'000'000);
                     if (!tab)
                         return false;
                     tab->start();
                     if (!waitForPhase(tab, SpeedTabController::Download))
                         return false;
                     // Waits 2.5 s into the download, then returns true only if the test is still
                     // downloading, so the frame is mid-test; the 300 ms settle keeps the needle
                     // moving.
                     QTest::qWait(2500);
                     return tab->phase() == SpeedTabController::Download;
                 },
                 300});

QARN_SHOT_SCENE({"speed-done", [](QmlHarness &ui, const QString &) {
                     SpeedTabController *tab = prepareTab(ui, 11'500'000, 4'200'000);
                     if (!tab)
                         return false;
                     tab->start();
                     return waitForPhase(tab, SpeedTabController::Done);
                 }});

QARN_SHOT_SCENE({"speed-failed", [](QmlHarness &ui, const QString &) {
                     SpeedTabController *tab = prepareTab(ui, 11'500'000, 4'200'000);
                     if (!tab)
                         return false;
                     // Set before start(), so the failure is in place by the time the upload phase
                     // begins.
                     g_server->failFrom(SpeedServer::Upload, 0);
                     tab->start();
                     return waitForPhase(tab, SpeedTabController::Failed);
                 }});

// The history card at the bottom of the tab.
QARN_SHOT_SCENE({"speed-history", [](QmlHarness &ui, const QString &) {
                     if (!prepareTab(ui, 0, 0))
                         return false;
                     QQuickItem *scroll = ui.find(QStringLiteral("speedScroll"));
                     if (!scroll)
                         return false;
                     // Scrolls to the end: contentY = contentHeight - height, e.g. 1800 - 800 =
                     // 1000.
                     scroll->setProperty("contentY", scroll->property("contentHeight").toReal()
                                                         - scroll->height());
                     return true;
                 }});
