// qarnvpn-captcha: the captcha page in a program of its own, so that the web engine (its code,
// its memory and its helper processes) is gone from the machine once the check is done.
//   qarnvpn-captcha --url URL [--parent WINDOW] [--rect X,Y,W,H]
// The window is a child of the application's window WINDOW, placed at X,Y (logical pixels of that
// window). Commands arrive on standard input, a line each: "geometry X Y W H", "show", "hide",
// "reload", "focus". The end of standard input ends the program, so it never outlives the
// application. Events leave on standard output (see PageRelay).
#include "page_relay.h"
#include "web_engine_start.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/QQmlExtensionPlugin>

#ifdef QARN_CAPTCHA_XCB
#include <xcb/xcb.h>
#endif

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace
{

// The user's way back to the application from inside the page: Escape, as on any page.
class EscapeFilter : public QObject
{
public:
    explicit EscapeFilter(PageRelay *relay) : m_relay(relay) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            m_relay->escape();
            return true;
        }
        return false;
    }

private:
    PageRelay *m_relay;
};

QRect parseRect(const QStringList &parts)
{
    if (parts.size() != 4)
        return {};
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).toInt(&ok);
        if (!ok)
            return {};
    }
    return QRect(values[0], values[1], values[2], values[3]);
}

// Qt never activates a window whose parent belongs to another program (it expects the parent to
// hand focus over through XEmbed, which the application's window does not speak), so on X11 the
// window takes the input focus itself; the X server then tells Qt it is active.
void takeKeyboard(QQuickView &view)
{
#ifdef QARN_CAPTCHA_XCB
    if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
        xcb_set_input_focus(x11->connection(), XCB_INPUT_FOCUS_PARENT, xcb_window_t(view.winId()),
                            XCB_CURRENT_TIME);
        xcb_flush(x11->connection());
    }
#endif
    view.requestActivate();
    if (view.rootObject())
        view.rootObject()->forceActiveFocus();
}

void apply(QQuickView &view, PageRelay &relay, const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString verb = words.first();
    if (verb == QLatin1String("geometry")) {
        const QRect rect = parseRect(words.mid(1));
        if (rect.isValid())
            view.setGeometry(rect);
    } else if (verb == QLatin1String("show")) {
        view.show();
    } else if (verb == QLatin1String("hide")) {
        view.hide();
    } else if (verb == QLatin1String("reload")) {
        Q_EMIT relay.reloadRequested();
    } else if (verb == QLatin1String("focus")) {
        takeKeyboard(view);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // The web engine draws into an OpenGL scene graph (see WebEngineStart).
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("QarnVPN"));

    QCommandLineParser parser;
    const QCommandLineOption url(QStringLiteral("url"), QString(), QStringLiteral("URL"));
    const QCommandLineOption parent(QStringLiteral("parent"), QString(), QStringLiteral("WINDOW"));
    const QCommandLineOption geometry(QStringLiteral("rect"), QString(), QStringLiteral("X,Y,W,H"));
    parser.addOptions({url, parent, geometry});
    parser.process(app);
    const QUrl pageUrl(parser.value(url), QUrl::StrictMode);
    if (!pageUrl.isValid() || !pageUrl.scheme().startsWith(QLatin1String("http"))) {
        std::fprintf(stderr, "qarnvpn-captcha: --url needs an http(s) address\n");
        return 2;
    }

    PageRelay relay(pageUrl, stdout);
    if (!WebEngineStart::prepare()) {
        relay.engineFailed();
        return 3;
    }

    QQuickView view;
    view.setColor(Qt::white);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(&relay)}});
    if (parser.isSet(parent)) {
        bool ok = false;
        const WId id = parser.value(parent).toULongLong(&ok);
        if (ok && id != 0)
            view.setParent(QWindow::fromWinId(id));
    }
    if (const QRect rect = parseRect(parser.value(geometry).split(QLatin1Char(',')));
        rect.isValid())
        view.setGeometry(rect);
    EscapeFilter escape(&relay);
    view.installEventFilter(&escape);

    view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/QarnCaptchaPage/CaptchaPage.qml")));
    if (view.status() != QQuickView::Ready) {
        for (const QQmlError &error : view.errors())
            std::fprintf(stderr, "qarnvpn-captcha: %s\n", qPrintable(error.toString()));
        relay.engineFailed();
        return 3;
    }

    // Standard input is read on a thread of its own (a pipe cannot be watched by the event loop
    // on every platform); each line is handled on the main thread.
    std::thread([&app, &view, &relay] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString text = QString::fromStdString(line);
            QMetaObject::invokeMethod(
                &app, [&view, &relay, text] { apply(view, relay, text); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();
    return app.exec();
}
