/*
 * Runs a real v2ray server on loopback for one protocol and builds the share link that reaches it.
 * start writes a JSON configuration for a freshly picked port and launches the core. launch waits
 * for the core's own "started" log line, then for an accepted TCP connection. When the port was
 * taken in the meantime, start picks another port and tries again, up to five times. kill,
 * startAgain and restart reuse the written server.json, so a restarted server keeps the same port
 * and users.
 */
#include "core_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

namespace
{

const QString kId = QStringLiteral("6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13");
const QString kPassword = QStringLiteral("loopback-secret");

} // namespace

// The probe server closes when this returns, so the port is only known to be free at this moment;
// callers must handle PortTaken.
quint16 pickPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

CoreStart awaitCoreStart(QProcess &process, QString *output, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QString seen;
    CoreStart result = CoreStart::Failed;
    for (;;) {
        // Output is accumulated across reads, so a " started" line split over two reads is still
        // found.
        seen += QString::fromUtf8(process.readAll());
        if (seen.contains(QLatin1String(" started"))) {
            result = CoreStart::Started;
            break;
        }
        if (process.state() == QProcess::NotRunning) {
            // After exit, the last output is read once more so that a bind error printed just
            // before exit is still seen.
            seen += QString::fromUtf8(process.readAll());
            if (seen.contains(QLatin1String("address already in use")))
                result = CoreStart::PortTaken;
            break;
        }
        // A timeout returns Failed, not PortTaken, so start does not retry it.
        if (clock.elapsed() > timeoutMs)
            break;
        // Each wait is capped at 100 ms so that the exit and timeout checks run even while the
        // core prints nothing.
        process.waitForReadyRead(100);
    }
    if (output)
        *output = seen;
    return result;
}

CoreServer::~CoreServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void CoreServer::setUserId(const QString &linkId, const QString &serverUuid)
{
    m_linkId = linkId;
    m_serverId = serverUuid;
}

QString CoreServer::corePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("v2ray"));
}

QString CoreServer::protocolName(Protocol protocol)
{
    switch (protocol) {
    case Protocol::Vless:
        return QStringLiteral("vless");
    case Protocol::Vmess:
        return QStringLiteral("vmess");
    case Protocol::Shadowsocks:
        return QStringLiteral("shadowsocks");
    case Protocol::TrojanTls:
        return QStringLiteral("trojan");
    }
    return {};
}

bool CoreServer::makeCertificate(QString *cert, QString *key)
{
    *cert = m_dir.filePath(QStringLiteral("cert.pem"));
    *key = m_dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", *key, "-out", *cert, "-days", "2", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0) {
        m_error =
            QStringLiteral("openssl failed: ") + QString::fromUtf8(openssl.readAllStandardError());
        return false;
    }
    return true;
}

bool CoreServer::start(Protocol protocol)
{
    if (corePath().isEmpty()) {
        m_error = QStringLiteral("v2ray is not installed");
        return false;
    }
    // Only PortTaken is retried, each time with a new port from startOnce. Failed ends at once,
    // and five port clashes in a row return false.
    for (int attempt = 0; attempt < 5; ++attempt) {
        switch (startOnce(protocol)) {
        case CoreStart::Started:
            return true;
        case CoreStart::PortTaken:
            continue;
        case CoreStart::Failed:
            return false;
        }
    }
    return false;
}

CoreStart CoreServer::startOnce(Protocol protocol)
{
    // The port is picked again on every attempt; a port that clashed is not reused.
    m_port = pickPort();
    QJsonObject inbound{
        {"listen", m_address}, {"port", m_port}, {"protocol", protocolName(protocol)}};
    const QString base = QStringLiteral("%1:%2").arg(m_address).arg(m_port);
    const QString serverId = m_serverId.isEmpty() ? kId : m_serverId;
    // The link id is percent-encoded for the URL. When setUserId was not called, both ids fall
    // back to the same built-in id, so the link matches the server.
    const QString linkId =
        m_linkId.isEmpty() ? kId : QString::fromLatin1(QUrl::toPercentEncoding(m_linkId));
    switch (protocol) {
    case Protocol::Vless:
        inbound["settings"] =
            QJsonObject{{"clients", QJsonArray{QJsonObject{{"id", serverId}}}}, {"decryption", "none"}};
        m_link = QStringLiteral("vless://%1@%2?encryption=none&type=tcp&security=none#Loop%20VLESS")
                     .arg(linkId, base);
        break;
    case Protocol::Vmess:
        inbound["settings"] =
            QJsonObject{{"clients", QJsonArray{QJsonObject{{"id", serverId}, {"alterId", 0}}}}};
        m_link = QStringLiteral("vmess://%1@%2?encryption=auto#Loop%20VMess").arg(linkId, base);
        break;
    case Protocol::Shadowsocks:
        inbound["settings"] =
            QJsonObject{{"method", "aes-256-gcm"}, {"password", kPassword}, {"network", "tcp,udp"}};
        // The user part is "aes-256-gcm:" plus the password in URL-safe base64 without trailing
        // '=', followed by the host and port.
        m_link = QStringLiteral("ss://%1@%2#Loop%20SS")
                     .arg(QString::fromLatin1(("aes-256-gcm:" + kPassword)
                                                  .toUtf8()
                                                  .toBase64(QByteArray::Base64UrlEncoding |
                                                            QByteArray::OmitTrailingEquals)),
                          base);
        break;
    case Protocol::TrojanTls: {
        QString cert, key;
        // An openssl failure sets m_error and fails the attempt without retrying.
        if (!makeCertificate(&cert, &key))
            return CoreStart::Failed;
        inbound["settings"] =
            QJsonObject{{"clients", QJsonArray{QJsonObject{{"password", kPassword}}}}};
        inbound["streamSettings"] = QJsonObject{
            {"network", "tcp"},
            {"security", "tls"},
            {"tlsSettings",
             QJsonObject{{"certificates",
                          QJsonArray{QJsonObject{{"certificateFile", cert}, {"keyFile", key}}}}}}};
        // The certificate is self-signed, so the client must skip verification here.
        m_link =
            QStringLiteral(
                "trojan://%1@%2?security=tls&sni=localhost&allowInsecure=1&type=tcp#Loop%20Trojan")
                .arg(kPassword, base);
        break;
    }
    }
    const QJsonObject config{{"log", QJsonObject{{"loglevel", "warning"}}},
                             {"inbounds", QJsonArray{inbound}},
                             {"outbounds", QJsonArray{QJsonObject{{"protocol", "freedom"}}}}};
    const QString path = m_dir.filePath(QStringLiteral("server.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the server configuration");
        return CoreStart::Failed;
    }
    file.write(QJsonDocument(config).toJson());
    file.close();
    // server.json in the temporary folder is overwritten on each attempt; startAgain later
    // launches the last one written.
    return launch(path);
}

bool CoreServer::restart()
{
    kill();
    return startAgain();
}

bool CoreServer::startAgain()
{
    // A PortTaken result on a restart also counts as failure here, because the address and port
    // have to stay the same.
    return launch(m_dir.filePath(QStringLiteral("server.json"))) == CoreStart::Started;
}

void CoreServer::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

CoreStart CoreServer::launch(const QString &path)
{
    // Forwarders from an earlier launch are removed so that a restart does not print each log line
    // twice.
    QObject::disconnect(&m_process, &QProcess::readyRead, nullptr, nullptr);
    // awaitCoreStart reads the error lines and the started line from one merged channel.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    if (m_netns.isEmpty())
        m_process.start(corePath(), {"-config", path});
    else // ip netns exec replaces itself with the core: the process is the core
        m_process.start(QStringLiteral("ip"), {"netns", "exec", m_netns, corePath(), "-config", path});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("v2ray server did not start");
        return CoreStart::Failed;
    }
    QString output;
    const CoreStart started = awaitCoreStart(m_process, &output);
    if (started != CoreStart::Started) {
        m_error = QStringLiteral("v2ray server did not listen: ") + output;
        // The process is killed before returning so that no half-started core is left behind when
        // the caller retries.
        m_process.kill();
        m_process.waitForFinished(3000);
        return started;
    }
    // Its log goes on to the test's own error output.
    QObject::connect(&m_process, &QProcess::readyRead, &m_process,
                     [this] { fputs(m_process.readAll().constData(), stderr); });
    QElapsedTimer clock;
    clock.start();
    // The started line is followed by up to 10 s of connect attempts (500 ms each, 50 ms apart).
    // If the core dies meanwhile, the loop stops early and reports failure.
    while (clock.elapsed() < 10000) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(m_address), m_port);
        if (probe.waitForConnected(500))
            return CoreStart::Started;
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("v2ray server did not accept connections");
    return CoreStart::Failed;
}
