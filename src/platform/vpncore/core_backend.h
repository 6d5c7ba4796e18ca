#pragma once

#include "platform/vpncore/routing/app_routing.h"

#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// One status event of the core, already parsed.
struct CoreStatus {
    QString state;        // "CONNECTING", "CONNECTED", "DISCONNECTING", "DISCONNECTED"
    qint64 duration = 0;  // connected time, seconds
    qint64 upSpeed = 0;   // bytes per second
    qint64 downSpeed = 0; // bytes per second
    qint64 upTotal = 0;   // bytes since connected
    qint64 downTotal = 0;
    // Bytes the core received from the VPN server since connected, -1 where not counted: the
    // proof that the server answers (downTotal also holds the inbounds' own handshake replies).
    qint64 serverTotal = -1;

    bool operator==(const CoreStatus &) const = default;
};
Q_DECLARE_METATYPE(CoreStatus)

// What a start call hands to the core.
struct CoreStartRequest {
    QString config;            // Xray JSON configuration
    QStringList blockedApps;   // applications kept out of the tunnel (none on the desktop)
    QString name;              // connection name shown by the core
    QString disconnectLabel;   // label of the core's own disconnect action
    QStringList bypassSubnets; // none
    bool proxyOnly = false;
};

// A failed core operation; the reason goes to the log, never to the user as is.
class CoreError : public std::runtime_error
{
public:
    explicit CoreError(const QString &reason) : std::runtime_error(reason.toStdString()) {}
    QString reason() const { return QString::fromStdString(what()); }
};

// The found core can never carry this server (a protocol or feature only a newer core has):
// trying again cannot help, so the user is told so.
class CoreTooOld : public CoreError
{
public:
    using CoreError::CoreError;
};

// How traffic reaches the core. WholeDevice carries every application's traffic through the
// kernel's own stack into the core; SystemProxy only reaches applications that follow the
// desktop's proxy setting, and is the fallback where whole-device mode cannot be had.
enum class TunnelMode { SystemProxy, WholeDevice };

// Whether this build has whole-device mode (and with it the kill switch): Linux only, until the
// Windows tunnel exists. Elsewhere the system proxy is the only mode.
#ifdef Q_OS_LINUX
inline constexpr bool kWholeDeviceBuilt = true;
#else
inline constexpr bool kWholeDeviceBuilt = false;
#endif

struct TunnelOptions {
    TunnelMode mode = TunnelMode::WholeDevice;
    // While the user wants to be connected, drop what would leave outside the tunnel, also
    // after the core died; only a stop lifts it.
    bool killSwitch = false;
    // Whole-device mode only: what goes around the tunnel.
    AppRoutingChoice routing;

    bool operator==(const TunnelOptions &) const = default;
};

// What a running tunnel made of a new routing choice.
struct RoutingChange {
    QString refusal; // empty: taken, in force where it could be changed in place
    // Part of the choice lives in the running core's own configuration (bypassed host names in
    // whole-device mode): in force once the core is replaced, the rules staying meanwhile.
    bool needsNewCore = false;
};

// The VPN core as the controller sees it: the six operations and the status events. The real
// one drives a core process; tests put a fake in its place.
class CoreBackend : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QCoro::Task<void> initialize() = 0;
    virtual QCoro::Task<bool> requestPermission() = 0;
    virtual QString convert(const QString &link) = 0; // throws CoreError
    virtual QCoro::Task<void> start(CoreStartRequest request) = 0;
    virtual QCoro::Task<void> stop() = 0;
    // Replaces only the core while connected: the system proxy, the whole-device rules, the kill
    // switch and the root helper's session stay; the server's address is looked up again and the
    // rules' exclusion follows it. Throws CoreError like start(). Not connected: same as start().
    virtual QCoro::Task<void> replace(CoreStartRequest request)
    {
        co_await stop();
        co_await start(std::move(request));
    }
    // Where the application's own traffic goes to use the tunnel; NoProxy when there is none.
    virtual QNetworkProxy localProxy() const = 0;
    // Taken at the next start.
    virtual void setTunnelOptions(const TunnelOptions &options) { m_options = options; }
    TunnelOptions tunnelOptions() const { return m_options; }
    // What goes around the tunnel, in force at once where the running tunnel can change it in
    // place (whole-device mode), else from the next start or replace().
    virtual QCoro::Task<RoutingChange> changeRouting(AppRoutingChoice routing)
    {
        m_options.routing = routing;
        co_return RoutingChange{};
    }

Q_SIGNALS:
    void status(const CoreStatus &status);
    // Whole-device mode was asked for but could not be had (no privilege, no kernel support):
    // this session runs in system-proxy mode instead. Reason for the log, not the user.
    void wholeDeviceUnavailable(const QString &reason);
    // The core ended without a stop while the kill switch holds the machine's traffic.
    void dropped();

protected:
    TunnelOptions m_options;
};
