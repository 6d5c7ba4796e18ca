#include "state/app_state.h"
#include "state/vpn_controller.h"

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

    VpnController::instance()->init();
    AppState::instance()->start();

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qarn/app/QarnApp.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
