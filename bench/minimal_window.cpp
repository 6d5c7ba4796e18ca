// The yardstick for the start-up and memory figures: the smallest Qt Quick window there is, a
// full-size coloured rectangle, built with the same toolkit and flags as QarnVPN. With `--one-item`
// it also draws one small rectangle from QML: the least any window with content pays for its first
// frame (the engine, and the renderer's first draw).
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor(0xE2, 0xF8, 0xF1));
    if (app.arguments().contains(QStringLiteral("--one-item"))) {
        auto *component = new QQmlComponent(view.engine(), &view);
        component->setData("import QtQuick\nItem { Rectangle { width: 40; height: 40; "
                           "color: \"#0BA88F\" } }\n",
                           QUrl());
        view.setContent(QUrl(), component, component->create());
    }
    view.resize(420, 860);
    view.show();
    return app.exec();
}
