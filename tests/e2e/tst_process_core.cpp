// The core driver against a real v2ray server on loopback: traffic through the local inbounds,
// live speeds, the system proxy (a stand-in gsettings) and the cleanup after a crash; the
// application's controller keeping the tunnel through the server's death and return.
#include "support/await_task.h"
#include "support/core_required.h"
#include "support/core_processes.h"
#include "support/core_server.h"
#include "support/fake_gsettings.h"
#include "support/speed_server.h"
#include "support/test_env.h"
#include "support/tunnel_asker.h"

#include "core/i18n.h"
#include "core/storage.h"
#include "platform/vpncore/links/link_converter.h"
#include "platform/vpncore/driver/process_core.h"
#include "state/vpn_controller.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTcpServer>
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
    void wholeDeviceUnavailableFallsBackToTheProxy();
    void refusesWhatTheCoreWouldIgnore();
    void refusesWhatTheCoreRejects();
    void leftoverFromCrashIsCleaned();
    void leftoverThatIsNotOurCoreIsSpared();
    void sessionOfAnotherRun_data();
    void sessionOfAnotherRun();
    void controllerConnectsThroughTheCore();
    void controllerSaysWhenTheCoreIsTooOld();
    void overlappingConnectsStartOneCore();
    void connectDuringStartUpCleanupKeepsItsMarker();
    void controllerKeepsTheTunnelThroughAnOutage();
    void replaceKeepsTheProxySettingAndSwitchesServer();
    void takenPortIsPickedAgain_data();
    void takenPortIsPickedAgain();

private:
    SpeedServer m_http;
};

void TestProcessCore::initTestCase()
{
    QARN_REQUIRE_CORE(!CoreServer::corePath().isEmpty());
}

void TestProcessCore::carriesTraffic_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("statsApi"); // speeds from the core's own counters
    // A user id in text in the link, and the UUID an Xray-compatible server derives from it.
    QTest::addColumn<QString>("linkId");
    QTest::addColumn<QString>("serverUuid");
    const QString none;
    QTest::newRow("vless") << int(CoreServer::Protocol::Vless) << false << none << none;
    QTest::newRow("vmess") << int(CoreServer::Protocol::Vmess) << false << none << none;
    QTest::newRow("shadowsocks") << int(CoreServer::Protocol::Shadowsocks) << false << none
                                 << none;
    QTest::newRow("trojan tls") << int(CoreServer::Protocol::TrojanTls) << false << none << none;
    QTest::newRow("vless, stats api") << int(CoreServer::Protocol::Vless) << true << none << none;
    QTest::newRow("trojan tls, stats api")
        << int(CoreServer::Protocol::TrojanTls) << true << none << none;
    QTest::newRow("vless, id in text") << int(CoreServer::Protocol::Vless) << false << "example"
                                       << "feb54431-301b-52bb-a6dd-e1e93e81bb9e";
    QTest::newRow("vmess, id in chinese") << int(CoreServer::Protocol::Vmess) << false << "中文"
                                          << "12241e55-a0ad-5e44-9702-3740569b15ca";
}

void TestProcessCore::carriesTraffic()
{
    QFETCH(int, protocol);
    QFETCH(bool, statsApi);
    QFETCH(QString, linkId);
    QFETCH(QString, serverUuid);
    ScopedDataDir data;
    FakeGsettings gsettings;
    QVERIFY(gsettings.ok());
    gsettings.set(kProxySchema, "mode", "'auto'");
    CoreServer server;
    if (!linkId.isEmpty())
        server.setUserId(linkId, serverUuid);
    QVERIFY2(server.start(CoreServer::Protocol(protocol)), qPrintable(server.error()));

    ProcessCore core;
    core.setTunnelOptions(TunnelOptions{TunnelMode::SystemProxy, false});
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
    core.setTunnelOptions(TunnelOptions{TunnelMode::SystemProxy, false});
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

// Whole-device mode cannot be had for a server on this machine (its rules would catch the core's
// own way out), nor without the helper: the session runs on the system proxy and says so once.
void TestProcessCore::wholeDeviceUnavailableFallsBackToTheProxy()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));

    ProcessCore core;
    core.setTunnelHelper(QStringLiteral("/nonexistent/qarn-tunnel-helper"));
    core.setTunnelOptions(TunnelOptions{TunnelMode::WholeDevice, true});
    Recorder rec(&core);
    QSignalSpy unavailable(&core, &CoreBackend::wholeDeviceUnavailable);
    awaitTask(core.initialize());
    awaitTask(core.start(
        CoreStartRequest{core.convert(server.link()), {}, "x", "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("CONNECTED"), 15000);
    QCOMPARE(unavailable.size(), 1);
    QCOMPARE(core.activeMode(), TunnelMode::SystemProxy);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));

    // No kill switch without its rules: a dead core simply ends the session.
    QSignalSpy dropped(&core, &CoreBackend::dropped);
    ::kill(pid_t(core.corePid()), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("DISCONNECTED"), 10000);
    QCOMPARE(dropped.size(), 0);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'none'"));
    QVERIFY(!QFile::exists(QDir(data.path()).filePath("vpn-session.json")));
    QCOMPARE(unavailable.size(), 1);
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

// The core's own test runs last before the start: a configuration it rejects fails with the
// core's reason, and no core is left running.
void TestProcessCore::refusesWhatTheCoreRejects()
{
    ScopedDataDir data;
    ProcessCore core;
    Recorder rec(&core);
    awaitTask(core.initialize());
    // Passes the driver's own checks; the core does not know the header type.
    const QString config = core.convert("vless://6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13@127.0.0.1:9?"
                                        "type=kcp&headerType=pigeon");
    QVERIFY(core.core().refusal(QJsonDocument::fromJson(config.toUtf8()).object()).isEmpty());
    QString reason;
    try {
        awaitTask(core.start(CoreStartRequest{config, {}, "x", "Disconnect", {}, false}));
    } catch (const CoreError &e) {
        reason = e.reason();
    }
    QVERIFY2(reason.contains("rejects the configuration"), qPrintable(reason));
    QCOMPARE(core.corePid(), 0);
    QVERIFY(rec.events.isEmpty());
}

// A core of ours that outlived its run (started the way the driver starts it), the desktop proxy
// still pointing at it, and the marker of that run. The leftover's process id, 0 on failure.
static qint64 leaveCrashedSession(const ScopedDataDir &data, FakeGsettings &gsettings,
                                  const CoreServer &server)
{
    const qint64 pid = CoreProcesses::startOrphan(
        CoreServer::corePath(), LinkConverter::convert(server.link()).text, data.path());
    if (pid <= 0 || !QTest::qWaitFor([&] { return LeftoverProcess::isOurCore(pid, CoreServer::corePath()); },
                                     5000))
        return 0;
    gsettings.set(kProxySchema, "mode", "'manual'");
    SessionMarker marker;
    if (!marker.write(QJsonObject{
            {"pid", pid},
            {"core", CoreServer::corePath()},
            {"proxy", QJsonObject{{"kind", "gnome"},
                                  {"previous", QJsonObject{{kProxySchema + "/mode", "'auto'"}}}}}}))
        return 0;
    return pid;
}

// Such a leftover with everything it needs: its data folder, the faked desktop proxy setting and
// the server its core was connected to. `error` is empty once it is in place.
struct CrashedSession {
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    qint64 corePid = 0;
    QString error;

    CrashedSession()
    {
        if (!server.start(CoreServer::Protocol::Vless))
            error = server.error();
        else if ((corePid = leaveCrashedSession(data, gsettings, server)) <= 0)
            error = QStringLiteral("the leftover core did not start");
    }
};

void TestProcessCore::leftoverFromCrashIsCleaned()
{
    CrashedSession crashed;
    QVERIFY2(crashed.error.isEmpty(), qPrintable(crashed.error));
    FakeGsettings &gsettings = crashed.gsettings;
    const qint64 pid = crashed.corePid;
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

// The application and `qarnctl connect` share the data folder: a session that another live
// process holds is neither cleaned up nor taken over; one whose owner is gone, or whose owner's
// id now names another process, is a crash's leftover.
void TestProcessCore::sessionOfAnotherRun_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("heldElsewhere");
    QTest::newRow("owner alive") << "alive" << true;
    QTest::newRow("owner ended") << "ended" << false;
    QTest::newRow("owner's id reused") << "reused" << false;
}

void TestProcessCore::sessionOfAnotherRun()
{
    QFETCH(QString, owner);
    QFETCH(bool, heldElsewhere);
    CrashedSession crashed;
    QVERIFY2(crashed.error.isEmpty(), qPrintable(crashed.error));
    FakeGsettings &gsettings = crashed.gsettings;
    const CoreServer &server = crashed.server;
    const qint64 corePid = crashed.corePid;
    auto endCore = qScopeGuard([corePid] { ::kill(pid_t(corePid), SIGKILL); });

    QProcess other;
    other.start("/bin/sleep", {"30"});
    QVERIFY(other.waitForStarted());
    const qint64 ownerPid = other.processId();
    qint64 ownerStart = LeftoverProcess::startTime(ownerPid);
    QVERIFY(ownerStart > 0);
    if (owner == "reused")
        ownerStart += 1;
    if (owner == "ended") {
        other.kill();
        other.waitForFinished();
    }
    SessionMarker marker;
    QJsonObject content = marker.read().value_or(QJsonObject{});
    content["owner"] = ownerPid;
    content["owner_start"] = ownerStart;
    QVERIFY(marker.write(content));

    ProcessCore core;
    awaitTask(core.initialize());
    awaitTask(core.stop()); // what start-up does
    if (!heldElsewhere) {
        QTRY_VERIFY_WITH_TIMEOUT(!LeftoverProcess::alive(corePid), 5000);
        QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
        QVERIFY(!marker.read().has_value());
        return;
    }
    QVERIFY(LeftoverProcess::alive(corePid));
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));
    QCOMPARE(marker.read().value_or(QJsonObject{}), content);

    QString reason;
    try {
        awaitTask(core.start(
            CoreStartRequest{core.convert(server.link()), {}, "x", "Disconnect", {}, false}));
    } catch (const CoreError &e) {
        reason = e.reason();
    }
    QVERIFY2(reason.contains("another QarnVPN session"), qPrintable(reason));
    QCOMPARE(core.corePid(), 0);
    QCOMPARE(marker.read().value_or(QJsonObject{}), content);
    other.kill();
    other.waitForFinished();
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

void TestProcessCore::controllerSaysWhenTheCoreIsTooOld()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    Storage storage;
    awaitTask(storage.init());
    VpnController vpn;
    vpn.setStorage(&storage);
    vpn.setQuitFunction([] {});
    awaitTask(vpn.init());
    if (ProcessCore *core = qobject_cast<ProcessCore *>(vpn.backend());
        !core || core->core().kind != CoreInfo::Kind::V2Ray)
        QSKIP("the found core carries Hysteria2");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot carry"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^VPN start failed: "));
    QCOMPARE(awaitTask(vpn.connect("hysteria2://secret@127.0.0.1:9?sni=example.com#H", "H")),
             Tr::instance()->t(QStringLiteral("vpn_core_too_old")));
    QCOMPARE(vpn.state(), VpnController::VpnState::Disconnected);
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
    CrashedSession crashed;
    QVERIFY2(crashed.error.isEmpty(), qPrintable(crashed.error));
    FakeGsettings &gsettings = crashed.gsettings;
    const CoreServer &server = crashed.server;
    const qint64 leftover = crashed.corePid;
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

// System-proxy mode, a real server killed and started again while connected: the controller
// says no signal, restarts the core by itself, stays connected with its time running, and
// carries again without anything done on the client.
void TestProcessCore::controllerKeepsTheTunnelThroughAnOutage()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));
    Storage storage;
    awaitTask(storage.init());
    // A host name: the core sends it through the server.
    qputenv("QARN_PROBE_URL", QStringLiteral("http://localhost:%1/").arg(m_http.url().port()).toUtf8());
    auto unset = qScopeGuard([] { qunsetenv("QARN_PROBE_URL"); });
    VpnController vpn;
    vpn.setStorage(&storage);
    vpn.setQuitFunction([] {});
    awaitTask(vpn.setTunnelMode(TunnelMode::SystemProxy));
    QCOMPARE(awaitTask(vpn.connect(server.link(), "Loop")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(vpn.state(), VpnController::VpnState::Connected, 15000);
    const quint16 socks = quint16(vpn.localProxy().port());
    TunnelAsker app(socks, QUrl(QStringLiteral("http://localhost:%1/__down?bytes=100000")
                                    .arg(m_http.url().port())),
                    100000);
    app.start();
    QTRY_VERIFY_WITH_TIMEOUT(app.carried() >= 2, 10000);
    QCOMPARE(vpn.health(), VpnController::Health::Good);

    QList<VpnController::VpnState> states;
    QList<qint64> durations;
    QObject::connect(&vpn, &VpnController::changed, &vpn, [&] {
        states.append(vpn.state());
        durations.append(vpn.duration());
    });
    server.kill();
    QTRY_COMPARE_WITH_TIMEOUT(vpn.health(), VpnController::Health::NoSignal, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(vpn.reconnecting(), 10000);
    QVERIFY2(server.startAgain(), qPrintable(server.error()));
    const int before = app.carried();
    QTRY_VERIFY_WITH_TIMEOUT(!vpn.reconnecting() && vpn.health() == VpnController::Health::Good,
                             60000);
    QTRY_VERIFY_WITH_TIMEOUT(app.carried() >= before + 2, 15000);
    app.stop();
    for (VpnController::VpnState state : states)
        QCOMPARE(state, VpnController::VpnState::Connected);
    QVERIFY(std::is_sorted(durations.cbegin(), durations.cend()));
    QVERIFY(!vpn.dropped());
    // The desktop's proxy still points at the same inbound.
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));
    QCOMPARE(gsettings.get(kProxySchema + ".socks", "port").toInt(), int(socks));

    QObject::disconnect(&vpn, &VpnController::changed, &vpn, nullptr);
    awaitTask(vpn.disconnect());
    QCOMPARE(vpn.state(), VpnController::VpnState::Disconnected);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'none'"));
}

void TestProcessCore::replaceKeepsTheProxySettingAndSwitchesServer()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    QVERIFY(gsettings.ok());
    gsettings.set(kProxySchema, "mode", "'auto'");
    CoreServer first, second;
    QVERIFY2(first.start(CoreServer::Protocol::Vless), qPrintable(first.error()));
    QVERIFY2(second.start(CoreServer::Protocol::Vmess), qPrintable(second.error()));

    ProcessCore core;
    core.setTunnelOptions(TunnelOptions{TunnelMode::SystemProxy, false});
    Recorder rec(&core);
    awaitTask(core.initialize());
    awaitTask(core.start(
        CoreStartRequest{core.convert(first.link()), {}, "x", "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("CONNECTED"), 15000);
    const qint64 firstCore = core.corePid();
    const quint16 web = quint16(m_http.url().port());
    QNetworkAccessManager before;
    QCOMPARE(fetch(before, core.localProxy(), web, 100000).size(), 100000);

    // What the core refuses never touches the running one.
    QVERIFY_THROWS_EXCEPTION(CoreError,
                             awaitTask(core.replace(CoreStartRequest{
                                 "{\"inbounds\": []}", {}, "x", "Disconnect", {}, false})));
    QCOMPARE(core.corePid(), firstCore);
    QCOMPARE(rec.lastState(), QStringLiteral("CONNECTED"));

    const qsizetype from = rec.events.size();
    const QString config = core.convert(second.link());
    const LocalPorts ports =
        LinkConverter::portsOf(QJsonDocument::fromJson(config.toUtf8()).object());
    awaitTask(core.replace(CoreStartRequest{config, {}, "x", "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("CONNECTED"), 15000);
    QStringList during;
    for (qsizetype i = from; i < rec.events.size(); ++i)
        during << rec.events.at(i).state;
    QVERIFY2(!during.contains(QStringLiteral("DISCONNECTED")), qPrintable(during.join(u' ')));
    QVERIFY(during.contains(QStringLiteral("CONNECTING")));
    QVERIFY(core.corePid() != firstCore);
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));
    QCOMPARE(gsettings.get(kProxySchema + ".socks", "port"), QString::number(ports.socks));

    // Carried by the new server alone, and the session's totals go on from the old core's.
    first.kill();
    QNetworkAccessManager after;
    QCOMPARE(fetch(after, core.localProxy(), web, 100000).size(), 100000);
    if (SocketTraffic::available())
        QTRY_VERIFY_WITH_TIMEOUT(rec.events.last().downTotal >= 200000, 5000);

    // Disconnect puts back what was there before the first core, not the replaced core's.
    awaitTask(core.stop());
    QCOMPARE(rec.lastState(), QStringLiteral("DISCONNECTED"));
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
    QVERIFY(!QFile::exists(QDir(data.path()).filePath("vpn-session.json")));
    QVERIFY(rec.noRepeats());
}

void TestProcessCore::takenPortIsPickedAgain_data()
{
    QTest::addColumn<int>("taken"); // which of the client's ports another program holds
    QTest::newRow("socks") << 0;
    QTest::newRow("http") << 1;
    QTest::newRow("stats api") << 2;
}

void TestProcessCore::takenPortIsPickedAgain()
{
    // A port the client picked is taken by another program before the core binds it.
    QFETCH(int, taken);
    ScopedDataDir data;
    FakeGsettings gsettings;
    QVERIFY(gsettings.ok());
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    LocalPorts ports = LocalPorts::pickFree();
    int *const picked[] = {&ports.socks, &ports.http, &ports.api};
    *picked[taken] = squatter.serverPort();
    const LinkConversion conversion = LinkConverter::convert(server.link(), ports);
    QVERIFY(conversion.ok());

    ProcessCore core;
    core.setTunnelOptions(TunnelOptions{TunnelMode::SystemProxy, false});
    Recorder rec(&core);
    awaitTask(core.initialize());
    awaitTask(core.start(CoreStartRequest{QString::fromUtf8(conversion.text), {}, "x",
                                          "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(rec.lastState(), QStringLiteral("CONNECTED"), 20000);
    QVERIFY(!rec.saw("DISCONNECTED"));
    const QString held = QString::number(squatter.serverPort());
    QVERIFY(gsettings.get(kProxySchema + ".socks", "port") != held);
    QVERIFY(gsettings.get(kProxySchema + ".http", "port") != held);
    QVERIFY(core.localProxy().port() != squatter.serverPort());
    QNetworkAccessManager manager;
    QCOMPARE(fetch(manager, core.localProxy(), quint16(m_http.url().port()), 1000).size(), 1000);
    awaitTask(core.stop());
    QCOMPARE(rec.lastState(), QStringLiteral("DISCONNECTED"));
}

QARN_CORE_TEST_MAIN(TestProcessCore)
#include "tst_process_core.moc"
