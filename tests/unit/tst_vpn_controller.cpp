// VpnController's rules over a scripted core: init and its guard, the three messages of
// connect, status events, preferences, the tunnel options, the drop held by the kill switch and
// the exit hook, and the tunnel kept carrying through a table of outages (health, recovery, the
// automatic choice choosing again, a network's sign-in page).
#include "support/await_task.h"
#include "support/test_env.h"

#include "core/i18n.h"
#include "core/storage.h"
#include "platform/vpncore/core_backend.h"
#include "platform/vpncore/routing/tunnel_helper.h"
#include "platform/health/network_watcher.h"
#include "platform/health/sleep_watcher.h"
#include "state/vpn_controller.h"
#include "state/vpn_exit_guard.h"
#include "ui/message_host.h"

#include <QEvent>
#include <QtTest>
#include <qcoro/qcorotimer.h>

namespace
{

// Stops of a FakeCore that are hanging still; cleanup waits for them, so that no coroutine is
// left suspended when the program ends.
int hangingStops = 0;

// A core whose every answer the test decides.
class FakeCore : public CoreBackend
{
public:
    bool initFails = false;
    bool permission = true;
    bool startFails = false;
    bool startTooOld = false;
    // A replacement refused by the checks made before the running core is touched.
    bool replaceTooOld = false;
    bool stopFails = false;
    bool stopHangs = false;
    int initCalls = 0;
    int stopCalls = 0;
    QList<CoreStartRequest> starts;
    QList<TunnelOptions> startOptions; // the options in force at each start

    bool initSlow = false;
    // What the links become; a start request carries it.
    QString config = QStringLiteral("{\"config\": true}");
    // Each start says CONNECTING, then CONNECTED once the event loop turns, as a real core does.
    bool comesUp = false;
    bool up = false;
    // The end of a stopped core is reported after stop() returned, as a slow core's may be.
    bool reportsEndLate = false;

    QCoro::Task<void> initialize() override
    {
        ++initCalls;
        if (initSlow)
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
        if (initFails)
            throw CoreError("no core here");
        co_return;
    }
    QCoro::Task<bool> requestPermission() override { co_return permission; }
    QString convert(const QString &link) override
    {
        if (!link.startsWith("vless://"))
            throw CoreError("unsupported scheme");
        return config;
    }
    QCoro::Task<void> start(CoreStartRequest request) override
    {
        starts.append(request);
        startOptions.append(tunnelOptions());
        if (startFails)
            throw CoreError("the core did not start");
        if (startTooOld)
            throw CoreTooOld("v2ray 4.34.0 cannot carry Hysteria2");
        if (comesUp) {
            send("CONNECTING");
            QTimer::singleShot(0, this, [this] {
                up = true;
                send("CONNECTED");
            });
        }
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        ++stopCalls;
        if (stopHangs) {
            QPointer<FakeCore> self(this);
            // Far longer than the stop limits the tests set.
            ++hangingStops;
            co_await QCoro::sleepFor(std::chrono::seconds(2));
            --hangingStops;
            if (!self)
                co_return;
        }
        if (stopFails)
            throw CoreError("stop refused");
        if (up) {
            up = false;
            if (reportsEndLate)
                QTimer::singleShot(0, this, [this] { send("DISCONNECTED"); });
            else
                send("DISCONNECTED");
        }
    }
    // What the running tunnel makes of a routing choice, and the choices it was given.
    RoutingChange routingAnswer;
    QList<AppRoutingChoice> routings;
    QList<CoreStartRequest> replaces;
    QCoro::Task<RoutingChange> changeRouting(AppRoutingChoice routing) override
    {
        routings.append(routing);
        if (routingAnswer.refusal.isEmpty())
            m_options.routing = routing;
        co_return routingAnswer;
    }
    QCoro::Task<void> replace(CoreStartRequest request) override
    {
        replaces.append(request);
        if (replaceTooOld)
            throw CoreTooOld("v2ray 4.34.0 cannot carry Hysteria2");
        co_await CoreBackend::replace(std::move(request));
    }
    QNetworkProxy localProxy() const override
    {
        return up ? QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", 1080)
                  : QNetworkProxy(QNetworkProxy::NoProxy);
    }

    void send(const QString &state, qint64 up = 0, qint64 down = 0, qint64 duration = 0)
    {
        Q_EMIT status(CoreStatus{state, duration, up, down, 0, 0});
    }
    // A sample of a running core: what the applications sent and what the server sent back.
    void sample(qint64 sent, qint64 fromServer, qint64 duration)
    {
        CoreStatus s{"CONNECTED", duration, 0, 0, sent, 0};
        s.serverTotal = fromServer;
        Q_EMIT status(s);
    }
};

using State = VpnController::VpnState;

} // namespace

class TestVpnController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void initFailureMakesConnectSayso();
    void initRunsOnceAndCleansUpAtStart();
    void overlappingInitsShareOneRun();
    void refusedPermissionChangesNothing();
    void badLinkIsOneNotification();
    void failedStartIsTwoNotifications();
    void coreTooOldIsNamed();
    void connectStartsTheCore();
    void statusText_data();
    void statusText();
    void statusEventsCopySpeedsAndTime();
    void disconnectSwallowsFailures();
    void preferences();
    void tunnelPreferences();
    void routingChoiceIsStoredAndAppliedWhileConnected();
    void routingChangeReplacesTheCoreWhenItMust_data();
    void routingChangeReplacesTheCoreWhenItMust();
    void switchingServerReplacesOnlyTheCore_data();
    void switchingServerReplacesOnlyTheCore();
    void optionsReachTheCoreAtEachStart();
    void platformWithoutWholeDevice_data();
    void platformWithoutWholeDevice();
    void fallbackIsToldOnce();
    void anotherSessionHoldingTheMachineIsToldEachTime();
    void dropIsHeldUntilAStop_data();
    void dropIsHeldUntilAStop();
    void exitWhileDisconnectedQuitsAtOnce();
    void exitWhileConnectedStopsFirst();
    void exitWaitsAtMostTheLimit();
    void exitGuardNeedsNoController();
    void outagesAreRecovered_data();
    void outagesAreRecovered();
    void deathWithARefusedConfigurationGivesUp_data();
    void deathWithARefusedConfigurationGivesUp();
    void lateEndsOfEarlierCoresAreNoDeath_data();
    void lateEndsOfEarlierCoresAreNoDeath();
    void restartsBackOff_data();
    void restartsBackOff();

private:
    std::unique_ptr<ScopedDataDir> m_data;
    std::unique_ptr<Storage> m_storage;
    VpnController *m_vpn = nullptr;
    FakeCore *m_core = nullptr;
    int m_quits = 0;
};

void TestVpnController::init()
{
    m_data = std::make_unique<ScopedDataDir>();
    m_storage = std::make_unique<Storage>();
    awaitTask(m_storage->init());
    m_vpn = new VpnController;
    m_core = new FakeCore;
    m_vpn->setBackend(m_core);
    m_vpn->setStorage(m_storage.get());
    m_quits = 0;
    m_vpn->setQuitFunction([this] { ++m_quits; });
    m_vpn->keeper()->setWatching(false); // the watchers' own tests meet the kernel and logind
}

void TestVpnController::cleanup()
{
    QTRY_COMPARE_WITH_TIMEOUT(hangingStops, 0, 5000);
    delete m_vpn;
    m_vpn = nullptr;
    m_storage.reset();
    m_data.reset();
}

void TestVpnController::initFailureMakesConnectSayso()
{
    m_core->initFails = true;
    QSignalSpy changed(m_vpn, &VpnController::changed);
    QTest::ignoreMessage(QtDebugMsg, "VPN init failed: no core here");
    awaitTask(m_vpn->init());
    QVERIFY(!m_vpn->ready());
    // Every connect retries init, and says so when it fails again.
    QTest::ignoreMessage(QtDebugMsg, "VPN init failed: no core here");
    const QString message = awaitTask(m_vpn->connect("vless://x@h:1", "A"));
    QCOMPARE(message, Tr::instance()->t("vpn_init_failed"));
    QCOMPARE(m_core->initCalls, 2);
    QCOMPARE(m_vpn->state(), State::Disconnected);
    QCOMPARE(changed.count(), 0);
    QVERIFY(m_core->starts.isEmpty());
}

void TestVpnController::initRunsOnceAndCleansUpAtStart()
{
    awaitTask(m_vpn->init());
    awaitTask(m_vpn->init());
    QVERIFY(m_vpn->ready());
    QCOMPARE(m_core->initCalls, 1);
    // A stop at start-up even when no tunnel exists: it clears what a crashed run left.
    QCOMPARE(m_core->stopCalls, 1);

    // A failing cleanup is logged and swallowed.
    VpnController other;
    auto *core = new FakeCore;
    core->stopFails = true;
    other.setBackend(core);
    other.setStorage(m_storage.get());
    QTest::ignoreMessage(QtDebugMsg, "cleanup stop failed: stop refused");
    awaitTask(other.init());
    QVERIFY(other.ready());
}

void TestVpnController::overlappingInitsShareOneRun()
{
    // A connect while the start-up init still waits for the core: one probe, one cleanup, and
    // the connect goes on only once the cleanup is over.
    m_core->initSlow = true;
    bool firstDone = false;
    m_vpn->init().then([&firstDone] { firstDone = true; });
    const QString error = awaitTask(m_vpn->connect(QStringLiteral("vless://x@h:1"), "Frankfurt"));
    QCOMPARE(error, QString());
    QVERIFY(firstDone);
    QCOMPARE(m_core->initCalls, 1);
    QCOMPARE(m_core->stopCalls, 1);
    QCOMPARE(m_core->starts.size(), 1);
}

void TestVpnController::refusedPermissionChangesNothing()
{
    m_core->permission = false;
    awaitTask(m_vpn->init());
    QSignalSpy changed(m_vpn, &VpnController::changed);
    QCOMPARE(awaitTask(m_vpn->connect("vless://x@h:1", "A")),
             Tr::instance()->t("vpn_permission_denied"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(m_core->starts.isEmpty());
}

void TestVpnController::badLinkIsOneNotification()
{
    awaitTask(m_vpn->init());
    QSignalSpy changed(m_vpn, &VpnController::changed);
    QTest::ignoreMessage(QtWarningMsg, "VPN start failed: unsupported scheme");
    QCOMPARE(awaitTask(m_vpn->connect("gopher://h", "A")), Tr::instance()->t("vpn_start_failed"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_vpn->state(), State::Disconnected);
    QVERIFY(m_core->starts.isEmpty());
}

void TestVpnController::failedStartIsTwoNotifications()
{
    awaitTask(m_vpn->init());
    m_core->startFails = true;
    QList<State> seen;
    QObject::connect(m_vpn, &VpnController::changed, this, [&] { seen.append(m_vpn->state()); });
    QTest::ignoreMessage(QtWarningMsg, "VPN start failed: the core did not start");
    QCOMPARE(awaitTask(m_vpn->connect("vless://x@h:1", "A")),
             Tr::instance()->t("vpn_start_failed"));
    QCOMPARE(seen, QList<State>({State::Connecting, State::Disconnected}));
}

void TestVpnController::coreTooOldIsNamed()
{
    // Not the start failure's "try again": no retry can make the core carry this server.
    awaitTask(m_vpn->init());
    m_core->startTooOld = true;
    QTest::ignoreMessage(QtWarningMsg, "VPN start failed: v2ray 4.34.0 cannot carry Hysteria2");
    QCOMPARE(awaitTask(m_vpn->connect("vless://x@h:1", "A")),
             Tr::instance()->t("vpn_core_too_old"));
    QCOMPARE(m_vpn->state(), State::Disconnected);
}

void TestVpnController::connectStartsTheCore()
{
    awaitTask(m_storage->setString("app_routing", "except"));
    awaitTask(m_storage->setList("routing_apps", {"firefox", "steam"}));
    QList<State> seen;
    QObject::connect(m_vpn, &VpnController::changed, this, [&] { seen.append(m_vpn->state()); });

    const QString message = awaitTask(m_vpn->connect("vless://x@h:1", "Frankfurt"));
    QVERIFY(message.isNull());
    QCOMPARE(m_vpn->state(), State::Connecting); // only the core says Connected
    QCOMPARE(m_core->starts.size(), 1);
    const CoreStartRequest request = m_core->starts.first();
    QCOMPARE(request.config, QStringLiteral("{\"config\": true}"));
    QCOMPARE(request.name, QStringLiteral("QarnVPN · Frankfurt"));
    QCOMPARE(request.disconnectLabel, Tr::instance()->t("disconnect"));
    QVERIFY(request.bypassSubnets.isEmpty());
    QVERIFY(!request.proxyOnly);
    // The stored choice goes to the tunnel; nothing is blocked outright on the desktop.
    QCOMPARE(m_vpn->routing(), VpnController::AppRouting::Except);
    QCOMPARE(m_vpn->selectedApps(), QStringList({"firefox", "steam"}));
    QCOMPARE(m_core->tunnelOptions().routing,
             (AppRoutingChoice{AppRoutingMode::Except, {"firefox", "steam"}, {}}));
    QVERIFY(request.blockedApps.isEmpty());

    m_core->send("CONNECTED");
    QCOMPARE(m_vpn->state(), State::Connected);
    QCOMPARE(seen, QList<State>({State::Connecting, State::Connected}));
}

void TestVpnController::statusText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<State>("state");
    QTest::newRow("upper") << "CONNECTED" << State::Connected;
    QTest::newRow("lower with blanks") << "  connected \n" << State::Connected;
    QTest::newRow("connecting") << "Connecting" << State::Connecting;
    QTest::newRow("disconnecting") << "DISCONNECTING" << State::Disconnecting;
    QTest::newRow("disconnected") << "disconnected" << State::Disconnected;
    QTest::newRow("reconnecting") << "RECONNECTING" << State::Unknown;
    QTest::newRow("empty") << "" << State::Unknown;
}

void TestVpnController::statusText()
{
    QFETCH(QString, text);
    QFETCH(State, state);
    QCOMPARE(VpnController::stateFromText(text), state);
}

void TestVpnController::statusEventsCopySpeedsAndTime()
{
    QSignalSpy changed(m_vpn, &VpnController::changed);
    m_core->send("CONNECTED", 10, 20, 1);
    m_core->send("CONNECTED", 300, 4000, 2); // same state, new figures
    QCOMPARE(changed.count(), 2);
    QCOMPARE(m_vpn->upSpeed(), 300);
    QCOMPARE(m_vpn->downSpeed(), 4000);
    QCOMPARE(m_vpn->duration(), 2);
    m_core->send("whatever");
    QCOMPARE(m_vpn->state(), State::Unknown);
}

void TestVpnController::disconnectSwallowsFailures()
{
    m_core->send("CONNECTED");
    m_core->stopFails = true;
    QTest::ignoreMessage(QtDebugMsg, "stop failed: stop refused");
    awaitTask(m_vpn->disconnect());
    QCOMPARE(m_core->stopCalls, 1);
    QCOMPARE(m_vpn->state(), State::Connected); // the core's next event decides
}

void TestVpnController::preferences()
{
    QCOMPARE(m_vpn->serverChoice(), 0);
    QCOMPARE(m_vpn->autoConnect(), false);
    QCOMPARE(m_vpn->routing(), VpnController::AppRouting::All);
    QVERIFY(m_vpn->selectedApps().isEmpty());

    QSignalSpy changed(m_vpn, &VpnController::changed);
    awaitTask(m_vpn->setServerChoice(42));
    awaitTask(m_vpn->setAutoConnect(true));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(m_vpn->serverChoice(), 42);
    QCOMPARE(m_vpn->autoConnect(), true);
    QCOMPARE(m_storage->getInt("server_choice"), std::optional<qint64>(42));
    QCOMPARE(m_storage->getBool("auto_connect"), true);

    awaitTask(m_storage->setString("app_routing", "sideways"));
    QCOMPARE(m_vpn->routing(), VpnController::AppRouting::All);
    awaitTask(m_storage->setString("app_routing", "only"));
    QCOMPARE(m_vpn->routing(), VpnController::AppRouting::Only);
}

void TestVpnController::tunnelPreferences()
{
    // Whole device unless the user chose otherwise; the kill switch off.
    QCOMPARE(m_vpn->tunnelMode(), TunnelMode::WholeDevice);
    QVERIFY(m_vpn->wholeDevice());
    QVERIFY(!m_vpn->killSwitch());
    QCOMPARE(m_vpn->tunnelOptions(), (TunnelOptions{TunnelMode::WholeDevice, false}));

    QSignalSpy changed(m_vpn, &VpnController::changed);
    awaitTask(m_vpn->setTunnelMode(TunnelMode::SystemProxy));
    awaitTask(m_vpn->setKillSwitch(true));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(m_storage->getString("tunnel_mode"), std::optional<QString>("system_proxy"));
    QCOMPARE(m_storage->getBool("kill_switch"), true);
    // A fresh controller over the same store reads them back.
    VpnController again;
    again.setStorage(m_storage.get());
    QCOMPARE(again.tunnelOptions(), (TunnelOptions{TunnelMode::SystemProxy, true}));

    awaitTask(m_vpn->setTunnelMode(TunnelMode::WholeDevice));
    QCOMPARE(m_storage->getString("tunnel_mode"), std::optional<QString>("whole_device"));
    // A name this version does not know, or a value of the wrong type, reads as the default.
    awaitTask(m_storage->setString("tunnel_mode", "carrier_pigeon"));
    QCOMPARE(m_vpn->tunnelMode(), TunnelMode::WholeDevice);
    awaitTask(m_storage->setInt("tunnel_mode", 1));
    QCOMPARE(m_vpn->tunnelMode(), TunnelMode::WholeDevice);
    awaitTask(m_storage->setString("kill_switch", "yes"));
    QVERIFY(!m_vpn->killSwitch());
}

void TestVpnController::routingChoiceIsStoredAndAppliedWhileConnected()
{
    // An older store has no destinations; its routing reads as before.
    awaitTask(m_storage->setString("app_routing", "only"));
    awaitTask(m_storage->setList("routing_apps", {"firefox"}));
    QCOMPARE(m_vpn->routingChoice(), (AppRoutingChoice{AppRoutingMode::Only, {"firefox"}, {}}));

    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    m_core->send("CONNECTED");
    QSignalSpy changed(m_vpn, &VpnController::changed);
    const QString refusal = awaitTask(m_vpn->setRoutingChoice(
        VpnController::AppRouting::Except, {"org.gnome.Terminal", "/usr/bin/curl"},
        {"192.168.1.0/24", "bank.example"}));
    QVERIFY(refusal.isNull());
    QCOMPARE(changed.count(), 1);
    const AppRoutingChoice expected{AppRoutingMode::Except,
                                    {"org.gnome.Terminal", "/usr/bin/curl"},
                                    {"192.168.1.0/24", "bank.example"}};
    // The running tunnel got it without a new start.
    QCOMPARE(m_core->tunnelOptions().routing, expected);
    QCOMPARE(m_core->starts.size(), 1);
    QCOMPARE(m_storage->getList("bypass_destinations"),
             QStringList({"192.168.1.0/24", "bank.example"}));
    QCOMPARE(m_storage->getString("app_routing"), std::optional<QString>("except"));

    // A fresh controller reads it back; entries it cannot use are left out.
    awaitTask(m_storage->setList("bypass_destinations", {"bank.example", "not a host", "::1"}));
    VpnController again;
    again.setStorage(m_storage.get());
    QCOMPARE(again.routingChoice().bypass, QStringList({"bank.example"}));
    // Without whole-device mode nothing goes around anything.
    again.setWholeDeviceAvailable(false);
    QCOMPARE(again.routingChoice(), AppRoutingChoice());
}

namespace
{

// Short enough for a test, in the same proportions as the defaults.
void quicken(ConnectionKeeper *keeper)
{
    HealthThresholds limits;
    limits.doubtAfterMs = 200;
    limits.probeIntervalMs = 100;
    limits.slowProbeMs = 150;
    limits.noSignalAfterMs = 600;
    keeper->monitor().setThresholds(limits);
    RecoveryPolicy policy;
    policy.graceMs = 200;
    policy.firstDelayMs = 50;
    policy.maxDelayMs = 400;
    policy.verifyMs = 500;
    policy.probeLimitMs = 100;
    keeper->setPolicy(policy);
    keeper->setProbeUrl(QUrl("http://probe.test/"));
}

// A configuration whose server the sign-in check can ask.
const QString kServerConfig = QStringLiteral(
    "{\"outbounds\": [{\"tag\": \"proxy\", \"settings\": {\"vnext\": [{\"address\": "
    "\"203.0.113.5\", \"port\": 443}]}}]}");

} // namespace

void TestVpnController::routingChangeReplacesTheCoreWhenItMust_data()
{
    QTest::addColumn<bool>("needsNewCore"); // what the running tunnel answers
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("in force in place") << false << QString() << false;
    QTest::newRow("the core's configuration holds it") << true << QString() << true;
    QTest::newRow("refused") << true << QStringLiteral("the tunnel helper refused: nft") << false;
}

// A choice that lives in the core's own configuration (bypassed host names) reaches the running
// session through a replaced core, as recovery does it: the same server, no stop, connected
// throughout; what the tunnel changes in place, or refuses, replaces nothing.
void TestVpnController::routingChangeReplacesTheCoreWhenItMust()
{
    QFETCH(bool, needsNewCore);
    QFETCH(QString, refusal);
    QFETCH(bool, replaced);
    ConnectionKeeper *keeper = m_vpn->keeper();
    quicken(keeper);
    keeper->setProbe([](QUrl, QNetworkProxy, std::chrono::milliseconds) -> QCoro::Task<HttpAnswer> {
        co_return HttpAnswer{true, 200, {}, 5};
    });
    m_core->comesUp = true;
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    QTRY_COMPARE(m_vpn->state(), State::Connected);
    QList<State> states;
    QObject::connect(m_vpn, &VpnController::changed, this,
                     [&] { states.append(m_vpn->state()); });
    const int stops = m_core->stopCalls;

    m_core->routingAnswer = RoutingChange{refusal, needsNewCore};
    const AppRoutingChoice choice{AppRoutingMode::All, {}, {"bank.example"}};
    const QString said = awaitTask(
        m_vpn->setRoutingChoice(VpnController::AppRouting::All, {}, {"bank.example"}));
    QCOMPARE(said, refusal);
    QCOMPARE(m_core->routings, QList<AppRoutingChoice>{choice});
    if (replaced) {
        QTRY_VERIFY(m_core->replaces.size() == 1 && !m_vpn->reconnecting());
        QCOMPARE(m_core->replaces.first().name, QStringLiteral("QarnVPN · A"));
        QCOMPARE(m_core->startOptions.last().routing, choice); // what the new core started with
        QCOMPARE(m_core->stopCalls, stops + 1);            // the replaced core's, not the session's
    } else {
        // Nothing pending: recovery asks for the replace before the change returns.
        QVERIFY(m_core->replaces.isEmpty());
        QCOMPARE(m_core->stopCalls, stops);
    }
    for (State s : std::as_const(states))
        QCOMPARE(s, State::Connected);
    QCOMPARE(m_vpn->state(), State::Connected);
    QCOMPARE(m_core->starts.size(), replaced ? 2 : 1);
}

void TestVpnController::switchingServerReplacesOnlyTheCore_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("moved") << false;
    QTest::newRow("the core cannot carry the new server") << true;
}

// Another server while connected: no stop of the session (that would lift the kill switch and
// ask for the password again), connected throughout; recovery goes on with the server in force.
void TestVpnController::switchingServerReplacesOnlyTheCore()
{
    QFETCH(bool, refused);
    ConnectionKeeper *keeper = m_vpn->keeper();
    quicken(keeper);
    keeper->setProbe([](QUrl, QNetworkProxy, std::chrono::milliseconds) -> QCoro::Task<HttpAnswer> {
        co_return HttpAnswer{true, 200, {}, 5};
    });
    m_core->comesUp = true;
    QVERIFY(awaitTask(m_vpn->connect("vless://x@a:1", "A")).isNull());
    QTRY_COMPARE(m_vpn->state(), State::Connected);
    QList<State> states;
    QObject::connect(m_vpn, &VpnController::changed, this, [&] { states.append(m_vpn->state()); });
    const int stops = m_core->stopCalls;

    m_core->replaceTooOld = refused;
    const QString said = awaitTask(m_vpn->switchServer("vless://x@b:1", "B"));
    QCOMPARE(said.isEmpty(), !refused);
    QCOMPARE(m_core->replaces.size(), 1);
    QCOMPARE(m_core->replaces.first().name, QStringLiteral("QarnVPN · B"));
    QCOMPARE(m_core->stopCalls, stops + (refused ? 0 : 1)); // the replaced core's only
    QVERIFY(!m_vpn->reconnecting());

    m_core->replaceTooOld = false;
    keeper->restartNow(QStringLiteral("a network change"));
    QTRY_VERIFY(m_core->replaces.size() == 2 && !m_vpn->reconnecting());
    QCOMPARE(m_core->replaces.last().name,
             refused ? QStringLiteral("QarnVPN · A") : QStringLiteral("QarnVPN · B"));
    for (State s : std::as_const(states))
        QCOMPARE(s, State::Connected);
    QCOMPARE(m_vpn->state(), State::Connected);
}

void TestVpnController::optionsReachTheCoreAtEachStart()
{
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    // Changed while connected: only the next start takes them.
    awaitTask(m_vpn->setTunnelMode(TunnelMode::SystemProxy));
    awaitTask(m_vpn->setKillSwitch(true));
    QCOMPARE(m_core->tunnelOptions(), (TunnelOptions{TunnelMode::WholeDevice, false}));
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    awaitTask(m_vpn->setKillSwitch(false));
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    QCOMPARE(m_core->startOptions, QList<TunnelOptions>({{TunnelMode::WholeDevice, false},
                                                         {TunnelMode::SystemProxy, true},
                                                         {TunnelMode::SystemProxy, false}}));
}

void TestVpnController::platformWithoutWholeDevice_data()
{
    QTest::addColumn<QString>("stored"); // tunnel_mode as an earlier run left it, "" for none
    QTest::addColumn<bool>("killSwitch");
    QTest::newRow("first run") << QString() << false;
    QTest::newRow("whole device stored, kill switch on") << QStringLiteral("whole_device") << true;
    QTest::newRow("system proxy stored") << QStringLiteral("system_proxy") << true;
}

// Where the platform has no whole-device mode (Windows for now) the system proxy is the mode
// from the first connect on: no address lookup for it, no fallback message, no kill switch.
void TestVpnController::platformWithoutWholeDevice()
{
    QFETCH(QString, stored);
    QFETCH(bool, killSwitch);
#ifdef Q_OS_LINUX
    QVERIFY(kWholeDeviceBuilt);
#else
    QVERIFY(!kWholeDeviceBuilt);
#endif
    QVERIFY(m_vpn->wholeDeviceAvailable() == kWholeDeviceBuilt);
    if (!stored.isEmpty())
        awaitTask(m_storage->setString("tunnel_mode", stored));
    awaitTask(m_storage->setBool("kill_switch", killSwitch));

    QSignalSpy changed(m_vpn, &VpnController::changed);
    m_vpn->setWholeDeviceAvailable(false);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(m_vpn->tunnelOptions(), (TunnelOptions{TunnelMode::SystemProxy, false}));
    QVERIFY(!m_vpn->wholeDevice());

    MessageHost *messages = MessageHost::instance();
    messages->dismiss();
    const int before = messages->serial();
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    QCOMPARE(m_core->startOptions.last(), (TunnelOptions{TunnelMode::SystemProxy, false}));
    QCOMPARE(messages->serial(), before);
    // The stored choice is left as it was, for a platform that has the mode.
    QCOMPARE(m_storage->getString("tunnel_mode"),
             stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));
}

void TestVpnController::anotherSessionHoldingTheMachineIsToldEachTime()
{
    // Another user's or program's session holds the rules: not this device's lack, so said
    // as such every time it happens, and the ordinary fallback notice stays untold.
    MessageHost *messages = MessageHost::instance();
    messages->dismiss();
    const int before = messages->serial();
    const QString busy = Tr::instance()->t("whole_device_busy");
    QVERIFY(!busy.isEmpty() && busy != "whole_device_busy");
    const QString refusal = QStringLiteral("the tunnel helper refused: busy: another tunnel "
                                           "helper holds this machine's network rules");
    QVERIFY(TunnelHelper::refusedAsBusy(refusal));
    for (int i = 1; i <= 2; ++i) {
        QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
        Q_EMIT m_core->wholeDeviceUnavailable(refusal);
        QCOMPARE(messages->serial(), before + i);
        QCOMPARE(messages->text(), busy);
    }
    Q_EMIT m_core->wholeDeviceUnavailable("no privilege");
    QCOMPARE(messages->text(), Tr::instance()->t("whole_device_unavailable"));
    messages->dismiss();
}

void TestVpnController::fallbackIsToldOnce()
{
    MessageHost *messages = MessageHost::instance();
    messages->dismiss();
    const int before = messages->serial();
    const QString notice = Tr::instance()->t("whole_device_unavailable");
    QVERIFY(!notice.isEmpty() && notice != "whole_device_unavailable");

    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    Q_EMIT m_core->wholeDeviceUnavailable("no privilege");
    QCOMPARE(messages->serial(), before + 1);
    QCOMPARE(messages->text(), notice);
    QVERIFY(!messages->error()); // the tunnel runs; this is news, not a failure
    // Every later connect falls back the same way, without a word.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
        Q_EMIT m_core->wholeDeviceUnavailable("no privilege");
    }
    QCOMPARE(messages->serial(), before + 1);
    // Whole device asked for again in the settings: a fallback is told again, once.
    awaitTask(m_vpn->setTunnelMode(TunnelMode::WholeDevice));
    Q_EMIT m_core->wholeDeviceUnavailable("no privilege");
    Q_EMIT m_core->wholeDeviceUnavailable("no privilege");
    QCOMPARE(messages->serial(), before + 2);
    messages->dismiss();
}

void TestVpnController::dropIsHeldUntilAStop_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("disconnect") << "disconnect";
    QTest::newRow("reconnect") << "reconnect";
    QTest::newRow("exit") << "exit";
}

void TestVpnController::dropIsHeldUntilAStop()
{
    QFETCH(QString, action);
    awaitTask(m_vpn->setKillSwitch(true));
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    m_core->send("CONNECTED");
    QVERIFY(!m_vpn->dropped());

    // The core died, and its restart right after is refused (its configuration): recovery gives
    // up and the kill switch keeps the machine's traffic blocked.
    QSignalSpy changed(m_vpn, &VpnController::changed);
    m_core->startFails = true;
    Q_EMIT m_core->dropped();
    m_core->send("DISCONNECTED");
    QTRY_VERIFY(m_vpn->dropped());
    QCOMPARE(m_core->starts.size(), 2);
    m_core->startFails = false;
    QVERIFY(changed.count() >= 1);
    QCOMPARE(m_vpn->state(), State::Disconnected);
    QVERIFY(m_vpn->holdsTraffic());
    // Later events of the core do not lift it by themselves.
    m_core->send("DISCONNECTED", 0, 0, 1);
    QVERIFY(m_vpn->dropped());

    const int stops = m_core->stopCalls;
    if (action == "disconnect") {
        awaitTask(m_vpn->disconnect());
        QCOMPARE(m_core->stopCalls, stops + 1);
    } else if (action == "reconnect") {
        // The core's start ends what the previous session left, block included.
        QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
        QCOMPARE(m_core->starts.size(), 3);
    } else {
        // Closing the application while only the block is left still stops first.
        VpnExitGuard guard(m_vpn->exitHooks());
        QVERIFY(guard.holdQuit());
        QTRY_COMPARE(m_quits, 1);
        QCOMPARE(m_core->stopCalls, stops + 1);
    }
    QVERIFY(!m_vpn->dropped());
    QVERIFY(action == "reconnect" || !m_vpn->holdsTraffic());
}

void TestVpnController::exitWhileDisconnectedQuitsAtOnce()
{
    awaitTask(m_vpn->init());
    const int stopsAtStart = m_core->stopCalls;
    VpnExitGuard guard(m_vpn->exitHooks());
    QVERIFY(!guard.holdQuit()); // the quit goes ahead
    QCOMPARE(m_core->stopCalls, stopsAtStart);
}

void TestVpnController::exitWhileConnectedStopsFirst()
{
    awaitTask(m_vpn->init());
    const int stopsAtStart = m_core->stopCalls;
    m_core->send("RECONNECTING"); // unknown counts as running here
    VpnExitGuard guard(m_vpn->exitHooks());
    QEvent quit(QEvent::Quit);
    QVERIFY(guard.eventFilter(QCoreApplication::instance(), &quit)); // held back
    QTRY_COMPARE(m_quits, 1);
    QCOMPARE(m_core->stopCalls, stopsAtStart + 1);
    QVERIFY(!guard.holdQuit()); // then released for good
}

void TestVpnController::exitWaitsAtMostTheLimit()
{
    awaitTask(m_vpn->init());
    m_vpn->setStopLimit(std::chrono::milliseconds(300));
    m_core->send("CONNECTED");
    m_core->stopHangs = true;
    VpnExitGuard guard(m_vpn->exitHooks());
    QTest::ignoreMessage(QtDebugMsg, "stop on exit failed: timed out");
    QVERIFY(guard.holdQuit());
    QVERIFY(guard.holdQuit()); // a second request while stopping is held too
    QTRY_COMPARE_WITH_TIMEOUT(m_quits, 1, 5000);
}

void TestVpnController::exitGuardNeedsNoController()
{
    bool up = true;
    int stops = 0, quits = 0;
    VpnExitGuard guard({[&] { return up; },
                        [&]() -> QCoro::Task<> {
                            ++stops;
                            up = false;
                            co_return;
                        },
                        [&] { ++quits; }});
    QVERIFY(guard.holdQuit()); // held for the stop, which here ends at once
    QCOMPARE(stops, 1);
    QCOMPARE(quits, 1);
    QVERIFY(!guard.holdQuit()); // released for good
    QCOMPARE(stops, 1);
}


void TestVpnController::outagesAreRecovered_data()
{
    QTest::addColumn<QString>("outage");
    QTest::addColumn<QString>("endsOn"); // the server the tunnel carries through at the end
    QTest::addColumn<bool>("signInPage"); // the network answers plain requests with one
    QTest::newRow("server silent, then back") << "silent" << "A" << false;
    QTest::newRow("server silent behind a sign-in page") << "silent" << "A" << true;
    QTest::newRow("server gone: the automatic choice moves on") << "gone" << "B" << false;
    QTest::newRow("the core died") << "death" << "A" << false;
    QTest::newRow("the network changed") << "network" << "A" << false;
    QTest::newRow("resumed from sleep") << "resume" << "A" << false;
}

void TestVpnController::outagesAreRecovered()
{
    QFETCH(QString, outage);
    QFETCH(QString, endsOn);
    QFETCH(bool, signInPage);
    ConnectionKeeper *keeper = m_vpn->keeper();
    quicken(keeper);
    m_core->comesUp = true;
    m_core->config = kServerConfig;
    MessageHost *messages = MessageHost::instance();
    messages->dismiss();

    // The server side: which servers answer through the tunnel, and what a plain request to the
    // server's own address gets.
    QSet<QString> silent;
    auto current = [this] { return m_core->starts.isEmpty() ? QString() : m_core->starts.last().name; };
    HttpAnswer plain; // nothing answers by default
    if (signInPage)
        plain = HttpAnswer{true, 302, "http://login.hotel.test/portal", 4};
    int directRequests = 0;
    keeper->setProbe([&](QUrl url, QNetworkProxy proxy,
                         std::chrono::milliseconds) -> QCoro::Task<HttpAnswer> {
        if (proxy.type() == QNetworkProxy::NoProxy) {
            // Only ever to the VPN server itself: the one address the kill switch lets out.
            ++directRequests;
            co_return url.host() == u"203.0.113.5" ? plain : HttpAnswer{};
        }
        co_return silent.contains(current()) ? HttpAnswer{} : HttpAnswer{true, 200, {}, 5};
    });
    int rechoices = 0;
    m_vpn->setServerSource([&]() -> QCoro::Task<std::optional<VpnController::ServerLink>> {
        ++rechoices;
        if (endsOn != u"B")
            co_return std::nullopt; // no other server answers
        co_return VpnController::ServerLink{"vless://y@h2:1", "B"};
    });

    // A running core's samples: the applications keep sending; the server answers unless silent.
    qint64 sent = 0, fromServer = 0, seconds = 0;
    qsizetype cores = 0;
    QTimer sampler;
    sampler.setInterval(50);
    QObject::connect(&sampler, &QTimer::timeout, this, [&] {
        if (!m_core->up)
            return;
        if (m_core->starts.size() != cores) { // a new core counts from zero
            cores = m_core->starts.size();
            sent = fromServer = seconds = 0;
        }
        sent += 100;
        if (!silent.contains(current()))
            fromServer += 100;
        m_core->sample(sent, fromServer, ++seconds);
    });
    sampler.start();

    QList<State> states;
    QList<qint64> durations;
    QList<VpnController::Health> healths;
    QObject::connect(m_vpn, &VpnController::changed, this, [&] {
        states.append(m_vpn->state());
        durations.append(m_vpn->duration());
        if (healths.isEmpty() || healths.last() != m_vpn->health())
            healths.append(m_vpn->health());
    });

    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    QTRY_COMPARE(m_vpn->state(), State::Connected);
    QTRY_VERIFY(seconds >= 5);
    QCOMPARE(m_vpn->health(), VpnController::Health::Good);
    QCOMPARE(m_core->starts.size(), 1);
    states.clear();
    durations.clear();

    if (outage == u"silent" || outage == u"gone") {
        silent.insert("QarnVPN · A");
        QTRY_COMPARE_WITH_TIMEOUT(m_vpn->health(), VpnController::Health::NoSignal, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_vpn->reconnecting(), 10000);
        QCOMPARE(m_vpn->signInNeeded(), signInPage);
        if (outage == u"silent") {
            // Back while the first restart waits for an answer.
            QTRY_VERIFY_WITH_TIMEOUT(m_core->starts.size() >= 2, 10000);
            silent.clear();
        }
    } else if (outage == u"death") {
        m_core->up = false;
        m_core->send("DISCONNECTED");
    } else if (outage == u"network") {
        Q_EMIT keeper->networkWatcher()->networkChanged();
    } else {
        Q_EMIT keeper->sleepWatcher()->resumed();
    }

    // Carrying again without anything done on the client.
    QTRY_VERIFY_WITH_TIMEOUT(m_core->starts.size() >= 2 && !m_vpn->reconnecting() &&
                                 m_vpn->health() == VpnController::Health::Good,
                             15000);
    QCOMPARE(current(), "QarnVPN · " + endsOn);
    QVERIFY(!m_vpn->signInNeeded());
    // Connected throughout, the connected time never going back.
    for (State s : states)
        QCOMPARE(s, State::Connected);
    QVERIFY(std::is_sorted(durations.cbegin(), durations.cend()));
    QVERIFY(!m_vpn->dropped());
    if (outage == u"silent" || outage == u"gone") {
        QCOMPARE(healths.mid(healths.indexOf(VpnController::Health::Unstable)),
                 QList({VpnController::Health::Unstable, VpnController::Health::NoSignal,
                        VpnController::Health::Good}));
        // One plain request for the outage, never more.
        QCOMPARE(directRequests, 1);
    } else {
        // Restarted at once, on a tunnel whose health never failed.
        QCOMPARE(m_core->starts.size(), 2);
        QCOMPARE(directRequests, 0);
    }
    if (outage == u"gone") {
        // Two restarts on the silent server failed, then the choice moved on.
        QCOMPARE(m_core->starts.size(), 4);
        QCOMPARE(m_core->starts.at(2).name, QStringLiteral("QarnVPN · A"));
        QCOMPARE(rechoices, 1);
        QCOMPARE(messages->text(),
                 Tr::instance()->t("vpn_server_switched", {{"server", QStringLiteral("B")}}));
    } else {
        QCOMPARE(rechoices, 0);
    }

    // A disconnect ends the keeping: nothing is restarted after it.
    awaitTask(m_vpn->disconnect());
    const qsizetype starts = m_core->starts.size();
    silent.insert(current());
    QTest::qWait(300);
    QCOMPARE(m_core->starts.size(), starts);
    QCOMPARE(m_vpn->state(), State::Disconnected);
    QCOMPARE(m_vpn->health(), VpnController::Health::Good);
}

void TestVpnController::deathWithARefusedConfigurationGivesUp_data()
{
    QTest::addColumn<bool>("killSwitch");
    QTest::newRow("kill switch: the block stays") << true;
    QTest::newRow("no kill switch: disconnected and told") << false;
}

void TestVpnController::deathWithARefusedConfigurationGivesUp()
{
    QFETCH(bool, killSwitch);
    awaitTask(m_vpn->setKillSwitch(killSwitch));
    quicken(m_vpn->keeper());
    m_core->comesUp = true;
    MessageHost *messages = MessageHost::instance();
    messages->dismiss();
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    QTRY_COMPARE(m_vpn->state(), State::Connected);

    m_core->startFails = true;
    m_core->up = false;
    if (killSwitch)
        Q_EMIT m_core->dropped();
    m_core->send("DISCONNECTED");
    QTRY_COMPARE(m_vpn->state(), State::Disconnected);
    QCOMPARE(m_core->starts.size(), 2); // one restart, no more
    QCOMPARE(m_vpn->dropped(), killSwitch);
    QVERIFY(!m_vpn->reconnecting());
    if (!killSwitch)
        QCOMPARE(messages->text(), Tr::instance()->t("vpn_start_failed"));
    QTest::qWait(200);
    QCOMPARE(m_core->starts.size(), 2);
}

void TestVpnController::lateEndsOfEarlierCoresAreNoDeath_data()
{
    QTest::addColumn<bool>("beforeFirstConnected");
    QTest::newRow("the end of the start-up cleanup's core") << true;
    QTest::newRow("the end of a replaced core") << false;
}

void TestVpnController::lateEndsOfEarlierCoresAreNoDeath()
{
    // Each restart would report another late end: taken for deaths, they never stop.
    QFETCH(bool, beforeFirstConnected);
    ConnectionKeeper *keeper = m_vpn->keeper();
    quicken(keeper);
    keeper->setProbe([](QUrl, QNetworkProxy, std::chrono::milliseconds) -> QCoro::Task<HttpAnswer> {
        co_return HttpAnswer{true, 204, {}, 3};
    });
    m_core->comesUp = true;
    m_core->reportsEndLate = true;
    QVERIFY(awaitTask(m_vpn->connect("vless://x@h:1", "A")).isNull());
    if (beforeFirstConnected)
        m_core->send("DISCONNECTED");
    QTRY_COMPARE(m_vpn->state(), State::Connected);
    if (!beforeFirstConnected) {
        Q_EMIT keeper->networkWatcher()->networkChanged();
        QTRY_VERIFY(m_core->starts.size() == 2 && !m_vpn->reconnecting());
    }
    QTest::qWait(300);
    QCOMPARE(m_core->starts.size(), beforeFirstConnected ? 1 : 2);
    QCOMPARE(m_vpn->state(), State::Connected);
    QVERIFY(!m_vpn->reconnecting());
}

void TestVpnController::restartsBackOff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("first restart at once") << 0 << 0;
    QTest::newRow("after one failure") << 1 << 1000;
    QTest::newRow("after two") << 2 << 2000;
    QTest::newRow("after three") << 3 << 4000;
    QTest::newRow("after five") << 5 << 16000;
    QTest::newRow("capped") << 6 << 30000;
    QTest::newRow("far on") << 40 << 30000;
}

void TestVpnController::restartsBackOff()
{
    QFETCH(int, failures);
    QFETCH(int, pauseMs);
    QCOMPARE(RecoveryPolicy().delayAfter(failures), pauseMs);
}

QTEST_GUILESS_MAIN(TestVpnController)
#include "tst_vpn_controller.moc"
