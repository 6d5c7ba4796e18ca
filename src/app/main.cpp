#include "runner/window_host.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

int main(int argc, char *argv[])
{
    // 1. The toolkit.
    WindowHost::prepare();
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("QarnVPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("QarnVPN"));
    WindowHost::loadFonts();

    VpnController::instance()->init();
    AppState::instance()->start();

    // 8. The root view.
    QQmlApplicationEngine engine;
    return WindowHost::run(app, engine);
}
