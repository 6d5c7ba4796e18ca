#include "shot_scene.h"

#include "support/qml_harness.h"

// The start-up screens, shown as pages: the stage is process-wide and an earlier scene may have
// moved it on.
QARN_SHOT_SCENE({"splash", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("SplashScreen")) != nullptr;
                 }});
QARN_SHOT_SCENE({"offline", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("OfflineScreen")) != nullptr;
                 }});
QARN_SHOT_SCENE({"maintenance", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("MaintenanceScreen")) != nullptr;
                 }});
QARN_SHOT_SCENE({"update", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("ForceUpdateScreen")) != nullptr;
                 }});
