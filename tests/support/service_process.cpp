#include "support/service_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

ServiceProcess::ServiceProcess(QString binary) : m_binary(std::move(binary))
{
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
}

ServiceProcess::~ServiceProcess()
{
    stop();
}

bool ServiceProcess::start(const QStringList &extraArgs, bool withCore)
{
    QStringList args{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--data"), m_data.path()};
    if (!withCore)
        args << QStringLiteral("--no-core");
    // The same crypto_pwhash, with libsodium's smallest limits: tests sign in a lot.
    args << QStringLiteral("--pwhash-cost") << QStringLiteral("min")
         << QStringLiteral("--exit-with-parent");
    args << extraArgs;
    m_output.clear();
    m_base.clear();
    m_proc.start(m_binary, args);
    if (!m_proc.waitForStarted(10000))
        return false;
    static const QRegularExpression re(QStringLiteral("listening on (127\\.0\\.0\\.1:\\d+)"));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
        if (!m_proc.waitForReadyRead(500) && m_proc.state() != QProcess::Running)
            return false;
        m_output += QString::fromUtf8(m_proc.readAllStandardOutput());
        const auto m = re.match(m_output);
        if (m.hasMatch()) {
            m_base = QUrl(QStringLiteral("http://") + m.captured(1));
            return true;
        }
    }
    return false;
}

QString ServiceProcess::waitForOutput(const QString &pattern, int timeoutMs)
{
    const QRegularExpression re(pattern);
    QElapsedTimer t;
    t.start();
    for (;;) {
        m_output += QString::fromUtf8(m_proc.readAllStandardOutput());
        const auto m = re.match(m_output);
        if (m.hasMatch())
            return m.lastCapturedIndex() >= 1 ? m.captured(1) : m.captured(0);
        if (t.elapsed() > timeoutMs || m_proc.state() != QProcess::Running)
            return {};
        m_proc.waitForReadyRead(200);
    }
}

void ServiceProcess::stop()
{
    if (m_proc.state() == QProcess::NotRunning)
        return;
    m_proc.terminate();
    if (!m_proc.waitForFinished(10000)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
    }
}

bool ServiceProcess::admin(const QStringList &args) const
{
    QProcess p;
    p.start(m_binary, QStringList{QStringLiteral("admin")} + args +
                          QStringList{QStringLiteral("--data"), m_data.path()});
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

ServiceProcess::Reply ServiceProcess::request(const QByteArray &method, const QString &path,
                                              const QByteArray &body, const QString &bearer,
                                              const QByteArray &contentType) const
{
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(m_base.toString() + path));
    req.setRawHeader("Accept", "application/json");
    if (!body.isEmpty() || method == "POST")
        req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (!bearer.isEmpty())
        req.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QNetworkReply *reply = nam.sendCustomRequest(req, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    reply->deleteLater();
    return out;
}

QString ServiceProcess::latestCode(const QString &email) const
{
    const Reply r = get(QStringLiteral("/dev/mailbox?email=") + QUrl::toPercentEncoding(email));
    const QJsonArray list = r.json().value(QStringLiteral("messages")).toArray();
    return list.isEmpty() ? QString()
                          : list.last().toObject().value(QStringLiteral("code")).toString();
}

QString ServiceProcess::captchaToken() const
{
    return request("POST", QStringLiteral("/captcha/solve"), "{}")
        .json()
        .value(QStringLiteral("token"))
        .toString();
}
