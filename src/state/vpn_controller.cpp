/*
 * Drives one VPN core backend for the UI. Connect, server switch, disconnect and the stops at
 * start-up and exit all go through the backend, and a ConnectionKeeper built with each backend
 * restarts or re-chooses the tunnel when it fails. Core status events set the state, speeds and
 * connected time; a one-second clock keeps the time running while a replaced core has not yet
 * reported CONNECTED. init() runs before any connect: it initializes the backend once, installs
 * the exit guard and stops a tunnel left from an earlier run. Preferences are read from storage on
 * every call, and a storage exception yields the default value.
 */
#include "vpn_controller.h"

#include "core/build_config.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "platform/vpncore/driver/process_core.h"
#include "ui/format.h"

#include <QCoreApplication>
#include <QDebug>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace
{

// Keys of the stored preferences; a storage exception on any read falls back to that getter's
// default.
const QString kAutoConnect = QStringLiteral("auto_connect");
const QString kServerChoice = QStringLiteral("server_choice");
const QString kAppRouting = QStringLiteral("app_routing");
const QString kRoutingApps = QStringLiteral("routing_apps");
const QString kBypass = QStringLiteral("bypass_destinations");
const QString kTunnelMode = QStringLiteral("tunnel_mode");
const QString kKillSwitch = QStringLiteral("kill_switch");
// Stored values of kTunnelMode: tunnelMode() treats anything but kSystemProxy, including no value
// at all, as whole device.
const QString kWholeDevice = QStringLiteral("whole_device");
const QString kSystemProxy = QStringLiteral("system_proxy");

// What the desktop's network settings call the tunnel.
QString tunnelName(const QString &server)
{
    // Used for the first start and for servers picked by rechoose(), so both show the same prefix.
    return QStringLiteral("QarnVPN · ") + server;
}

// Completion of a stop that may outlast the caller's patience.
class StopFlag : public QObject
{
    Q_OBJECT

public:
    // Set only after the stop returned or threw; error stays empty when the stop succeeded.
    bool done = false;
    QString error;

Q_SIGNALS:
    void finished();
};

// Turns every std::exception into the flag, so stopWithin() never throws; the shared_ptr keeps the
// flag alive after a waiter has timed out and left.
QCoro::Task<> runStop(CoreBackend *core, std::shared_ptr<StopFlag> flag)
{
    try {
        co_await core->stop();
    } catch (const std::exception &e) {
        flag->error = QString::fromUtf8(e.what());
    }
    // Set before the signal, so a waiter woken by finished() reads done as true.
    flag->done = true;
    Q_EMIT flag->finished();
}

QString describe(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

VpnController::VpnController(QObject *parent) : QObject(parent)
{
    // Ticks only while the core is replaced or reconnecting; each tick adds one second to
    // m_duration and refreshes the UI.
    m_gapClock.setInterval(1000);
    QObject::connect(&m_gapClock, &QTimer::timeout, this, [this] {
        ++m_duration;
        Q_EMIT changed();
    });
}

VpnController::~VpnController() = default;

VpnController *VpnController::instance()
{
    // Created on the first call, without a parent, and never deleted.
    static VpnController *self = new VpnController;
    return self;
}

VpnController *VpnController::create(QQmlEngine *, QJSEngine *)
{
    VpnController *self = instance();
    // QML must not delete the process-wide controller it is handed.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void VpnController::setBackend(CoreBackend *backend)
{
    if (m_keeper) {
        // Nothing of the old core's session may restart it or speak for the new one.
        m_keeper->end();
        m_keeper->disconnect(this);
        m_gapClock.stop();
    }
    if (m_core) {
        m_core->disconnect(this);
        // Deferred deletion: the old core is not destroyed inside this call.
        m_core->deleteLater();
    }
    // The new backend must not be null; it is dereferenced at once and owned through Qt parenting.
    m_core = backend;
    m_core->setParent(this);
    m_dropped = false; // a drop is held by the core that reported it
    QObject::connect(m_core, &CoreBackend::status, this, &VpnController::onStatus);
    QObject::connect(m_core, &CoreBackend::dropped, this, &VpnController::onDropped);
    QObject::connect(m_core, &CoreBackend::wholeDeviceUnavailable, this,
                     &VpnController::onWholeDeviceUnavailable);
    // The old keeper was already ended and disconnected above; only its deletion is deferred.
    if (m_keeper)
        m_keeper->deleteLater();
    m_keeper = new ConnectionKeeper(m_core, this);
    m_keeper->setProbeUrl(QUrl(BuildConfig::probeUrl()));
    // The keeper asks this after failed restarts; see rechoose() for when it answers with another
    // server.
    m_keeper->setRechooser([this](CoreStartRequest current) { return rechoose(current); });
    QObject::connect(m_keeper, &ConnectionKeeper::healthChanged, this, &VpnController::changed);
    QObject::connect(m_keeper, &ConnectionKeeper::signInNeededChanged, this,
                     &VpnController::changed);
    QObject::connect(m_keeper, &ConnectionKeeper::reconnectingChanged, this, [this](bool on) {
        // Time only runs on during a reconnect of a tunnel that had come up; a reconnect while
        // Connecting adds no time.
        if (on && m_state == VpnState::Connected)
            m_gapClock.start();
        Q_EMIT changed();
    });
    QObject::connect(m_keeper, &ConnectionKeeper::gaveUp, this, &VpnController::onGaveUp);
    QObject::connect(m_keeper, &ConnectionKeeper::serverChanged, this,
                     &VpnController::onServerChanged);
}

ConnectionKeeper *VpnController::keeper()
{
    // Creates the default core, and with it the keeper, if none exists yet, so the returned keeper
    // is never null.
    backend();
    return m_keeper;
}

VpnController::Health VpnController::health() const
{
    // Outside a connected session the UI always sees Good, whatever the keeper last measured.
    if (!m_keeper || m_state != VpnState::Connected)
        return Health::Good;
    switch (m_keeper->health()) {
    case ::Health::Unstable:
        return Health::Unstable;
    case ::Health::NoSignal:
        return Health::NoSignal;
    case ::Health::Good:
        break;
    }
    return Health::Good;
}

CoreBackend *VpnController::backend()
{
    // Lazily creates the default process core on first use.
    if (!m_core)
        setBackend(new ProcessCore);
    return m_core;
}

Storage *VpnController::storage() const
{
    return m_storage ? m_storage : Storage::instance();
}

QCoro::Task<> VpnController::init()
{
    // m_ready is set only after a successful initialize(), so after a failure the next call tries
    // again.
    if (m_ready)
        co_return;
    if (m_initializing) {
        // A connect right after start must not probe the core and clean up a second time: the
        // second cleanup could stop the tunnel the first call's caller has just started.
        co_await qCoro(this, &VpnController::initEnded);
        co_return;
    }
    m_initializing = true;
    try {
        co_await backend()->initialize();
        m_ready = true;
        // Only one exit guard per controller, even if init() succeeds again after a backend swap.
        if (!m_exitListener)
            m_exitListener = new VpnExitGuard(exitHooks(), this);
        // Runs after m_ready is set; stopWithin() does not throw, so a cleanup failure is only
        // logged.
        co_await removeLeftoverProtection();
    } catch (const std::exception &e) {
        qDebug().noquote() << "VPN init failed: " + describe(e);
    }
    // Reset and emitted on success and on failure alike, so every caller waiting on initEnded
    // resumes.
    m_initializing = false;
    Q_EMIT initEnded();
}

QCoro::Task<> VpnController::removeLeftoverProtection()
{
    // Skipped once a session has begun, so the cleanup never stops a tunnel this run started.
    if (m_state != VpnState::Disconnected)
        co_return;
    // A timeout gives finished == false; either failure is only logged and init() still succeeds.
    const StopOutcome outcome = co_await stopWithin(m_stopLimit);
    if (!outcome.finished)
        qDebug().noquote() << "cleanup stop failed: timed out";
    else if (!outcome.error.isEmpty())
        qDebug().noquote() << "cleanup stop failed: " + outcome.error;
}

QCoro::Task<QString> VpnController::connect(QString link, QString name)
{
    co_await init();
    // init() swallows its errors, so m_ready is the only sign that it failed.
    if (!m_ready)
        co_return Tr::instance()->t(QStringLiteral("vpn_init_failed"));
    // Translation key for the general failure; replaced only for a core that is too old.
    QString failure = QStringLiteral("vpn_start_failed");
    try {
        const bool allowed = co_await backend()->requestPermission();
        if (!allowed)
            co_return Tr::instance()->t(QStringLiteral("vpn_permission_denied"));
        // convert() may throw on a link it cannot use; every exception here ends below with state
        // Disconnected and a translated message.
        const QString config = backend()->convert(link);
        m_keeper->end(); // a connect while one is wanted starts afresh
        m_state = VpnState::Connecting;
        m_dropped = false; // the start lifts the block of the dropped tunnel
        m_dropHeld = false;
        m_durationBase = 0;
        m_newCore = false;
        Q_EMIT changed();
        const CoreStartRequest request = startRequest(config, name);
        backend()->setTunnelOptions(tunnelOptions());
        // start() does not set Connected: only a CONNECTED status in onStatus() does.
        co_await backend()->start(request);
        // The keeper watches only after start() returned; if start threw, the keeper stays ended.
        m_keeper->begin(request);
        // A null string is the success result.
        co_return QString();
    } catch (const CoreTooOld &e) {
        // A retry cannot help: the user learns that this server needs a newer core.
        qWarning().noquote() << "VPN start failed: " + describe(e);
        failure = QStringLiteral("vpn_core_too_old");
    } catch (const std::exception &e) {
        // The reason stays in the log; the user gets the general sentence.
        qWarning().noquote() << "VPN start failed: " + describe(e);
    }
    m_state = VpnState::Disconnected;
    Q_EMIT changed();
    co_return Tr::instance()->t(failure);
}

CoreStartRequest VpnController::startRequest(const QString &config, const QString &name) const
{
    CoreStartRequest request;
    request.config = config;
    // Always empty on the desktop; see blockedApps().
    request.blockedApps = blockedApps();
    request.name = tunnelName(name);
    request.disconnectLabel = Tr::instance()->t(QStringLiteral("disconnect"));
    return request;
}

QCoro::Task<QString> VpnController::switchServer(QString link, QString name)
{
    // With no kept connected session, a switch is simply a fresh connect.
    if (m_state != VpnState::Connected || !m_keeper || !m_keeper->wanted())
        co_return co_await connect(std::move(link), std::move(name));
    QString failure = QStringLiteral("vpn_start_failed");
    try {
        // convert() throws before follow() runs, so a refused link leaves the running tunnel
        // untouched; state is not changed on failure here, unlike connect().
        co_await m_keeper->follow(startRequest(backend()->convert(link), name));
        co_return QString();
    } catch (const CoreTooOld &e) {
        qWarning().noquote() << "VPN server switch refused: " + describe(e);
        failure = QStringLiteral("vpn_core_too_old");
    } catch (const std::exception &e) {
        qWarning().noquote() << "VPN server switch failed: " + describe(e);
    }
    co_return Tr::instance()->t(failure);
}

QCoro::Task<> VpnController::disconnect()
{
    // Makes sure the keeper exists before it is ended.
    backend();
    // Ending the keeper first keeps the stop from being taken as a failure to recover from.
    m_keeper->end();
    m_gapClock.stop();
    m_dropHeld = false;
    try {
        co_await backend()->stop();
        // The block is lifted only after a successful stop; a failed stop leaves dropped set. The
        // state itself comes from the core's next status.
        liftBlock();
    } catch (const std::exception &e) {
        qDebug().noquote() << "stop failed: " + describe(e);
    }
}

QCoro::Task<> VpnController::onExitRequested()
{
    // May run before any backend exists, hence the null check.
    if (m_keeper)
        m_keeper->end();
    m_gapClock.stop();
    // Nothing runs and no block holds traffic: quit can proceed without a stop.
    if (!holdsTraffic())
        co_return;
    const StopOutcome outcome = co_await stopWithin(m_stopLimit);
    // The block is lifted only when the stop both finished in time and raised no error.
    if (outcome.finished && outcome.error.isEmpty())
        liftBlock();
    if (!outcome.finished)
        qDebug().noquote() << "stop on exit failed: timed out";
    else if (!outcome.error.isEmpty())
        qDebug().noquote() << "stop on exit failed: " + outcome.error;
}

VpnExitGuard::Hooks VpnController::exitHooks()
{
    // Hooks in order: whether a stop must come first, the bounded stop, then the real quit (m_quit
    // or QCoreApplication::quit).
    return {[this] { return holdsTraffic(); }, [this] { return onExitRequested(); },
            [this] {
                if (m_quit)
                    m_quit();
                else
                    QCoreApplication::quit();
            }};
}

QCoro::Task<VpnController::StopOutcome> VpnController::stopWithin(std::chrono::milliseconds limit)
{
    auto flag = std::make_shared<StopFlag>();
    // Not awaited: the stop runs on its own, and the flag is checked first because it may already
    // be done before any wait.
    runStop(backend(), flag);
    if (!flag->done)
        co_await qCoro(flag.get(), &StopFlag::finished, limit);
    co_return StopOutcome{flag->done, flag->error};
}

void VpnController::onStatus(const CoreStatus &event)
{
    // Texts not recognised become Unknown and count as not connected below.
    const VpnState state = stateFromText(event.state);
    // Example: connected, recovery wanted, the core reports DISCONNECTED while being replaced;
    // speeds drop to zero, the gap clock runs and the state stays Connected.
    if (m_keeper && m_keeper->wanted() && m_state == VpnState::Connected &&
        state != VpnState::Connected) {
        // The core is being replaced or has died and recovery takes over: still connected as
        // far as the user is concerned, and the time keeps running.
        m_newCore = true;
        m_upSpeed = m_downSpeed = 0;
        if (!m_gapClock.isActive())
            m_gapClock.start();
        Q_EMIT changed();
        return;
    }
    // The first start ended before the tunnel ever came up: nothing to keep.
    if (state == VpnState::Disconnected && m_keeper && m_keeper->wanted() && !m_keeper->reconnecting())
        m_keeper->end();
    if (state == VpnState::Connected && m_newCore) {
        // Whether the backend's clock went on through the replacement or began again, the
        // shown time goes on from where it was.
        m_newCore = false;
        // Example: 100 s shown, the new core reports 5 s, so the base is 95 and the shown time
        // stays 100; if the core's clock went on (100 s), the base is 0. qMax keeps the base from
        // going negative.
        m_durationBase = qMax<qint64>(0, m_duration - event.duration);
    }
    if (state == VpnState::Connected)
        m_gapClock.stop();
    else
        m_durationBase = 0;
    m_state = state;
    m_upSpeed = event.upSpeed;
    m_downSpeed = event.downSpeed;
    m_duration = m_durationBase + event.duration;
    Q_EMIT changed();
}

void VpnController::onDropped()
{
    // While recovery runs the block stays as it should; it is the user's only once recovery
    // gives up.
    if (m_keeper && m_keeper->wanted()) {
        // Kept aside; onGaveUp() turns it into m_dropped if recovery fails.
        m_dropHeld = true;
        return;
    }
    m_dropped = true;
    Q_EMIT changed();
}

void VpnController::onGaveUp(const QString &reason)
{
    qWarning().noquote() << "the tunnel cannot be restarted:" << reason;
    // Resets the whole session as if disconnected; a drop held during recovery becomes the visible
    // block.
    m_keeper->end();
    m_gapClock.stop();
    m_state = VpnState::Disconnected;
    m_upSpeed = m_downSpeed = 0;
    m_duration = m_durationBase = 0;
    m_newCore = false;
    m_dropped = m_dropHeld;
    m_dropHeld = false;
    // The failure message is shown only when no kill-switch block is left.
    if (!m_dropped)
        showMessage(Tr::instance()->t(QStringLiteral("vpn_start_failed")), true);
    Q_EMIT changed();
}

void VpnController::onServerChanged(const QString &name)
{
    // The server name fills the "server" placeholder of the translated sentence.
    showMessage(Tr::instance()->t(QStringLiteral("vpn_server_switched"),
                                  {{QStringLiteral("server"), name}}));
}

QCoro::Task<std::optional<ConnectionKeeper::Choice>> VpnController::rechoose(CoreStartRequest current)
{
    // Another server is offered only with the automatic choice (stored value 0) and a source set;
    // nullopt keeps the current server.
    if (!m_serverSource || serverChoice() != 0)
        co_return std::nullopt;
    const std::optional<ServerLink> next = co_await m_serverSource();
    if (!next)
        co_return std::nullopt;
    try {
        // Only config and name are replaced; every other field of the current request is kept.
        current.config = backend()->convert(next->link);
    } catch (const std::exception &e) {
        qWarning().noquote() << "the next server's link is refused: " + describe(e);
        co_return std::nullopt;
    }
    current.name = tunnelName(next->name);
    co_return ConnectionKeeper::Choice{current, next->name};
}

void VpnController::liftBlock()
{
    // Emits only when a block was actually lifted.
    if (!m_dropped)
        return;
    m_dropped = false;
    Q_EMIT changed();
}

void VpnController::onWholeDeviceUnavailable(const QString &reason)
{
    qInfo().noquote() << "whole-device mode unavailable, using the system proxy:" << reason;
    // Another session holds the machine's rules: told every time, it is not this device's lack.
    if (TunnelHelper::refusedAsBusy(reason)) {
        showMessage(Tr::instance()->t(QStringLiteral("whole_device_busy")));
        return;
    }
    // Other reasons are told once, until setTunnelMode() asks for whole device again.
    if (m_fallbackTold)
        return;
    m_fallbackTold = true;
    showMessage(Tr::instance()->t(QStringLiteral("whole_device_unavailable")));
}

VpnController::VpnState VpnController::stateFromText(const QString &text)
{
    // Example: " connected\n" becomes "CONNECTED" and maps to Connected.
    const QString word = text.trimmed().toUpper();
    if (word == u"CONNECTED")
        return VpnState::Connected;
    if (word == u"CONNECTING")
        return VpnState::Connecting;
    if (word == u"DISCONNECTED")
        return VpnState::Disconnected;
    if (word == u"DISCONNECTING")
        return VpnState::Disconnecting;
    return VpnState::Unknown;
}

bool VpnController::autoConnect() const
{
    try {
        return storage()->getBool(kAutoConnect);
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<> VpnController::setAutoConnect(bool value)
{
    co_await storage()->setBool(kAutoConnect, value);
    Q_EMIT changed();
}

qint64 VpnController::serverChoice() const
{
    try {
        // No stored value means 0, the automatic choice in rechoose().
        return storage()->getInt(kServerChoice).value_or(0);
    } catch (const std::exception &) {
        return 0;
    }
}

QCoro::Task<> VpnController::setServerChoice(qint64 value)
{
    co_await storage()->setInt(kServerChoice, value);
    Q_EMIT changed();
}

void VpnController::setWholeDeviceAvailable(bool available)
{
    // Emits only on an actual change.
    if (available == m_wholeDeviceAvailable)
        return;
    m_wholeDeviceAvailable = available;
    Q_EMIT changed();
}

TunnelMode VpnController::tunnelMode() const
{
    // Unavailability overrides whatever is stored.
    if (!m_wholeDeviceAvailable)
        return TunnelMode::SystemProxy;
    std::optional<QString> name;
    try {
        name = storage()->getString(kTunnelMode);
    } catch (const std::exception &) {
    }
    // A missing or unreadable value (nullopt) never equals kSystemProxy, so it gives WholeDevice.
    return name == kSystemProxy ? TunnelMode::SystemProxy : TunnelMode::WholeDevice;
}

QCoro::Task<> VpnController::setTunnelMode(TunnelMode mode)
{
    const bool whole = mode == TunnelMode::WholeDevice;
    co_await storage()->setString(kTunnelMode, whole ? kWholeDevice : kSystemProxy);
    // Asked for again, a fallback is worth telling again.
    if (whole)
        m_fallbackTold = false;
    Q_EMIT changed();
}

bool VpnController::killSwitch() const
{
    // Forced off where whole-device mode is unavailable, whatever is stored.
    if (!m_wholeDeviceAvailable)
        return false;
    try {
        return storage()->getBool(kKillSwitch);
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<> VpnController::setKillSwitch(bool on)
{
    co_await storage()->setBool(kKillSwitch, on);
    Q_EMIT changed();
}

TunnelOptions VpnController::tunnelOptions() const
{
    // A snapshot from storage, read when connect() hands it to the backend.
    return TunnelOptions{tunnelMode(), killSwitch(), routingChoice()};
}

QStringList VpnController::bypassDestinations() const
{
    try {
        return storage()->getList(kBypass);
    } catch (const std::exception &) {
        return {};
    }
}

AppRoutingChoice VpnController::routingChoice() const
{
    // Only where whole-device mode exists: the system proxy reaches no application by itself.
    if (!m_wholeDeviceAvailable)
        return {};
    AppRoutingChoice choice;
    // Any stored name other than "only" or "except" gives All.
    choice.mode = routing() == AppRouting::Only     ? AppRoutingMode::Only
                  : routing() == AppRouting::Except ? AppRoutingMode::Except
                                                    : AppRoutingMode::All;
    // An entry this version cannot use (an older or hand-edited store) is left out, not fatal.
    for (const QString &app : selectedApps()) {
        if (::AppRouting::appError(app).isEmpty())
            choice.apps.append(app);
    }
    for (const QString &entry : bypassDestinations()) {
        if (::AppRouting::bypassError(entry).isEmpty())
            choice.bypass.append(entry);
    }
    return choice;
}

QCoro::Task<QString> VpnController::setRoutingChoice(AppRouting mode, QStringList apps,
                                                     QStringList bypass)
{
    // Taken before the writes, so the comparison below sees only an effective change; both sides
    // are filtered, so invalid entries never count as a change.
    const AppRoutingChoice before = routingChoice();
    const QString name = mode == AppRouting::Only     ? QStringLiteral("only")
                         : mode == AppRouting::Except ? QStringLiteral("except")
                                                      : QStringLiteral("all");
    co_await storage()->setString(kAppRouting, name);
    co_await storage()->setList(kRoutingApps, apps);
    // Stored even when the running tunnel refuses the change, so the next connect takes it.
    co_await storage()->setList(kBypass, bypass);
    Q_EMIT changed();
    const AppRoutingChoice after = routingChoice();
    // Any state but Disconnected, Connecting included, passes the choice to the running backend.
    if (m_state == VpnState::Disconnected || after == before)
        co_return QString();
    // In force at once where the running tunnel can change it in place. Host names live in the
    // core's own configuration: a new core takes them, as in recovery, behind the rules that
    // stay (kill switch, helper session, system proxy), so nothing goes around the tunnel.
    const RoutingChange change = co_await backend()->changeRouting(after);
    // A restart only when the backend accepted and asked for a new core; the refusal (empty on
    // success) goes back to the caller.
    if (change.refusal.isEmpty() && change.needsNewCore && m_keeper)
        m_keeper->restartNow(QStringLiteral("the bypassed host names changed"));
    co_return change.refusal;
}

VpnController::AppRouting VpnController::routing() const
{
    QString name;
    try {
        // A missing or unreadable value gives the empty name, hence All.
        name = storage()->getString(kAppRouting).value_or(QString());
    } catch (const std::exception &) {
    }
    if (name == u"only")
        return AppRouting::Only;
    if (name == u"except")
        return AppRouting::Except;
    return AppRouting::All;
}

QStringList VpnController::selectedApps() const
{
    try {
        return storage()->getList(kRoutingApps);
    } catch (const std::exception &) {
        return {};
    }
}

QStringList VpnController::blockedApps() const
{
    // No application is blocked on the desktop: its choice is around the tunnel or through it.
    return {};
}

QNetworkProxy VpnController::localProxy()
{
    // Creates the default backend if none exists yet.
    return backend()->localProxy();
}

#include "vpn_controller.moc"
