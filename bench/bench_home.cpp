// bench_home [seconds]: the cost of the connected home tab's two moving networks (the connect
// button's dots and the page background). The same shell is measured three ways in one run:
// animating; frozen but redrawn every frame (what the networks cost on top of drawing the page);
// frozen and idle. Prints `name: value` lines.
#include "figures.h"
#include "screens/home/button_network_item.h"
#include "support/home_fixture.h"
#include "support/qml_harness.h"
#include "ui/network_layer.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <sys/resource.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// One measurement window's figures; each stays 0 when the window counted no frames.
struct Sample {
    double cpuPerSecond = 0; // CPU seconds per wall second
    double frameMs = 0;      // wall time between frames
    double cpuPerFrameMs = 0;
};

// Counts `frameSwapped` over a timed window and divides the process's CPU time and the wall time
// by it. With `forceRedraw`, each swapped frame asks for the next, so the scene is redrawn
// continuously even when nothing in it changes.
Sample measure(QQuickWindow *window, double seconds, bool forceRedraw)
{
    int frames = 0;
    // The lambda captures `frames` and `forceRedraw` by reference, so it must be disconnected
    // before this function returns; the disconnect below does that.
    auto counter = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        ++frames;
        if (forceRedraw)
            window->update();
    });
    // A frozen scene schedules no frame of its own, so the first redraw has to be requested here
    // to start the chain.
    if (forceRedraw)
        window->update();
    QTest::qWait(300); // let the loop reach its steady pace
    // Frames from the warm-up are dropped so that only the timed window counts.
    frames = 0;
    const double cpu0 = ownCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(int(seconds * 1000));
    const double elapsed = wall.nsecsElapsed() / 1e9;
    const double cpu = ownCpuSeconds() - cpu0;
    QObject::disconnect(counter);
    Sample s;
    s.cpuPerSecond = cpu / elapsed;
    // Zero frames gives 0 rather than a division by zero. For example, 5 s with 300 frames gives
    // 16.7 ms per frame, and 1.5 s of CPU gives 5 ms of CPU per frame.
    s.frameMs = frames ? elapsed * 1000 / frames : 0;
    s.cpuPerFrameMs = frames ? cpu * 1000 / frames : 0;
    return s;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // A non-numeric argument reads as 0, which the floor raises to 1 s.
    const double seconds = argc > 1 ? std::max(1.0, QString(argv[1]).toDouble()) : 5.0;

    HomeFixture fixture;
    fixture.setMe({{"email", "bench@example.com"},
                   {"daily_quota_gb", 2},
                   {"servers", QJsonArray{HomeFixture::server(1, "Frankfurt", "DE", "low")}}});
    QmlHarness ui;
    QQuickItem *shell = ui.showPage(QStringLiteral("Shell"));
    if (!shell) {
        std::fprintf(stderr, "%s\n", qPrintable(ui.errors().join('\n')));
        return 1;
    }
    // Reporting CONNECTED puts the home tab in its connected state, which starts both networks;
    // the settle lets the page finish sliding in.
    fixture.report(QStringLiteral("CONNECTED"), 60, 2048, 4 * 1048576);
    ui.settle(800);

    auto *button = ui.findObject<ButtonNetworkItem>(QStringLiteral("buttonNetwork"));
    const QList<NetworkLayer *> backgrounds = ui.window()->findChildren<NetworkLayer *>();
    // Without a running button and at least one background layer, the first sample would not
    // measure animation.
    if (!button || !button->running() || backgrounds.isEmpty()) {
        std::fprintf(stderr, "the connected home tab is not animating\n");
        return 1;
    }

    const Sample animating = measure(ui.window(), seconds, false);
    // Both networks are frozen only after the animating sample, so the two frozen samples that
    // follow see the same still page.
    button->setRunning(false);
    for (NetworkLayer *layer : backgrounds)
        layer->setAnimate(false);
    const Sample redrawn = measure(ui.window(), seconds, true);
    const Sample idle = measure(ui.window(), seconds, false);

    std::printf(
        "# Connected home tab in the shell at 420 x 860: CPU seconds per second with the button's\n"
        "# dot network and the background animating, against the same page with both frozen\n"
        "# (idle, and redrawn every frame). The two loops run at different frame rates, so the\n"
        "# cost of the networks themselves is the CPU per frame, animating over frozen-redrawn\n"
        "# (target <= 1.5).\n");
    print("home_animating_cpu_per_s", animating.cpuPerSecond);
    print("home_frozen_redrawn_cpu_per_s", redrawn.cpuPerSecond);
    print("home_frozen_idle_cpu_per_s", idle.cpuPerSecond);
    // Each ratio prints 0 when its denominator is 0.
    print("home_animating_over_frozen_redrawn",
          redrawn.cpuPerSecond > 0 ? animating.cpuPerSecond / redrawn.cpuPerSecond : 0);
    print("home_animating_over_frozen_idle",
          idle.cpuPerSecond > 0 ? animating.cpuPerSecond / idle.cpuPerSecond : 0);
    print("home_animating_over_frozen_redrawn_per_frame",
          redrawn.cpuPerFrameMs > 0 ? animating.cpuPerFrameMs / redrawn.cpuPerFrameMs : 0);
    // For example, 16.7 ms between frames gives about 60 frames per second.
    print("home_animating_fps", animating.frameMs > 0 ? 1000 / animating.frameMs : 0);
    print("home_animating_frame_ms", animating.frameMs);
    print("home_animating_cpu_per_frame_ms", animating.cpuPerFrameMs);
    print("home_frozen_redrawn_frame_ms", redrawn.frameMs);
    print("home_frozen_redrawn_cpu_per_frame_ms", redrawn.cpuPerFrameMs);
    return 0;
}
