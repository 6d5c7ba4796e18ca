// The start-up bench's measure of what loading the web engine at start would cost: the yardstick
// window of minimal_window, with the web engine linked, initialised before the application object
// and imported by the window's QML (no page is opened), as a program that loads it at start does.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

int main(int argc, char *argv[])
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor(0xE2, 0xF8, 0xF1));
    auto *component = new QQmlComponent(view.engine(), &view);
    component->setData("import QtQuick\nimport QtWebEngine\nItem {}\n", QUrl());
    view.setContent(QUrl(), component, component->create());
    view.resize(420, 860);
    view.show();
    return app.exec();
}
