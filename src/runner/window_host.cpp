#include "window_host.h"

#include "core/build_config.h"
#include "runner/win_shell.h"
#include "runner/window_geometry.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>

#include <future>
#include <memory>

namespace WindowHost
{

void prepare()
{
    WinShell::attachConsole();
    // The style by its environment setting rather than QQuickStyle: linking the controls library
    // for that one call would load and relocate it before the first frame, which needs no controls.
    qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
}

namespace
{
std::future<QList<int>> fontFiles;
}

void loadFonts()
{
    // Parsing the font files is a good part of the start-up time; it runs beside the engine's
    // start instead of before it.
    // A build tree keeps them in "fonts" beside the program, an installed program in its share
    // folder.
    const QDir programDir(QCoreApplication::applicationDirPath());
    QString dir = programDir.filePath(QStringLiteral("fonts"));
    if (!QFileInfo::exists(dir))
        dir = programDir.filePath(BuildConfig::fontDir());
    fontFiles = std::async(std::launch::async, [dir] { return Theme::addFontFiles(dir); });
}

int run(QGuiApplication &app, QQmlApplicationEngine &engine)
{
    WinShell::ComApartment com;
    if (fontFiles.valid())
        Theme::useFonts(fontFiles.get());
    // Qt 6.4 does not look in the resources for modules by itself (6.5 does).
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Qarn/app/QarnApp.qml")));
    auto *window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    // The title bar and the task bar show the program's mark. On Windows the window class also
    // carries the executable's icon (IDI_ICON1), but a window icon set here is what every
    // platform shows.
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/branding/mark.png")));

    QRect workArea;
    double scale = 1;
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        scale = screen->devicePixelRatio();
        workArea = QRect(QPoint(int(avail.x() * scale), int(avail.y() * scale)),
                         QSize(int(avail.width() * scale), int(avail.height() * scale)));
    }
    // Qt places windows in device-independent pixels and scales for the monitor itself.
    window->setGeometry(windowGeometry(workArea, scale).logical);
    WinShell::followSystemTitleBarTheme(window);
    // A window cannot render before it is shown, so it is shown fully transparent and made
    // opaque once its first frame (the splash screen) is on screen: no empty window flashes up.
    window->setOpacity(0);
    auto reveal = std::make_shared<QMetaObject::Connection>();
    *reveal = QObject::connect(window, &QQuickWindow::frameSwapped, window, [window, reveal] {
        QObject::disconnect(*reveal);
        window->setOpacity(1);
    });
    window->show();
    window->requestUpdate();
    return app.exec();
}

} // namespace WindowHost
