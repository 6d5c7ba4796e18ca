#include "app/startup.h"
#include "core/launch.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

int main(int argc, char *argv[])
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("QarnVPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("QarnVPN"));

    // Uncaught failures of started coroutines reach ErrorReporter through qarn::launch.
    qarn::launch(qarn::startUp());

    QQmlApplicationEngine engine;
    qarn::reportEngineErrors(&engine);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qarn/app/QarnApp.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
