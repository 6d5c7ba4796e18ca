// The captcha page through its own program (qarnvpn-captcha) and the real web view in it: the
// bridge script is there before the page's own scripts, the messages reach the controller, only
// the API's own pages are listened to, and nothing of the web engine outlives the page.
#include "core/api.h"
#include "core/i18n.h"
#include "screens/auth/captcha_controller.h"
#include "screens/auth/captcha_web_host.h"
#include "support/service_process.h"
#include "support/test_env.h"
#include "support/x11_windows.h"
#include "ui/message_host.h"

#include "runner/window_host.h"
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

#include <signal.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// Serves one fixed HTML body on every path, closing each connection after the answer.
class PageServer : public QTcpServer
{
public:
    QByteArray body;
    PageServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                  "Connection: close\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
};

const char *const kHost = R"QML(
import QtQuick
import Qarn
Window {
    width: 400; height: 600; visible: true
    property CaptchaController controller: CaptchaController { id: captcha }
    property alias host: web
    CaptchaWebHost { id: web; anchors.fill: parent; controller: captcha }
}
)QML";

} // namespace

// Every process under this one, however deep, by its name; web engine helpers by their kind
// ("renderer", "zygote" …).
QStringList descendants()
{
    QHash<QString, QString> parentOf;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(stat.readAll());
        parentOf.insert(pid, text.mid(text.lastIndexOf(')') + 2).section(' ', 1, 1));
    }
    const QString self = QString::number(QCoreApplication::applicationPid());
    QStringList out;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        QString up = it.value();
        for (int depth = 0; depth < 8 && !up.isEmpty() && up != self; ++depth)
            up = parentOf.value(up);
        if (up != self)
            continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(it.key()));
        if (!cmd.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = cmd.readAll();
        const int at = line.indexOf("--type=");
        if (at >= 0)
            out << QString::fromLatin1(line.mid(at + 7, line.indexOf('\0', at) - at - 7))
                       .section(QLatin1Char(' '), 0, 0);
        else
            out << QFileInfo(QString::fromLocal8Bit(line.left(line.indexOf('\0')))).fileName();
    }
    out.sort();
    return out;
}

class TestCaptchaBridge : public QObject
{
    Q_OBJECT

    PageServer server;
    QQmlEngine *engine = nullptr;
    QScopedPointer<QObject> window;

    CaptchaController *open(const QByteArray &page)
    {
        server.body = page;
        Api::instance()->setBaseUrl(server.base());
        QQmlComponent component(engine);
        component.setData(kHost, QUrl());
        window.reset(component.create());
        if (!window)
            qWarning() << component.errors();
        return window ? window->property("controller").value<CaptchaController *>() : nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.isListening());
        engine = new QQmlEngine(this);
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
    void cleanup() { window.reset(); }

    void originRule_data()
    {
        QTest::addColumn<QUrl>("a");
        QTest::addColumn<QUrl>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("same page")
            << QUrl("http://127.0.0.1:81/captcha") << QUrl("http://127.0.0.1:81/captcha") << true;
        QTest::newRow("path and query differ")
            << QUrl("http://127.0.0.1:81/captcha?x=1#y") << QUrl("http://127.0.0.1:81/") << true;
        QTest::newRow("default port written out") << QUrl("https://api.example.com/captcha")
                                                  << QUrl("https://API.example.com:443/") << true;
        QTest::newRow("other port")
            << QUrl("http://127.0.0.1:81/captcha") << QUrl("http://127.0.0.1:82/captcha") << false;
        QTest::newRow("other host")
            << QUrl("http://localhost:81/captcha") << QUrl("http://127.0.0.1:81/captcha") << false;
        QTest::newRow("other scheme")
            << QUrl("https://api.example.com/") << QUrl("http://api.example.com:443/") << false;
        QTest::newRow("no page yet") << QUrl() << QUrl("http://127.0.0.1:81/captcha") << false;
        QTest::newRow("data page") << QUrl("data:text/html,x") << QUrl("data:text/html,x") << false;
    }
    void originRule()
    {
        QFETCH(QUrl, a);
        QFETCH(QUrl, b);
        QFETCH(bool, same);
        QCOMPARE(CaptchaController::sameOrigin(a, b), same);
    }

    // The address a message is judged by is the view's when it arrives: a message that arrives
    // while a navigation runs may come from the document being left, so it is not heard.
    void messagesDuringANavigationAreDropped()
    {
        Api::instance()->setBaseUrl(server.base());
        CaptchaController c;
        QSignalSpy tokens(&c, &CaptchaController::tokenReady);
        const QUrl page = c.pageUrl();
        c.viewStarted();
        c.navigationStarted();
        c.handle(QStringLiteral("token:early"), page);
        c.loadFinished(true);
        QCOMPARE(tokens.size(), 0);
        // The page went elsewhere and comes back: what arrives meanwhile is dropped as well.
        c.navigationStarted();
        c.handle(QStringLiteral("token:forged"), page);
        c.loadFinished(true);
        QCOMPARE(tokens.size(), 0);
        c.handle(QStringLiteral("token:genuine"), page);
        QCOMPARE(tokens.size(), 1);
        QCOMPARE(tokens.at(0).at(0).toString(), QStringLiteral("genuine"));
    }

    void tokenFromThePageScriptArrivesOnce()
    {
        // The page calls the bridge from its first script, before anything else has loaded.
        CaptchaController *c = open("<html><head><script>"
                                    "if (window.QarnApp) { QarnApp.onCaptchaToken('tok-1'); "
                                    "QarnApp.onCaptchaToken('tok-2'); }"
                                    "else document.title = 'no bridge';"
                                    "</script></head><body>check</body></html>");
        QVERIFY(c);
        QSignalSpy tokens(c, &CaptchaController::tokenReady);
        QVERIFY(c->loading());
        QTRY_VERIFY_WITH_TIMEOUT(!c->loading(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, 15000);
        QCOMPARE(tokens.at(0).at(0).toString(), QStringLiteral("tok-1"));
        QTest::qWait(300);
        QCOMPARE(tokens.size(), 1);
    }

    void nothingOfThePageIsWrittenToDisk()
    {
        // The page stores a cookie and local storage; the web engine keeps them in memory only.
        CaptchaController *c = open("<html><body><script>"
                                    "document.cookie = 'seen=1; max-age=86400';"
                                    "localStorage.setItem('seen', '1');"
                                    "QarnApp.onCaptchaToken('stored');"
                                    "</script></body></html>");
        QVERIFY(c);
        QSignalSpy tokens(c, &CaptchaController::tokenReady);
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, 30000);
        window.reset();
        QTRY_VERIFY_WITH_TIMEOUT(descendants().isEmpty(), 15000);
        for (const auto location : {QStandardPaths::GenericDataLocation,
                                    QStandardPaths::GenericCacheLocation}) {
            const QDir dir(QStandardPaths::writableLocation(location) + QStringLiteral("/QarnVPN"));
            QVERIFY2(!dir.exists(QStringLiteral("QtWebEngine")), qPrintable(dir.path()));
        }
    }

    void errorShowsMessageAndExpiredReloads()
    {
        // The page reports an error on its first visit and an expiry on its second; the expiry
        // reloads it, so it counts its visits in session storage.
        CaptchaController *c =
            open("<html><body><script>"
                 "var n = Number(sessionStorage.getItem('n') || 0) + 1;"
                 "sessionStorage.setItem('n', n);"
                 "if (n === 1) { QarnApp.onCaptchaError('x'); QarnApp.onCaptchaExpired(); }"
                 "else QarnApp.onCaptchaToken('after-reload-' + n);"
                 "</script></body></html>");
        QVERIFY(c);
        MessageHost *host = MessageHost::instance();
        const int serial = host->serial();
        QSignalSpy reloads(c, &CaptchaController::reloadRequested);
        QSignalSpy tokens(c, &CaptchaController::tokenReady);
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, 30000);
        QCOMPARE(tokens.at(0).at(0).toString(), QStringLiteral("after-reload-2"));
        QCOMPARE(reloads.size(), 1);
        QCOMPARE(host->serial(), serial + 1);
        QCOMPARE(host->text(), Tr::instance()->t(QStringLiteral("captcha_error")));
        QVERIFY(host->error());
        QVERIFY(!c->failed());
    }

    // The service's own captcha page, with this bridge rather than a stand-in: its failed check
    // shows the error, its expiry reloads it.
    void servicePageErrorAndExpiryGoThroughTheBridge_data()
    {
        QTest::addColumn<QStringList>("serviceArgs");
        QTest::addColumn<bool>("expires");
        QTest::newRow("failed check") << QStringList{"--captcha", "error"} << false;
        QTest::newRow("expiry") << QStringList{"--captcha-ttl", "1"} << true;
    }
    void servicePageErrorAndExpiryGoThroughTheBridge()
    {
        QFETCH(QStringList, serviceArgs);
        QFETCH(bool, expires);
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start(serviceArgs));
        Api::instance()->setBaseUrl(svc.baseUrl().toString());
        MessageHost *host = MessageHost::instance();
        const int serial = host->serial();
        QQmlComponent component(engine);
        component.setData(kHost, QUrl());
        window.reset(component.create());
        QVERIFY(window);
        auto *c = window->property("controller").value<CaptchaController *>();
        QSignalSpy reloads(c, &CaptchaController::reloadRequested);
        QSignalSpy tokens(c, &CaptchaController::tokenReady);
        if (expires) {
            QTRY_VERIFY_WITH_TIMEOUT(reloads.size() >= 1, 30000);
            QCOMPARE(host->serial(), serial);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(host->serial(), serial + 1, 30000);
            QCOMPARE(host->text(), Tr::instance()->t(QStringLiteral("captcha_error")));
            QVERIFY(host->error());
            QCOMPARE(reloads.size(), 0);
        }
        QCOMPARE(tokens.size(), 0);
        QVERIFY(!c->failed());
    }

    void pagesOfOtherOriginsAreNotHeard()
    {
        // The API page sends the view to another origin (same server, other host name), whose
        // script calls the bridge too, once more as it is left (that message arrives while the
        // view already shows the API's address again) and then, a little later, goes back to the
        // API's page, which hands over the genuine token.
        CaptchaController *c = open(
            "<html><body><script>"
            "if (location.hostname === 'localhost') {"
            "  QarnApp.onCaptchaToken('forged');"
            "  addEventListener('pagehide', function () { QarnApp.onCaptchaToken('forged late'); "
            "});"
            "  setTimeout(function () {"
            "    location.replace('http://127.0.0.1:' + location.port + '/captcha?back'); }, 800);"
            "} else if (location.search === '?back') QarnApp.onCaptchaToken('genuine');"
            "else location.replace('http://localhost:' + location.port + '/elsewhere');"
            "</script></body></html>");
        QVERIFY(c);
        QSignalSpy tokens(c, &CaptchaController::tokenReady);
        QTRY_VERIFY_WITH_TIMEOUT(tokens.size() > 0, 30000);
        QCOMPARE(tokens.at(0).at(0).toString(), QStringLiteral("genuine"));
    }

    void webEngineGoesWithThePage()
    {
        // The page's program and all of the web engine's helpers live only while the page does,
        // and the web engine never loads into this process.
        CaptchaController *c = open("<html><body>check</body></html>");
        QVERIFY(c);
        QTRY_VERIFY_WITH_TIMEOUT(!c->loading(), 30000);
        const QStringList running = descendants();
        QVERIFY2(running.contains(QStringLiteral("qarnvpn-captcha")) &&
                     running.contains(QStringLiteral("renderer")),
                 qPrintable(running.join(',')));
        window.reset();
        QTRY_VERIFY_WITH_TIMEOUT(descendants().isEmpty(), 15000);
        QFile maps(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        QVERIFY(!maps.readAll().contains("WebEngine"));
    }

    void keyboardGoesIntoThePageAndComesBack()
    {
        // Tab onto the page's place hands the keyboard to the page (another program's window):
        // Tab there reaches the check box, Space ticks it; Escape brings the keyboard back. The
        // box reports its focus as a page error (the only other message a page can send).
        CaptchaController *c = open("<html><body><input id='box' type='checkbox' "
                                    "onfocus=\"QarnApp.onCaptchaError('focus')\" "
                                    "onchange=\"QarnApp.onCaptchaToken('by-keyboard')\">"
                                    "</body></html>");
        QVERIFY(c);
        QTRY_VERIFY_WITH_TIMEOUT(!c->loading(), 30000);
        auto *window = qobject_cast<QQuickWindow *>(this->window.get());
        auto *host = this->window->property("host").value<CaptchaWebHost *>();
        window->requestActivate();
        QTRY_VERIFY(QGuiApplication::focusWindow() == window);
        QSignalSpy tokens(c, &CaptchaController::tokenReady);
        MessageHost *messages = MessageHost::instance();
        const int serial = messages->serial();
        host->forceActiveFocus(Qt::TabFocusReason);
        // The page's window has the keyboard once this one has lost it; the page itself takes a
        // moment longer, so Tab is pressed until the box says it has the focus.
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() != window, 10000);
        bool boxFocused = false;
        for (int attempt = 0; attempt < 5 && !boxFocused; ++attempt) {
            QVERIFY(X11Windows::pressKey(0xff09)); // Tab
            boxFocused = QTest::qWaitFor([&] { return messages->serial() != serial; }, 3000);
        }
        QVERIFY(boxFocused);
        QVERIFY(X11Windows::pressKey(0x20)); // space
        QTRY_COMPARE_WITH_TIMEOUT(tokens.size(), 1, 10000);
        QCOMPARE(tokens.at(0).at(0).toString(), QStringLiteral("by-keyboard"));
        QVERIFY(X11Windows::pressKey(0xff1b)); // Escape
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == window, 10000);
        QVERIFY(host->hasActiveFocus());
        QTest::qWait(300);
        QCOMPARE(QGuiApplication::focusWindow(), window); // and it stays here
    }

    void pageProgramThatEndsFailsWithMessage()
    {
        // The page's program dies while loading (here: it is not a web page program at all).
        server.body = "<html><body>check</body></html>";
        Api::instance()->setBaseUrl(server.base());
        QQmlComponent component(engine);
        component.setData(kHost, QUrl());
        window.reset(component.create());
        QVERIFY(window);
        auto *host = window->property("host").value<CaptchaWebHost *>();
        auto *c = window->property("controller").value<CaptchaController *>();
        host->page()->stop();
        host->page()->setProgram(QStringLiteral("/bin/false"));
        QVERIFY(host->page()->start(c->pageUrl(), 0, QRect(0, 0, 10, 10)));
        QTRY_VERIFY_WITH_TIMEOUT(c->failed(), 15000);
        QCOMPARE(MessageHost::instance()->text(),
                 Tr::instance()->t(QStringLiteral("webview_missing")));
        QTRY_VERIFY_WITH_TIMEOUT(descendants().isEmpty(), 15000);
    }

    // The page has shown and its program ends unasked (killed, crashed): the card does not stay
    // empty; the message says the page cannot be shown and Try again brings it back.
    void pageProgramThatEndsAfterTheLoadFailsAndRetries()
    {
        CaptchaController *c = open("<html><body>check</body></html>");
        QVERIFY(c);
        auto *host = window->property("host").value<CaptchaWebHost *>();
        QTRY_VERIFY_WITH_TIMEOUT(!c->loading(), 30000);
        const qint64 pid = host->page()->processId();
        QVERIFY(pid > 0);
        MessageHost::instance()->dismiss();
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);

        QTRY_VERIFY_WITH_TIMEOUT(c->failed(), 15000);
        QCOMPARE(MessageHost::instance()->text(),
                 Tr::instance()->t(QStringLiteral("webview_missing")));
        QVERIFY(MessageHost::instance()->error());

        c->retry();
        QVERIFY(!c->failed());
        QVERIFY(c->loading());
        QTRY_VERIFY_WITH_TIMEOUT(!c->loading(), 30000);
        QVERIFY(!c->failed());
        QVERIFY(host->page()->processId() > 0);
        QVERIFY(host->page()->processId() != pid);
    }

    void failureMessages_data()
    {
        QTest::addColumn<bool>("engineStarts");
        QTest::addColumn<QString>("message");
        QTest::newRow("engine cannot start")
            << false << Tr::instance()->t(QStringLiteral("webview_missing"));
        QTest::newRow("page cannot be reached")
            << true << Tr::instance()->error(QStringLiteral("network"));
    }

    void failureMessages()
    {
        QFETCH(bool, engineStarts);
        QFETCH(QString, message);
        CaptchaController c;
        if (engineStarts) {
            c.viewStarted();
            c.loadFinished(false);
        } else {
            c.engineFailed();
        }
        QVERIFY(c.failed());
        QCOMPARE(MessageHost::instance()->text(), message);
        QVERIFY(MessageHost::instance()->error());
    }

    void unreachablePageFailsWithMessage()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        server.body = QByteArray();
        Api::instance()->setBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
        QQmlComponent component(engine);
        component.setData(kHost, QUrl());
        window.reset(component.create());
        auto *c = window->property("controller").value<CaptchaController *>();
        QTRY_VERIFY_WITH_TIMEOUT(c->failed(), 30000);
        QVERIFY(c->loading());
        // The web engine runs: the message speaks of the network, not of installing anything.
        QCOMPARE(MessageHost::instance()->text(), Tr::instance()->error(QStringLiteral("network")));
        QVERIFY(MessageHost::instance()->error());
    }
};

int main(int argc, char **argv)
{
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    TestCaptchaBridge test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_captcha_bridge.moc"
