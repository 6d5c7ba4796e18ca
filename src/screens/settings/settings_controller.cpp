#include "settings_controller.h"

#include "core/build_config.h"
#include "core/launch.h"
#include "services/native.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"

SettingsController::SettingsController(QObject *parent) : QObject(parent)
{
    connect(VpnController::instance(), &VpnController::changed, this, &SettingsController::changed);
    connect(AppState::instance(), &AppState::changed, this, &SettingsController::changed);
}

bool SettingsController::autoConnect() const
{
    return VpnController::instance()->autoConnect();
}

void SettingsController::setAutoConnect(bool on)
{
    qarn::launch(VpnController::instance()->setAutoConnect(on));
}

QString SettingsController::versionLine()
{
    return QStringLiteral("QarnVPN %1 (%2)")
        .arg(BuildConfig::versionName())
        .arg(BuildConfig::versionCode());
}

QString SettingsController::linkUrl(Link link)
{
    const QString site = BuildConfig::website();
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
    if (!m_confirmingLogout)
        return;
    m_confirmingLogout = false;
    Q_EMIT confirmationChanged();
    if (confirmed)
        qarn::launch(logout());
}

QCoro::Task<> SettingsController::logout()
{
    // The tunnel goes down before the service is told about the sign-out.
    co_await VpnController::instance()->disconnect();
    co_await AppState::instance()->logout();
}
