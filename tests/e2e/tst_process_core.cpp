// The core driver against a real v2ray server on loopback: traffic through the local inbounds,
// live speeds, the system proxy (a stand-in gsettings) and the cleanup after a crash.
#include "support/await_task.h"
#include "support/core_processes.h"
#include "support/core_server.h"
#include "support/fake_gsettings.h"
#include "support/speed_server.h"
#include "support/test_env.h"

#include "core/storage.h"
#include "platform/vpncore/link_converter.h"
#include "platform/vpncore/process_core.h"
#include "state/vpn_controller.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>
#include <csignal>

namespace
{

const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");

struct Recorder {
    QList<CoreStatus> events;
    explicit Recorder(CoreBackend *core)
    {
        QObject::connect(core, &CoreBackend::status, core,
                         [this](const CoreStatus &s) { events.append(s); });
    }
    QString lastState() const { return events.isEmpty() ? QString() : events.last().state; }
    bool saw(const QString &state) const
    {
        return std::any_of(events.cbegin(), events.cend(),
                           [&](const CoreStatus &s) { return s.state == state; });
    }
    bool noRepeats() const
    {
        for (int i = 1; i < events.size(); ++i) {
            if (events.at(i) == events.at(i - 1))
                return false;
        }
        return true;
    }
};

// GET /__down?bytes=N through the given proxy; the body, or an empty array on failure. The
// manager keeps its connection open afterwards, so the speeds are read from a live connection
// (closing connections' last bytes are covered by tst_socket_traffic).
QByteArray fetch(QNetworkAccessManager &manager, const QNetworkProxy &proxy, quint16 port,
                 qint64 size)
{
    manager.setProxy(proxy);
    // A host name, not an address: literal private addresses are routed around the tunnel.
    QNetworkRequest request(
        QUrl(QStringLiteral("http://localhost:%1/__down?bytes=%2").arg(port).arg(size)));
    request.setTransferTimeout(20000);
    QNetworkReply *reply = manager.get(request);
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!done.wait(30000))
        return {};
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "fetch failed:" << reply->errorString();
        return {};
    }
    return reply->readAll();
}

} // namespace

class TestProcessCore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void carriesTraffic_data();
    void carriesTraffic();
    void killedCoreIsReportedAndProxyRestored();
    void refusesWhatTheCoreWouldIgnore();
    void leftoverFromCrashIsCleaned();
    void leftoverThatIsNotOurCoreIsSpared();
    void controllerConnectsThroughTheCore();
    void overlappingConnectsStartOneCore();
    void connectDuringStartUpCleanupKeepsItsMarker();

private:
    SpeedServer m_http;
};

void TestProcessCore::initTestCase()
{
    if (CoreServer::corePath().isEmpty())
        QSKIP("v2ray is not installed");
}

void TestProcessCore::carriesTraffic_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("statsApi"); // speeds from the core's own counters
    QTest::newRow("vless") << int(CoreServer::Protocol::Vless) << false;
    QTest::newRow("vmess") << int(CoreServer::Protocol::Vmess) << false;
    QTest::newRow("shadowsocks") << int(CoreServer::Protocol::Shadowsocks) << false;
    QTest::newRow("trojan tls") << int(CoreServer::Protocol::TrojanTls) << false;
    QTest::newRow("vless, stats api") << int(CoreServer::Protocol::Vless) << true;
    QTest::newRow("trojan tls, stats api") << int(CoreServer::Protocol::TrojanTls) << true;
}

void TestProcessCore::carriesTraffic()
{
    QFETCH(int, protocol);
    QFETCH(bool, statsApi);
    ScopedDataDir data;
    FakeGsettings gsettings;
    QVERIFY(gsettings.ok());
    gsettings.set(kProxySchema, "mode", "'auto'");
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol(protocol)), qPrintable(server.error()));

    ProcessCore core;
    if (statsApi)
        core.setTrafficSource(ProcessCore::TrafficSource::StatsApi);
    else if (!SocketTraffic::available())
        QSKIP("no per-socket counters on this system");
    Recorder rec(&core);
    awaitTask(core.initialize());
    QVERIFY(awaitTask(core.requestPermission()));
    QCOMPARE(core.localProxy().type(), QNetworkProxy::NoProxy);

    const QString config = core.convert(server.link());
    const LocalPorts ports =
        LinkConverter::portsOf(QJsonDocument::fromJson(config.toUtf8()).object());
    awaitTask(core.start(CoreStartRequest{config, {}, "QarnVPN · Loop", "Disconnect", {}, false}));
    QCOMPARE(rec.events.value(0).state, QStringLiteral("CONNECTING"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("CONNECTED"), 15000);

    // The desktop proxy points at the core, the marker knows what to put back.
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));
    QCOMPARE(gsettings.get(kProxySchema + ".http", "port"), QString::number(ports.http));
    QCOMPARE(gsettings.get(kProxySchema + ".socks", "port"), QString::number(ports.socks));
    QFile marker(QDir(data.path()).filePath("vpn-session.json"));
    QVERIFY(marker.open(QIODevice::ReadOnly));
    const QJsonObject saved = QJsonDocument::fromJson(marker.readAll()).object();
    QCOMPARE(saved["pid"].toInteger(), core.corePid());
    QCOMPARE(saved["proxy"]["previous"][kProxySchema + "/mode"].toString(),
             QStringLiteral("'auto'"));
    QVERIFY(!saved.contains("config"));
    marker.close();

    // Traffic through the SOCKS inbound (the app's own proxy) and the HTTP inbound.
    const qint64 size = 6 * 1024 * 1024;
    QNetworkAccessManager viaSocks, viaHttp;
    const QByteArray body = fetch(viaSocks, core.localProxy(), quint16(m_http.url().port()), size);
    QCOMPARE(body.size(), size);
    const QByteArray small =
        fetch(viaHttp, QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", quint16(ports.http)),
              quint16(m_http.url().port()), 1000);
    QCOMPARE(small.size(), 1000);

    // The transfer shows as speed and totals, and sampling leaves the log alone.
    static QStringList networkComplaints;
    networkComplaints.clear();
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (message.contains(u"QNetworkReply") || message.contains(u"setCachingEnabled"))
                networkComplaints.append(message);
            previous(type, context, message);
        });
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(rec.events.cbegin(), rec.events.cend(),
                                         [](const CoreStatus &s) { return s.downSpeed > 0; }),
                             8000);
    QTRY_VERIFY_WITH_TIMEOUT(rec.events.last().downTotal >= size, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(rec.events.last().duration >= 1, 5000);
    qInstallMessageHandler(previous);
    QVERIFY2(networkComplaints.isEmpty(), qPrintable(networkComplaints.join(u'\n')));

    // The core's own counters run only when they are the source: they slow plain-TCP links.
    StatsClient stats;
    const std::optional<TrafficTotals> counted =
        awaitTask(stats.query(core.core().kind, ports.api));
    QVERIFY(counted.has_value());
    if (statsApi)
        QVERIFY(counted->down >= size);
    else
        QCOMPARE(counted->down + counted->up, 0);

    awaitTask(core.stop());
    QCOMPARE(rec.lastState(), QStringLiteral("DISCONNECTED"));
    QVERIFY(rec.saw("DISCONNECTING"));
    QVERIFY(rec.noRepeats());
    QCOMPARE(core.localProxy().type(), QNetworkProxy::NoProxy);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
    QVERIFY(!QFile::exists(marker.fileName()));
}

void TestProcessCore::killedCoreIsReportedAndProxyRestored()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));

    ProcessCore core;
    Recorder rec(&core);
    awaitTask(core.initialize());
    awaitTask(core.start(
        CoreStartRequest{core.convert(server.link()), {}, "x", "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("CONNECTED"), 15000);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));

    QVERIFY(core.corePid() > 0);
    ::kill(pid_t(core.corePid()), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("DISCONNECTED"), 10000);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'none'"));
    QVERIFY(!QFile::exists(QDir(data.path()).filePath("vpn-session.json")));
    // A stop afterwards is harmless.
    awaitTask(core.stop());
    QVERIFY(rec.noRepeats());
}

void TestProcessCore::refusesWhatTheCoreWouldIgnore()
{
    ScopedDataDir data;
    ProcessCore core;
    Recorder rec(&core);
    awaitTask(core.initialize());
    if (core.core().kind != CoreInfo::Kind::V2Ray)
        QSKIP("the found core honours REALITY");
    const QString config = core.convert(
        "vless://6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13@127.0.0.1:9?security=reality&pbk=abc&"
        "flow=xtls-rprx-vision");
    bool refused = false;
    try {
        awaitTask(core.start(CoreStartRequest{config, {}, "x", "Disconnect", {}, false}));
    } catch (const CoreError &e) {
        refused = e.reason().contains("v2ray");
    }
    QVERIFY(refused);
    QCOMPARE(core.corePid(), 0);
    QVERIFY(rec.events.isEmpty());

    bool badLink = false;
    try {
        core.convert("vless://nothing");
    } catch (const CoreError &) {
        badLink = true;
    }
    QVERIFY(badLink);
}

// A core of ours that outlived its run (started the way the driver starts it), the desktop proxy
// still pointing at it, and the marker of that run. The leftover's process id, 0 on failure.
static qint64 leaveCrashedSession(const ScopedDataDir &data, FakeGsettings &gsettings,
                           const CoreServer &server)
{
    const QString config = QString::fromUtf8(LinkConverter::convert(server.link()).text);
    const QString configFile = QDir(data.path()).filePath("left.json");
    QFile file(configFile);
    if (!file.open(QIODevice::WriteOnly))
        return 0;
    file.write(config.toUtf8());
    file.close();
    qint64 pid = 0;
    if (!QProcess::startDetached(
            "/bin/sh",
            {"-c", QStringLiteral("exec '%1' -config stdin: < '%2' > /dev/null 2>&1")
                       .arg(CoreServer::corePath(), configFile)},
            {}, &pid))
        return 0;
    if (!QTest::qWaitFor([&] { return LeftoverProcess::isOurCore(pid, CoreServer::corePath()); },
                         5000))
        return 0;
    gsettings.set(kProxySchema, "mode", "'manual'");
    SessionMarker marker;
    marker.write(QJsonObject{
        {"pid", pid},
        {"core", CoreServer::corePath()},
        {"proxy", QJsonObject{{"kind", "gnome"},
                              {"previous", QJsonObject{{kProxySchema + "/mode", "'auto'"}}}}}});
    return pid;
}

void TestProcessCore::leftoverFromCrashIsCleaned()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));
    const qint64 pid = leaveCrashedSession(data, gsettings, server);
    QVERIFY(pid > 0);
    SessionMarker marker;

    ProcessCore core;
    awaitTask(core.initialize());
    awaitTask(core.stop()); // what start-up does
    QTRY_VERIFY_WITH_TIMEOUT(!LeftoverProcess::alive(pid), 5000);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
    QVERIFY(!marker.read().has_value());
}

void TestProcessCore::leftoverThatIsNotOurCoreIsSpared()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    qint64 pid = 0;
    QVERIFY(QProcess::startDetached("/bin/sleep", {"30"}, {}, &pid));
    SessionMarker marker;
    QVERIFY(marker.write(QJsonObject{{"pid", pid}, {"core", CoreServer::corePath()}}));

    ProcessCore core;
    awaitTask(core.initialize());
    awaitTask(core.stop());
    QVERIFY(LeftoverProcess::alive(pid)); // a reused id must never be ended
    QVERIFY(!marker.read().has_value());
    ::kill(pid_t(pid), SIGKILL);
}

void TestProcessCore::controllerConnectsThroughTheCore()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::TrojanTls), qPrintable(server.error()));
    Storage storage;
    awaitTask(storage.init());

    VpnController vpn;
    vpn.setStorage(&storage);
    vpn.setQuitFunction([] {});
    QCOMPARE(awaitTask(vpn.connect(server.link(), "Loop")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(vpn.state(), VpnController::VpnState::Connected, 15000);

    // The app's own traffic (the speed test) goes through the tunnel while connected.
    QNetworkAccessManager manager;
    const QByteArray body =
        fetch(manager, vpn.localProxy(), quint16(m_http.url().port()), 4 * 1024 * 1024);
    QCOMPARE(body.size(), 4 * 1024 * 1024);
    QTRY_VERIFY_WITH_TIMEOUT(vpn.downSpeed() > 0, 8000);

    awaitTask(vpn.disconnect());
    QCOMPARE(vpn.state(), VpnController::VpnState::Disconnected);
    QCOMPARE(vpn.localProxy().type(), QNetworkProxy::NoProxy);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'none'"));
}

// Two connects made while the start-up init still runs resume together once it ends; each
// reaches the driver's start while the other is still waiting for its process to come up.
void TestProcessCore::overlappingConnectsStartOneCore()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));
    Storage storage;
    awaitTask(storage.init());

    const qint64 self = QCoreApplication::applicationPid();
    const qsizetype peers = CoreProcesses::childrenOf(self).size(); // the server's own core

    VpnController vpn;
    vpn.setStorage(&storage);
    vpn.setQuitFunction([] {});
    QCoro::Task<QString> first = vpn.connect(server.link(), "Loop");
    QCoro::Task<QString> second = vpn.connect(server.link(), "Loop");
    QCOMPARE(awaitTask(std::move(first)), QString());
    QCOMPARE(awaitTask(std::move(second)), QString());
    QTRY_COMPARE_WITH_TIMEOUT(vpn.state(), VpnController::VpnState::Connected, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(CoreProcesses::childrenOf(self).size(), peers + 1, 5000);
    const auto *core = qobject_cast<ProcessCore *>(vpn.backend());
    QVERIFY(CoreProcesses::childrenOf(self).contains(core->corePid()));

    awaitTask(vpn.disconnect());
    QTRY_COMPARE_WITH_TIMEOUT(CoreProcesses::childrenOf(self).size(), peers, 5000);
}

// A connect made while the start-up cleanup is still putting an earlier crashed session right:
// the cleanup must not remove the new session's marker, or a crash of this session could not be
// put right at the next start.
void TestProcessCore::connectDuringStartUpCleanupKeepsItsMarker()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));
    const qint64 leftover = leaveCrashedSession(data, gsettings, server);
    QVERIFY(leftover > 0);
    Storage storage;
    awaitTask(storage.init());

    VpnController vpn;
    vpn.setStorage(&storage);
    vpn.setQuitFunction([] {});
    QCoro::Task<> init = vpn.init();
    QTRY_VERIFY_WITH_TIMEOUT(vpn.ready(), 10000); // the cleanup is under way from here on
    QCOMPARE(awaitTask(vpn.connect(server.link(), "Loop")), QString());
    awaitTask(std::move(init));
    QTRY_COMPARE_WITH_TIMEOUT(vpn.state(), VpnController::VpnState::Connected, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!LeftoverProcess::alive(leftover), 5000);

    const std::optional<QJsonObject> saved = SessionMarker().read();
    QVERIFY(saved.has_value());
    QCOMPARE(saved->value("pid").toInteger(),
             qobject_cast<ProcessCore *>(vpn.backend())->corePid());
    QCOMPARE(saved->value("proxy")["previous"][kProxySchema + "/mode"].toString(),
             QStringLiteral("'auto'"));

    awaitTask(vpn.disconnect());
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
    QVERIFY(!SessionMarker().read().has_value());
}

QTEST_GUILESS_MAIN(TestProcessCore)
#include "tst_process_core.moc"
