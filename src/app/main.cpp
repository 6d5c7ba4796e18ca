#include "app/startup.h"
#include "core/build_config.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "core/qt_translations.h"
#include "runner/window_host.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

int main(int argc, char *argv[])
{
    // An override that would send passwords and tokens in the clear stops the program before it
    // says anything to anyone.
    if (const QString refusal = BuildConfig::overrideRefusal(); !refusal.isEmpty()) {
        std::fprintf(stderr, "QarnVPN: %s\n", qPrintable(refusal));
        return 2;
    }

    // 1. The toolkit.
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("QarnVPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("QarnVPN"));
    // Ties the window to the installed desktop entry (its icon and name on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.qarnvpn.qarnvpn"));
    WindowHost::loadFonts();
    // Qt's own texts (standard buttons) in the language start-up picks, and in every later one.
    QtTranslations qtTexts(Tr::instance());

    // 2, 3. Uncaught failures of started coroutines reach ErrorReporter through qarn::launch;
    // the engine's errors follow once the engine exists.
    qarn::installFailureHook();
    qarn::launch(qarn::startUp());

    // 8. The root view.
    QQmlApplicationEngine engine;
    qarn::reportEngineErrors(&engine);
    return WindowHost::run(app, engine);
}
