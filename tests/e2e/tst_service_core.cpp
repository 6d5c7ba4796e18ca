// qarn-service with its real v2ray core: every protocol of the demo links carries traffic, the
// traffic is counted into today's usage, a used-up allowance takes the account out of the core,
// and the core never outlives the service.
#include "support/core_server.h"
#include "support/service_process.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <csignal>

namespace
{

// A v2ray client outbound for one share link, written here independently of the app's converter
// so that the service's links are checked against the formats themselves.
QJsonObject outboundFor(const QString &link)
{
    // The scheme picks the branch; any scheme other than vless, vmess or ss is built as a trojan
    // outbound.
    const QUrl url(link);
    const QString scheme = url.scheme();
    // VLESS carries its user id in the userinfo part, with no encryption layer of its own.
    if (scheme == "vless")
        return {{"protocol", "vless"},
                {"settings",
                 QJsonObject{
                     {"vnext", QJsonArray{QJsonObject{
                                   {"address", url.host()},
                                   {"port", url.port()},
                                   {"users", QJsonArray{QJsonObject{{"id", url.userName()},
                                                                    {"encryption", "none"}}}}}}}}}};
    if (scheme == "vmess") {
        const QJsonObject j =
            QJsonDocument::fromJson(QByteArray::fromBase64(link.mid(8).toLatin1())).object();
        return {{"protocol", "vmess"},
                {"settings",
                 QJsonObject{{"vnext",
                              QJsonArray{QJsonObject{
                                  {"address", j.value("add").toString()},
                                  {"port", j.value("port").toString().toInt()},
                                  {"users", QJsonArray{QJsonObject{{"id", j.value("id").toString()},
                                                                   {"alterId", 0}}}}}}}}}};
    }
    // The userinfo is percent-decoded first, then base64-decoded into "method:password".
    if (scheme == "ss") {
        const QString userInfo = QUrl::fromPercentEncoding(url.userName().toLatin1());
        const QString methodPassword =
            QString::fromUtf8(QByteArray::fromBase64(userInfo.toLatin1()));
        // Split at the first colon only, so a password containing colons stays whole:
        // "aes-128-gcm:a:b" gives method "aes-128-gcm" and password "a:b".
        const int colon = methodPassword.indexOf(':');
        return {{"protocol", "shadowsocks"},
                {"settings",
                 QJsonObject{{"servers", QJsonArray{QJsonObject{
                                             {"address", url.host()},
                                             {"port", url.port()},
                                             {"method", methodPassword.left(colon)},
                                             {"password", methodPassword.mid(colon + 1)}}}}}}};
    }
    // Trojan runs over TLS; the sni query item becomes the TLS server name and allowInsecure skips
    // certificate verification against any CA.
    const QUrlQuery q(url);
    return {{"protocol", "trojan"},
            {"settings",
             QJsonObject{{"servers", QJsonArray{QJsonObject{{"address", url.host()},
                                                            {"port", url.port()},
                                                            {"password", url.userName()}}}}}},
            {"streamSettings",
             QJsonObject{{"network", "tcp"},
                         {"security", "tls"},
                         {"tlsSettings", QJsonObject{{"serverName", q.queryItemValue("sni")},
                                                     {"allowInsecure", true}}}}}};
}

// A v2ray client with a SOCKS inbound on a free port, for the life of the object.
struct CoreClient {
    // One v2ray process per CoreClient; its stdout and stderr are merged so a failed start can be
    // logged as one text.
    QProcess proc;
    // The SOCKS port the last start attempt used; fetch connects through it.
    int socksPort = 0;
    // Up to five start attempts, each on a freshly picked port; a taken port is retried, any other
    // failure is logged and ends the loop, and five taken ports end it silently.
    explicit CoreClient(const QString &link)
    {
        proc.setProcessChannelMode(QProcess::MergedChannels);
        for (int attempt = 0; attempt < 5; ++attempt) {
            socksPort = pickPort();
            const QJsonObject cfg{
                {"log", QJsonObject{{"loglevel", "warning"}}},
                {"inbounds", QJsonArray{QJsonObject{{"listen", "127.0.0.1"},
                                                    {"port", socksPort},
                                                    {"protocol", "socks"},
                                                    {"settings", QJsonObject{{"udp", false}}}}}},
                {"outbounds", QJsonArray{outboundFor(link)}}};
            // With "stdin:" v2ray reads its config from standard input, so the config is written
            // right after starting.
            proc.start("v2ray", {"-config", "stdin:"});
            proc.waitForStarted();
            proc.write(QJsonDocument(cfg).toJson());
            // Closing the write channel sends end-of-file, which lets v2ray finish reading the
            // config.
            proc.closeWriteChannel();
            QString output;
            const CoreStart started = awaitCoreStart(proc, &output);
            if (started == CoreStart::Started)
                return;
            // The failed process is waited for so the same QProcess can be started again on the
            // next attempt.
            proc.waitForFinished(5000);
            if (started != CoreStart::PortTaken) {
                qWarning().noquote() << "the test's v2ray client did not start:" << output;
                return;
            }
        }
    }
    ~CoreClient()
    {
        // A polite stop first, a kill only if it takes more than five seconds, and a final wait so
        // the process is reaped before the object goes.
        proc.terminate();
        if (!proc.waitForFinished(5000))
            proc.kill();
        proc.waitForFinished(5000);
    }
    // Bytes of GET url received through the tunnel (-1 on failure).
    qint64 fetch(const QUrl &url)
    {
        QNetworkAccessManager nam;
        // The proxy is set on this manager only, so every request it makes goes through the
        // tunnel.
        nam.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", quint16(socksPort)));
        QNetworkReply *reply = nam.get(QNetworkRequest(url));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Caps the wait at thirty seconds so a stalled tunnel cannot hang the test.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        // Any network error counts as -1; otherwise the result is the body's byte count.
        const qint64 n = reply->error() == QNetworkReply::NoError ? reply->readAll().size() : -1;
        reply->deleteLater();
        return n;
    }
};

// True only if a TCP connection opens within two seconds.
bool answers(const QString &host, int port)
{
    QTcpSocket s;
    s.connectToHost(host, quint16(port));
    return s.waitForConnected(2000);
}

} // namespace

// Every test shares one service started in initTestCase and one login token. QtTest runs the slots
// in declaration order, which matters here: the allowance test restores usage for later tests, and
// coreDiesWithTheService kills the service, so it must stay last.
class TestServiceCore : public QObject
{
    Q_OBJECT

    std::unique_ptr<ServiceProcess> m_svc;
    QString m_token;

    // Each call fetches /me again, so usage and enabled flags reflect the service's state at that
    // moment.
    QJsonArray servers() { return m_svc->get("/me", m_token).json().value("servers").toArray(); }
    QJsonObject server(int id)
    {
        for (const auto &s : servers())
            if (s.toObject().value("server_id").toInt() == id)
                return s.toObject();
        // An unknown id gives an empty object.
        return {};
    }

private slots:
    void initTestCase()
    {
        m_svc = std::make_unique<ServiceProcess>(QARN_BIN_QARN_SERVICE);
        // Usage is sampled every second and the daily allowance is 1 GB, which the allowance test
        // later fills.
        QVERIFY2(m_svc->start({"--stats-interval", "1", "--daily-quota-gb", "1"}, true),
                 qPrintable(m_svc->output()));
        // The service must have logged its running core before any test sends traffic.
        QVERIFY2(!m_svc->waitForOutput("core running \\(v2ray pid (\\d+)").isEmpty(),
                 qPrintable(m_svc->output()));
        m_token = m_svc
                      ->post("/auth/login", {{"email", m_svc->demoEmail()},
                                             {"password", m_svc->demoPassword()},
                                             {"device_id", "dev-core"}})
                      .json()
                      .value("access_token")
                      .toString();
        // Every later request authenticates with this token.
        QVERIFY(!m_token.isEmpty());
    }

    void answeringHostsListenOn443()
    {
        const QJsonArray list = servers();
        QVERIFY(!list.isEmpty());
        for (const auto &v : list) {
            const QJsonObject s = v.toObject();
            const QString host = s.value("host").toString();
            // Each server sits on its own loopback address outside 127.0.0.x.
            QVERIFY(host.startsWith("127.") && !host.startsWith("127.0.0."));
            const int id = s.value("server_id").toInt();
            // Servers 1 to 4 must accept connections on 443, and every other listed server must
            // refuse them.
            const bool expected = id <= 4; // the four protocol servers; the rest do not answer
            QCOMPARE(answers(host, 443), expected);
        }
    }

    void linksCarryTrafficAndCountIt_data()
    {
        QTest::addColumn<int>("serverId");
        QTest::addColumn<QString>("scheme");
        // Each row pairs a server id with the scheme its first link must use.
        QTest::newRow("vless") << 1 << "vless";
        QTest::newRow("vmess") << 2 << "vmess";
        QTest::newRow("shadowsocks") << 3 << "ss";
        QTest::newRow("trojan") << 4 << "trojan";
    }

    void linksCarryTrafficAndCountIt()
    {
        QFETCH(int, serverId);
        QFETCH(QString, scheme);
        const QJsonObject s = server(serverId);
        const QString link = s.value("links").toArray().first().toString();
        QVERIFY2(link.startsWith(scheme + "://"), qPrintable(link));
        // Today's usage is read before any traffic, as the baseline.
        const qint64 before = s.value("used_today_bytes").toInteger();
        CoreClient client(link);
        const qint64 got =
            client.fetch(QUrl(m_svc->baseUrl().toString() + "/__down?bytes=3000000"));
        // The whole 3,000,000-byte body must come back through the tunnel.
        QCOMPARE(got, qint64(3000000));
        // With one-second sampling, usage should grow by at least the body's size within twenty
        // seconds; with a baseline of 500 the check passes once usage reaches 3,000,500.
        QTRY_VERIFY_WITH_TIMEOUT(
            server(serverId).value("used_today_bytes").toInteger() >= before + 3000000, 20000);
    }

    void coreOnlyReachesLoopback()
    {
        // Server 1 is the vless server.
        CoreClient client(server(1).value("links").toArray().first().toString());
        // A name that is not localhost is refused by the core's routing without any lookup.
        QCOMPARE(client.fetch(QUrl("http://qarn-test.invalid/")), qint64(-1));
    }

    void usedUpAllowanceTakesTheAccountOut()
    {
        const QString link = server(1).value("links").toArray().first().toString();
        // 1073741824 is 2^30 bytes, which reaches a 1 GB allowance whether it counts 10^9 or 2^30
        // bytes.
        QVERIFY(
            m_svc->admin({"set-usage", "--email", m_svc->demoEmail(), "--bytes", "1073741824"}));
        // Defaulting to true makes a missing enabled field fail the check rather than pass it.
        QCOMPARE(server(1).value("enabled").toBool(true), false);
        // The service replaces its core with one that has no accounts left.
        QVERIFY(!m_svc->waitForOutput("core running \\(v2ray pid \\d+, 0 accounts\\)").isEmpty());
        CoreClient client(link);
        // The link's account is gone from the core, so even a 1000-byte download fails.
        QCOMPARE(client.fetch(QUrl(m_svc->baseUrl().toString() + "/__down?bytes=1000")),
                 qint64(-1));
        QVERIFY(m_svc->admin({"set-usage", "--email", m_svc->demoEmail(), "--bytes", "0"}));
        // Here the default is false, so a missing field again fails the check.
        QCOMPARE(server(1).value("enabled").toBool(), true);
        // The service replaces its core once more, with the account back in.
        const QString replaced =
            "0 accounts\\)[\\s\\S]*core running \\(v2ray pid \\d+, [1-9]\\d* accounts\\)";
        QVERIFY(!m_svc->waitForOutput(replaced).isEmpty());
    }

    void coreDiesWithTheService()
    {
        // Every core the service has logged, in order; after the allowance test the last one is
        // the core now running.
        const QStringList pids = [&] {
            QStringList out;
            const QRegularExpression re("core running \\(v2ray pid (\\d+)");
            for (auto it = re.globalMatch(m_svc->output()); it.hasNext();)
                out << it.next().captured(1);
            return out;
        }();
        QVERIFY(!pids.isEmpty());
        const pid_t core = pid_t(pids.last().toInt());
        // Signal 0 sends nothing and only checks that the process exists.
        QCOMPARE(::kill(core, 0), 0);
        // Even a kill that leaves the service no chance to clean up takes the core along.
        QCOMPARE(::kill(pid_t(m_svc->pid()), SIGKILL), 0);
        m_svc->stop();
        // The core must vanish within ten seconds of the service's death.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(core, 0) != 0, 10000);
    }

    // Destroying the ServiceProcess here ends whatever is left of the service before the test
    // binary exits.
    void cleanupTestCase() { m_svc.reset(); }
};

QTEST_GUILESS_MAIN(TestServiceCore)
#include "tst_service_core.moc"
