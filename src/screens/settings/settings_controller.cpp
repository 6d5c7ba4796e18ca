/*
 * Exposes VpnController's auto-connect, tunnel mode and kill switch as page properties, re-read on
 * every VpnController, AppState or language change. It also opens the website links and runs the
 * two-step sign-out. Setters only launch the VpnController coroutine; the properties change when
 * VpnController emits changed.
 */
#include "settings_controller.h"

#include "core/build_config.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "services/native.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "ui/format.h"

SettingsController::SettingsController(QObject *parent) : QObject(parent)
{
    connect(VpnController::instance(), &VpnController::changed, this, &SettingsController::changed);
    connect(AppState::instance(), &AppState::changed, this, &SettingsController::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &SettingsController::changed);
}

bool SettingsController::autoConnect() const
{
    return VpnController::instance()->autoConnect();
}

void SettingsController::setAutoConnect(bool on)
{
    qarn::launch(VpnController::instance()->setAutoConnect(on));
}

bool SettingsController::modeChoice() const
{
    return VpnController::instance()->wholeDeviceAvailable();
}

bool SettingsController::wholeDevice() const
{
    return VpnController::instance()->wholeDevice();
}

void SettingsController::setWholeDevice(bool on)
{
    // An unchanged value is ignored, so a no-op shows no applies-at-next-connect message.
    if (on == wholeDevice())
        return;
    // The message is decided before the change is launched, from the tunnel state at that moment.
    sayWhenItApplies();
    qarn::launch(VpnController::instance()->setTunnelMode(on ? TunnelMode::WholeDevice
                                                              : TunnelMode::SystemProxy));
}

QString SettingsController::modeHint() const
{
    return Tr::instance()->t(wholeDevice() ? QStringLiteral("mode_whole_device_sub")
                                           : QStringLiteral("mode_system_proxy_sub"));
}

bool SettingsController::killSwitch() const
{
    return VpnController::instance()->killSwitch();
}

void SettingsController::setKillSwitch(bool on)
{
    if (on == killSwitch())
        return;
    sayWhenItApplies();
    qarn::launch(VpnController::instance()->setKillSwitch(on));
}

void SettingsController::sayWhenItApplies() const
{
    // Any state but Disconnected, including one still connecting, counts as a running tunnel.
    if (VpnController::instance()->state() != VpnController::VpnState::Disconnected)
        showMessage(Tr::instance()->t(QStringLiteral("applies_next_connect")));
}

QString SettingsController::versionLine()
{
    // The version name comes first, then the build code in parentheses after the app name.
    return QStringLiteral("QarnVPN %1 (%2)")
        .arg(BuildConfig::versionName())
        .arg(BuildConfig::versionCode());
}

QString SettingsController::linkUrl(Link link)
{
    const QString site = BuildConfig::website();
    // Privacy and Terms are anchors on the website address; Website is the address alone.
    switch (link) {
    case Link::Privacy:
        return site + QStringLiteral("#privacy");
    case Link::Terms:
        return site + QStringLiteral("#terms");
    case Link::Website:
        break;
    }
    return site;
}

void SettingsController::open(Link link)
{
    Native::openUrl(linkUrl(link)); // the result is of no use here
}

void SettingsController::askLogout()
{
    m_confirmingLogout = true;
    Q_EMIT confirmationChanged();
}

void SettingsController::answerLogout(bool confirmed)
{
    // An answer with no question pending is ignored, so a repeated answer cannot sign out twice.
    if (!m_confirmingLogout)
        return;
    m_confirmingLogout = false;
    Q_EMIT confirmationChanged();
    // Declining only closes the confirmation.
    if (confirmed)
        qarn::launch(logout());
}

QCoro::Task<> SettingsController::logout()
{
    // The tunnel goes down before the service is told about the sign-out.
    co_await VpnController::instance()->disconnect();
    co_await AppState::instance()->logout();
}
