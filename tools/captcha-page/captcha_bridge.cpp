/*
 * Supplies the bridge's document-creation script and turns page messages into the message signal.
 * script() joins the web channel client, read from Qt's resources, with kBridge. kBridge's queue
 * holds each message until the channel has found qarnHost and one turn has passed after the load
 * event.
 */
#include "captcha_bridge.h"

#include <QFile>

namespace
{

const char *const kBridge = R"JS(
(function () {
    var queue = [];
    var host = null;
    var loaded = false;
    function flush() {
        if (host && loaded)
            while (queue.length) host.post(queue.shift());
    }
    function send(text) {
        queue.push(text);
        flush();
    }
    // The application drops what comes while a navigation runs: a document speaks only once it
    // has loaded, a turn after its load event.
    window.addEventListener("load", function () {
        setTimeout(function () { loaded = true; flush(); }, 0);
    });
    if (typeof qt !== "undefined" && qt.webChannelTransport) {
        new QWebChannel(qt.webChannelTransport, function (channel) {
            host = channel.objects.qarnHost;
            flush();
        });
    }
    window.QarnApp = {
        onCaptchaToken: function (t) { send("token:" + t); },
        onCaptchaError: function (c) { send("error:" + c); },
        onCaptchaExpired: function () { send("expired:"); }
    };
})();
)JS";

} // namespace

CaptchaBridge::CaptchaBridge(QObject *parent) : QObject(parent) {}

QString CaptchaBridge::script()
{
    // Built on the first call and reused afterwards; if the resource cannot be opened, the client
    // part is empty and only kBridge remains.
    static const QString source = [] {
        QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QString text;
        if (client.open(QIODevice::ReadOnly))
            text = QString::fromUtf8(client.readAll());
        return text + QString::fromUtf8(kBridge);
    }();
    return source;
}

void CaptchaBridge::post(const QString &message)
{
    Q_EMIT this->message(message);
}
