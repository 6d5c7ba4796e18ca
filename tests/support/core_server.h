#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A v2ray cannot take port 0 and tell which port it got: its ports are picked while free and may
// be taken before it binds them. This waits until the v2ray that `process` runs says it has
// started (every inbound listening) or ends; on PortTaken the caller picks new ports and tries
// again. The process must merge its channels. `output` receives what it printed.
enum class CoreStart { Started, PortTaken, Failed };
CoreStart awaitCoreStart(QProcess &process, QString *output, int timeoutMs = 30000);
// A loopback port that was free a moment ago, for a v2ray inbound (see awaitCoreStart).
quint16 pickPort();

// A real v2ray server on loopback for one protocol, and the share link that reaches it. The
// Trojan server speaks TLS with a self-signed certificate made here with openssl.
class CoreServer
{
public:
    enum class Protocol { Vless, Vmess, Shadowsocks, TrojanTls };

    CoreServer() = default;
    ~CoreServer();
    CoreServer(const CoreServer &) = delete;
    CoreServer &operator=(const CoreServer &) = delete;

    // VLESS and VMess: the server knows the user by serverUuid, the link names it by linkId
    // (what a server that hands out ids in text does). Before start().
    void setUserId(const QString &linkId, const QString &serverUuid);
    // Run inside a network namespace, listening on an address of it (default: loopback here).
    void runIn(const QString &netns, const QString &address)
    {
        m_netns = netns;
        m_address = address;
    }
    qint64 pid() const { return m_process.processId(); }
    // Starts the server and waits until it accepts connections; false with a reason in error().
    bool start(Protocol protocol);
    // An outage: the server ends (SIGKILL: no goodbye to its clients), then starts again where it
    // was (address, port, users); restart() does both. False with a reason in error().
    void kill();
    bool startAgain();
    bool restart();
    QString link() const { return m_link; }
    QString error() const { return m_error; }
    quint16 port() const { return m_port; }
    static QString corePath(); // v2ray on PATH
    static QString protocolName(Protocol protocol);

private:
    CoreStart startOnce(Protocol protocol);
    CoreStart launch(const QString &configPath);
    bool makeCertificate(QString *cert, QString *key);

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_link;
    QString m_linkId;
    QString m_serverId;
    QString m_error;
    quint16 m_port = 0;
    QString m_netns;
    QString m_address = QStringLiteral("127.0.0.1");
};
