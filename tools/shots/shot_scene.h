#pragma once

#include <QList>
#include <QString>
#include <functional>

class QmlHarness;

// One picture of the interface. `prepare` gets a fresh harness (nothing loaded yet) with the
// language already set, brings the screen up through the objects' ordinary interfaces (or a
// local peer) and returns false when it could not.
struct ShotScene {
    QString name;
    std::function<bool(QmlHarness &ui, const QString &lang)> prepare;
    int settleMs = 700; // time for animations to come to rest before the picture
    // Taken from the display rather than from the scene graph: the screen shows native child
    // windows of other programs (the captcha page) that the window's own picture lacks.
    bool fromDisplay = false;
};

class ShotRegistry
{
public:
    static QList<ShotScene> &scenes();

    // QARN_SHOT_SCENE registers a scene from any file in scenes/ at start-up.
    struct Add {
        Add(ShotScene scene) { scenes().append(std::move(scene)); }
    };
};

#define QARN_SHOT_CONCAT2(a, b) a##b
#define QARN_SHOT_CONCAT(a, b) QARN_SHOT_CONCAT2(a, b)
// QARN_SHOT_SCENE({"offline", [](QmlHarness &ui, const QString &) { return
// ui.showPage("OfflineScreen"); }});
#define QARN_SHOT_SCENE(...)                                                                       \
    static ShotRegistry::Add QARN_SHOT_CONCAT(qarnShotScene, __LINE__)(ShotScene __VA_ARGS__)
