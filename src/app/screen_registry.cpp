/*
 * Maps an app stage to the QML file that shows it. `nameFor` names the screen for a stage, and
 * `find` looks that name up among all .qml files under the Qarn resource folder. `urlFor` falls
 * back to EmptyScreen when a stage has no name or its file is not found.
 */
#include "screen_registry.h"

#include "state/app_state.h"

#include <QDirIterator>
#include <QHash>

QString Screens::nameFor(int stage)
{
    switch (AppState::Stage(stage)) {
    case AppState::Stage::Loading:
        return QStringLiteral("SplashScreen");
    case AppState::Stage::Offline:
        return QStringLiteral("OfflineScreen");
    case AppState::Stage::Maintenance:
        return QStringLiteral("MaintenanceScreen");
    case AppState::Stage::ForceUpdate:
        return QStringLiteral("ForceUpdateScreen");
    case AppState::Stage::Auth:
        return QStringLiteral("AuthScreen");
    case AppState::Stage::Verify:
        return QStringLiteral("VerifyScreen");
    case AppState::Stage::Home:
        return QStringLiteral("Shell");
    }
    // A stage value outside the enum gives an empty name, which `urlFor` sends to EmptyScreen.
    return {};
}

QUrl Screens::find(const QString &name)
{
    // The resource tree is scanned only once, on the first lookup, and indexed by file name
    // without extension. If two subfolders hold the same name, the one visited later replaces the
    // earlier.
    static QHash<QString, QUrl> files = [] {
        QHash<QString, QUrl> found;
        QDirIterator it(QStringLiteral(":/qt/qml/Qarn"), {QStringLiteral("*.qml")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found.insert(it.fileInfo().completeBaseName(), QUrl(QStringLiteral("qrc") + path));
        }
        return found;
    }();
    return files.value(name);
}

QUrl Screens::urlFor(int stage)
{
    const QUrl url = find(nameFor(stage));
    // An empty URL means no file matched, whether the name was unknown or the stage was unmapped.
    return url.isEmpty() ? find(QStringLiteral("EmptyScreen")) : url;
}
