#include "app/startup.h"
#include "core/launch.h"
#include "runner/window_host.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

int main(int argc, char *argv[])
{
    // 1. The toolkit.
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("QarnVPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("QarnVPN"));
    WindowHost::loadFonts();

    // 2, 3. Uncaught failures of started coroutines reach ErrorReporter through qarn::launch;
    // the engine's errors follow once the engine exists.
    qarn::installFailureHook();
    qarn::launch(qarn::startUp());

    // 8. The root view.
    QQmlApplicationEngine engine;
    qarn::reportEngineErrors(&engine);
    return WindowHost::run(app, engine);
}
