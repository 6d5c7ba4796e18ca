#include "shot_scene.h"

#include "support/qml_harness.h"

// The start-up screens. The splash is what the root view shows before the start-up check ends;
// the others are the stage screens themselves.
QARN_SHOT_SCENE({"splash",
                 [](QmlHarness &ui, const QString &) { return ui.loadApp() != nullptr; }});
QARN_SHOT_SCENE({"offline", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("OfflineScreen")) != nullptr;
                 }});
QARN_SHOT_SCENE({"maintenance", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("MaintenanceScreen")) != nullptr;
                 }});
QARN_SHOT_SCENE({"update", [](QmlHarness &ui, const QString &) {
                     return ui.showPage(QStringLiteral("ForceUpdateScreen")) != nullptr;
                 }});
