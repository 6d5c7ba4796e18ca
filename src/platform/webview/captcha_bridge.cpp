/*
 * Lets a web page report captcha results to the application. script() returns Qt's qwebchannel.js
 * followed by a bridge that defines window.QarnApp, whose three callbacks reach post() as
 * "token:", "error:" or "expired:" lines and are re-emitted as message. sameOrigin compares two
 * URLs by scheme, host and effective port.
 */
#include "captcha_bridge.h"

#include <QFile>

namespace
{

int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    return -1;
}

// Calls made before the channel connects are queued and sent in order once the "qarnHost" object
// arrives; without Qt's transport they stay queued.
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
    // Built on the first call only; if the resource cannot be opened, the bridge text alone is
    // returned.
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

bool CaptchaBridge::sameOrigin(const QUrl &a, const QUrl &b)
{
    // A URL without a host never matches, not even itself.
    if (!a.isValid() || !b.isValid() || a.host().isEmpty())
        return false;
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower())
        return false;
    if (a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    return a.port(defaultPort(scheme)) == b.port(defaultPort(scheme));
}
