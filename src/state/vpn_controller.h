#pragma once

#include "connection_keeper.h"
#include "platform/vpncore/core_backend.h"
#include "vpn_exit_guard.h"

#include <QNetworkProxy>
#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class Storage;

// The one owner of the VPN core: turns a share link into a running tunnel and stops it, keeps
// the state, speeds and connected time the core reports, and holds the connection preferences.
// Makes sure no tunnel outlives the application (cleanup at start, stop before exit).
class VpnController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(VpnState state READ state NOTIFY changed)
    Q_PROPERTY(qint64 upSpeed READ upSpeed NOTIFY changed)
    Q_PROPERTY(qint64 downSpeed READ downSpeed NOTIFY changed)
    Q_PROPERTY(qint64 duration READ duration NOTIFY changed)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY changed)
    Q_PROPERTY(qint64 serverChoice READ serverChoice NOTIFY changed)
    Q_PROPERTY(bool wholeDevice READ wholeDevice NOTIFY changed)
    Q_PROPERTY(bool wholeDeviceAvailable READ wholeDeviceAvailable NOTIFY changed)
    Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
    Q_PROPERTY(bool dropped READ dropped NOTIFY changed)
    // While connected: whether the tunnel carries (good, unstable, no signal).
    Q_PROPERTY(Health health READ health NOTIFY changed)
    // The client restarts the tunnel by itself; the state stays Connected meanwhile.
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY changed)
    // No signal, and the network answers with a sign-in page: only a disconnect lets it through.
    Q_PROPERTY(bool signInNeeded READ signInNeeded NOTIFY changed)

public:
    enum class VpnState { Disconnected, Connecting, Connected, Disconnecting, Unknown };
    Q_ENUM(VpnState)
    using State = VpnState;
    enum class AppRouting { All, Only, Except };
    Q_ENUM(AppRouting)
    enum class Health { Good, Unstable, NoSignal };
    Q_ENUM(Health)
    // Another server for recovery to move to (link and name), asked after failed restarts;
    // nullopt to stay.
    struct ServerLink {
        QString link;
        QString name;
    };
    using ServerSource = std::function<QCoro::Task<std::optional<ServerLink>>()>;

    static constexpr std::chrono::seconds kStopLimit{15};

    static VpnController *instance();
    static VpnController *create(QQmlEngine *, QJSEngine *);
    // A separate controller (tests); the process-wide one is instance().
    explicit VpnController(QObject *parent = nullptr);
    ~VpnController() override;

    // The core to drive (default: the core process driver). The controller takes ownership.
    void setBackend(CoreBackend *backend);
    CoreBackend *backend();
    // The store of preferences (default: Storage::instance()).
    void setStorage(Storage *storage) { m_storage = storage; }
    // Time allowed to the stops at start-up and at exit.
    void setStopLimit(std::chrono::milliseconds limit) { m_stopLimit = limit; }
    // What ends the application once the exit hook has run (default: QCoreApplication::quit).
    void setQuitFunction(std::function<void()> quit) { m_quit = std::move(quit); }

    // Finds the core and cleans up after a crash, once. A call while one runs waits for it.
    QCoro::Task<> init();
    // A translated message on failure, a null string on success. Never sets Connected itself.
    QCoro::Task<QString> connect(QString link, QString name);
    // Moves a connected tunnel to another server by replacing only the core: the system proxy,
    // the whole-device rules, the kill switch and the helper's session stay, no second password.
    // Not connected: connect(). A translated message on failure; a server this core cannot
    // carry leaves the tunnel where it was.
    QCoro::Task<QString> switchServer(QString link, QString name);
    QCoro::Task<> disconnect();
    // Asked when the application is about to exit: stops a tunnel first (bounded).
    QCoro::Task<> onExitRequested();
    // What the exit hook needs of this controller.
    VpnExitGuard::Hooks exitHooks();

    bool ready() const { return m_ready; }
    VpnState state() const { return m_state; }
    qint64 upSpeed() const { return m_upSpeed; }
    qint64 downSpeed() const { return m_downSpeed; }
    qint64 duration() const { return m_duration; }

    bool autoConnect() const;
    QCoro::Task<> setAutoConnect(bool value);
    qint64 serverChoice() const;
    QCoro::Task<> setServerChoice(qint64 value);
    // Whether whole-device mode and the kill switch exist here (default: this build's platform).
    bool wholeDeviceAvailable() const { return m_wholeDeviceAvailable; }
    void setWholeDeviceAvailable(bool available);
    // How traffic reaches the core: whole device unless the user chose the system proxy or the
    // platform has no such mode. Taken at the next connect; the core falls back to the system
    // proxy where it must (said once).
    TunnelMode tunnelMode() const;
    bool wholeDevice() const { return tunnelMode() == TunnelMode::WholeDevice; }
    QCoro::Task<> setTunnelMode(TunnelMode mode);
    // Block what would leave outside the tunnel if it drops (off unless chosen; never where
    // whole-device mode is not available).
    bool killSwitch() const;
    QCoro::Task<> setKillSwitch(bool on);
    TunnelOptions tunnelOptions() const;
    // The tunnel dropped while the kill switch holds the traffic; a connect or a stop ends it.
    bool dropped() const { return m_dropped; }
    // A tunnel runs or the kill switch holds the traffic: exit and sign-out must stop first.
    bool holdsTraffic() const { return m_state != VpnState::Disconnected || m_dropped; }
    Health health() const;
    bool reconnecting() const { return m_keeper && m_keeper->reconnecting(); }
    bool signInNeeded() const { return m_keeper && m_keeper->signInNeeded(); }
    // What keeps the tunnel carrying (made with the backend).
    ConnectionKeeper *keeper();
    // Where recovery finds another server with the automatic choice (the home tab sets it).
    void setServerSource(ServerSource source) { m_serverSource = std::move(source); }
    // Which applications and destinations go around the tunnel (whole-device mode only).
    AppRouting routing() const;
    QStringList selectedApps() const;
    QStringList bypassDestinations() const;
    AppRoutingChoice routingChoice() const; // what the next connect takes
    // Stores the choice; while connected it takes effect in place where it can (applications,
    // ranges), host names once the core is replaced (at once, behind the rules). Empty, or why
    // the running tunnel refused it.
    QCoro::Task<QString> setRoutingChoice(AppRouting mode, QStringList apps, QStringList bypass);

    // Where the application's own HTTP traffic goes to use the tunnel (NoProxy when there is
    // none), e.g. for the speed test.
    QNetworkProxy localProxy();

    // "connected" in any case, with blanks around, is Connected; an unknown text is Unknown.
    static VpnState stateFromText(const QString &text);

Q_SIGNALS:
    void changed();
    // An init() run ended, successfully or not.
    void initEnded();

private:
    struct StopOutcome {
        bool finished = false;
        QString error;
    };

    void onStatus(const CoreStatus &event);
    void onDropped();
    void onGaveUp(const QString &reason);
    void onServerChanged(const QString &name);
    QCoro::Task<std::optional<ConnectionKeeper::Choice>> rechoose(CoreStartRequest current);
    void liftBlock();
    void onWholeDeviceUnavailable(const QString &reason);
    QCoro::Task<> removeLeftoverProtection();
    QStringList blockedApps() const; // none on the desktop
    CoreStartRequest startRequest(const QString &config, const QString &name) const;
    QCoro::Task<StopOutcome> stopWithin(std::chrono::milliseconds limit);
    Storage *storage() const;

    CoreBackend *m_core = nullptr;
    Storage *m_storage = nullptr;
    bool m_ready = false;
    bool m_wholeDeviceAvailable = kWholeDeviceBuilt;
    bool m_initializing = false;
    VpnState m_state = VpnState::Disconnected;
    qint64 m_upSpeed = 0;
    qint64 m_downSpeed = 0;
    qint64 m_duration = 0;
    bool m_dropped = false;
    bool m_dropHeld = false;  // the core died under the kill switch while recovery runs
    bool m_newCore = false;   // a replaced core has not said CONNECTED yet
    qint64 m_durationBase = 0; // connected time of the session's earlier cores
    QTimer m_gapClock;        // the connected time keeps running while the core is replaced
    ConnectionKeeper *m_keeper = nullptr;
    ServerSource m_serverSource;
    bool m_fallbackTold = false; // the user has heard that whole-device mode fell back
    VpnExitGuard *m_exitListener = nullptr;
    std::chrono::milliseconds m_stopLimit = kStopLimit;
    std::function<void()> m_quit;
};
