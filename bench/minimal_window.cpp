// The yardstick for the start-up figure: the smallest Qt Quick window there is, a full-size
// coloured rectangle, built with the same toolkit and flags as QarnVPN.
#include <QGuiApplication>
#include <QQuickView>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QColor(0xE2, 0xF8, 0xF1));
    view.resize(420, 860);
    view.show();
    return app.exec();
}
