// CPU time per second of wall time on the splash screen with the page background's network
// moving, and with it frozen (the system's "no animations" setting), in the same process.
#include "figures.h"
#include "support/qml_harness.h"
#include "ui/motion.h"

#include <QGuiApplication>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <sys/resource.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace {

double cpuPerSecond(int seconds)
{
    QElapsedTimer wall;
    const double cpu0 = ownCpuSeconds();
    wall.start();
    QTest::qWait(seconds * 1000);
    return (ownCpuSeconds() - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QmlHarness ui;
    if (!ui.loadApp()) {
        std::fprintf(stderr, "%s\n", qPrintable(ui.errors().join('\n')));
        return 1;
    }
    QTest::qWait(1000); // start-up settles
    // Alternate the two states twice so drift in the machine's load hits both alike.
    double animated = 0, frozen = 0;
    for (int round = 0; round < 2; ++round) {
        Motion::instance()->setEnabled(true);
        animated += cpuPerSecond(seconds);
        Motion::instance()->setEnabled(false);
        frozen += cpuPerSecond(seconds);
    }
    animated /= 2;
    frozen /= 2;
    std::printf("# CPU seconds per wall second on the splash screen (its spinner runs in both cases)\n");
    std::printf("background_cpu_animated: %.3f\n", animated);
    std::printf("background_cpu_frozen: %.3f\n", frozen);
    std::printf("background_cpu_ratio: %.2f (target <= 1.50)\n", frozen > 0 ? animated / frozen : 0.0);
    return 0;
}
