/*
 * Runs the two-step password reset. send checks the address locally, asks AppState to mail a code
 * and then locks the address; reset checks the code and the new password before asking AppState to
 * set it and emitting done. attempt shows server failures and gives nothing once the controller is
 * gone, so neither step goes on after that.
 */
#include "forgot_controller.h"

#include "core/i18n.h"
#include "core/launch.h"
#include "screens/auth/auth_rules.h"
#include "screens/common/screen_action.h"
#include "state/app_state.h"
#include "ui/format.h"

ForgotController::ForgotController(QObject *parent) : QObject(parent) {}

void ForgotController::setEmail(const QString &text)
{
    // Once the code is sent, the address stays fixed, so reset uses the address the code went to.
    if (m_codeSent || m_email == text)
        return;
    m_email = text;
    Q_EMIT changed();
}

void ForgotController::setCode(const QString &text)
{
    const QString digits = AuthRules::digitsOnly(text);
    // Also notifies when the text was filtered: "12a" gives "12" and fires changed even if m_code
    // already is "12", so the field drops the "a".
    if (digits == m_code && digits == text)
        return;
    m_code = digits;
    Q_EMIT changed();
}

void ForgotController::setNewPassword(const QString &text)
{
    if (m_newPassword == text)
        return;
    m_newPassword = text;
    Q_EMIT changed();
}

QCoro::Task<> ForgotController::send()
{
    const QString check = AuthRules::checkResetEmail(m_email);
    if (!check.isEmpty()) {
        showMessage(Tr::instance()->t(check), true);
        co_return;
    }
    const auto sent = co_await attempt(this, AppState::instance()->forgotPassword(m_email));
    if (!sent)
        co_return;
    m_codeSent = true;
    Q_EMIT changed();
    showMessage(Tr::instance()->t(QStringLiteral("reset_code_sent")));
}

void ForgotController::sendAgain()
{
    // Re-checks the address and sends a code again to the same, locked address.
    qarn::launch(send());
}

QCoro::Task<> ForgotController::reset()
{
    const QString code = m_code.trimmed();
    if (!AuthRules::isSixDigitCode(code)) {
        showMessage(Tr::instance()->t(QStringLiteral("code_six_digits")), true);
        co_return;
    }
    const QString check = AuthRules::checkPassword(m_newPassword);
    if (!check.isEmpty()) {
        showMessage(Tr::instance()->t(check), true);
        co_return;
    }
    const auto reset =
        co_await attempt(this, AppState::instance()->resetPassword(m_email, code, m_newPassword));
    if (!reset)
        co_return;
    showMessage(Tr::instance()->t(QStringLiteral("password_changed")));
    Q_EMIT done();
}
