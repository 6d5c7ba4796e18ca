/*
 * Reads the referral code and invite count from the account data once, at construction. It offers
 * them to the page, copies the code to the clipboard and shares the translated invitation text.
 */
#include "invite_controller.h"

#include "core/i18n.h"
#include "services/native.h"
#include "state/app_state.h"
#include "ui/format.h"

#include <QClipboard>
#include <QGuiApplication>

InviteController::InviteController(QObject *parent) : QObject(parent)
{
    const QVariantMap referral =
        AppState::instance()->me().value(QStringLiteral("referral")).toMap();
    const QVariant code = referral.value(QStringLiteral("code"));
    const QVariant count = referral.value(QStringLiteral("count"));
    // A missing or null code leaves an empty string, and a missing count shows as "0".
    m_code = code.isNull() ? QString() : code.toString();
    m_count = count.isNull() ? QStringLiteral("0") : count.toString();
}

QString InviteController::inviteMessage() const
{
    return Tr::instance()->t(QStringLiteral("invite_message"), {{QStringLiteral("code"), m_code}});
}

void InviteController::copy()
{
    QGuiApplication::clipboard()->setText(m_code);
    showMessage(Tr::instance()->t(QStringLiteral("copied")));
}

void InviteController::share()
{
    if (Native::share(inviteMessage()))
        showMessage(Tr::instance()->t(QStringLiteral("copied")));
}
