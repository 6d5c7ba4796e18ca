#include "account_controller.h"

#include "bidi_text.h"

#include "core/i18n.h"
#include "state/app_state.h"
#include "ui/format.h"

namespace
{

// Missing and null values both count as absent.
bool present(const QVariant &v)
{
    return v.isValid() && !v.isNull();
}

QString text(const QVariant &v, const QString &fallback)
{
    return present(v) ? v.toString() : fallback;
}

} // namespace

AccountController::AccountController(QObject *parent) : QObject(parent)
{
    connect(AppState::instance(), &AppState::changed, this, &AccountController::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &AccountController::changed);
}

QVariantMap AccountController::me() const
{
    return AppState::instance()->me();
}

QString AccountController::deviceLimit(const QVariantMap &me)
{
    return text(me.value(QStringLiteral("max_devices")), QStringLiteral("-"));
}

QString AccountController::email() const
{
    return text(me().value(QStringLiteral("email")), QString());
}

QString AccountController::planName() const
{
    const QVariantMap plan = me().value(QStringLiteral("plan")).toMap();
    return text(plan.value(QStringLiteral("name")), QStringLiteral("-"));
}

QString AccountController::planLine() const
{
    const QVariantMap m = me();
    const QVariant gb = m.value(QStringLiteral("daily_quota_gb"));
    return bidi::rtlParagraph(
        Tr::instance()->t(QStringLiteral("plan_line"),
                          {{QStringLiteral("gb"), fmtNum(present(gb) ? gb.toDouble() : 0.0)},
                           {QStringLiteral("n"), deviceLimit(m)}}));
}

QString AccountController::untilLine() const
{
    const QVariant end =
        me().value(QStringLiteral("plan")).toMap().value(QStringLiteral("expires_at"));
    if (!present(end))
        return {};
    return Tr::instance()->t(QStringLiteral("until"),
                             {{QStringLiteral("d"), bidi::keepLtr(fmtDate(end))}});
}

QString AccountController::inviteSubtitle() const
{
    const QVariantMap referral = me().value(QStringLiteral("referral")).toMap();
    return Tr::instance()->t(QStringLiteral("invite_count"),
                             {{QStringLiteral("n"), text(referral.value(QStringLiteral("count")),
                                                         QStringLiteral("0"))}});
}

int AccountController::supportUnread() const
{
    return me().value(QStringLiteral("support_unread")).toInt();
}

QString AccountController::devicesSubtitle() const
{
    const QVariantMap m = me();
    const int used = int(m.value(QStringLiteral("devices")).toList().size());
    return Tr::instance()->t(
        QStringLiteral("devices_count"),
        {{QStringLiteral("n"), QString::number(used)}, {QStringLiteral("max"), deviceLimit(m)}});
}
