#include "verify_controller.h"

#include "core/i18n.h"
#include "core/launch.h"
#include "screens/auth/auth_rules.h"
#include "screens/common/screen_action.h"
#include "state/app_state.h"
#include "ui/format.h"

VerifyController::VerifyController(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &VerifyController::tick);
    connect(AppState::instance(), &AppState::changed, this, &VerifyController::changed);
}

void VerifyController::setCode(const QString &text)
{
    const QString digits = AuthRules::digitsOnly(text);
    // Always notify when the text was filtered, so the field drops what it should not show.
    if (digits == m_code && digits == text)
        return;
    m_code = digits;
    Q_EMIT changed();
}

QString VerifyController::email() const
{
    return AppState::instance()->me().value(QStringLiteral("email")).toString();
}

QCoro::Task<> VerifyController::verify()
{
    const QString code = m_code.trimmed();
    if (!AuthRules::isSixDigitCode(code)) {
        showMessage(Tr::instance()->t(QStringLiteral("code_six_digits")), true);
        co_return;
    }
    const auto bonus = co_await attempt(this, AppState::instance()->verifyEmail(code));
    if (bonus && *bonus)
        showMessage(Tr::instance()->t(QStringLiteral("referral_bonus_received")));
}

void VerifyController::verifyFromKeyboard()
{
    qarn::launch(verify());
}

QCoro::Task<> VerifyController::resend()
{
    // Awaited outside the condition: GCC 12 leaks the frame of a coroutine that returns from a
    // branch whose condition awaits a task.
    const auto sent = co_await attempt(this, AppState::instance()->resendCode());
    if (!sent)
        co_return; // a failed request starts no countdown
    showMessage(Tr::instance()->t(QStringLiteral("code_resent")));
    startWait();
}

void VerifyController::resendNow()
{
    qarn::launch(resend());
}

void VerifyController::useOtherEmail()
{
    qarn::launch(AppState::instance()->logout());
}

void VerifyController::startWait()
{
    m_secondsLeft = 60;
    Q_EMIT changed();
    m_timer.stop();
    m_timer.start();
}

void VerifyController::tick()
{
    --m_secondsLeft;
    Q_EMIT changed();
    if (m_secondsLeft <= 0)
        m_timer.stop();
}
