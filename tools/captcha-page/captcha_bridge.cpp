#include "captcha_bridge.h"

#include <QFile>

namespace
{

const char *const kBridge = R"JS(
(function () {
    var queue = [];
    var host = null;
    function send(text) {
        if (host) host.post(text);
        else queue.push(text);
    }
    if (typeof qt !== "undefined" && qt.webChannelTransport) {
        new QWebChannel(qt.webChannelTransport, function (channel) {
            host = channel.objects.qarnHost;
            while (queue.length) host.post(queue.shift());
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
