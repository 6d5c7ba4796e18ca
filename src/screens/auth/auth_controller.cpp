#include "auth_controller.h"

#include "core/build_config.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "core/storage.h"
#include "screens/auth/auth_rules.h"
#include "screens/common/screen_action.h"
#include "services/error_reporter.h"
#include "services/native.h"
#include "state/app_state.h"

#include <QCoroSignal>
#include <QPointer>

AuthController::AuthController(QObject *parent) : QObject(parent)
{
    // A preference of the wrong type is reported and leaves the form at its defaults instead of
    // failing the screen.
    try {
        Storage *storage = Storage::instance();
        m_remember = storage->rememberMe();
        m_email = storage->savedEmail().value_or(QString());
    } catch (...) {
        ErrorReporter::instance()->reportException(std::current_exception());
    }
    connect(AppState::instance(), &AppState::changed, this, &AuthController::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &AuthController::changed);
}

template <typename T> void AuthController::set(T &field, const T &value)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT changed();
}

void AuthController::setRegistering(bool on)
{
    set(m_registering, on);
}

void AuthController::setPasswordShown(bool on)
{
    set(m_passwordShown, on);
}

void AuthController::setInviteFieldShown(bool on)
{
    if (on)
        set(m_inviteFieldShown, true);
}

void AuthController::setRemember(bool on)
{
    set(m_remember, on);
}

void AuthController::setEmail(const QString &text)
{
    set(m_email, text);
}

void AuthController::setEmailConfirm(const QString &text)
{
    set(m_emailConfirm, text);
}

void AuthController::setPassword(const QString &text)
{
    set(m_password, text);
}

void AuthController::setInviteCode(const QString &text)
{
    set(m_inviteCode, text);
}

bool AuthController::noticeShown() const
{
    return !m_registering && !AppState::instance()->sessionNotice().isEmpty();
}

QString AuthController::noticeText() const
{
    const QString code = AppState::instance()->sessionNotice();
    return code.isEmpty() ? QString() : Tr::instance()->error(code);
}

bool AuthController::validate()
{
    m_emailError = AuthRules::checkEmail(m_email);
    m_confirmError =
        m_registering ? AuthRules::checkEmailConfirm(m_emailConfirm, m_email) : QString();
    m_passwordError = AuthRules::checkPassword(m_password);
    Q_EMIT changed();
    return m_emailError.isEmpty() && m_confirmError.isEmpty() && m_passwordError.isEmpty();
}

QCoro::Task<> AuthController::submit()
{
    if (!validate())
        co_return;
    Q_EMIT focusReleased();
    AppState *state = AppState::instance();
    if (!m_registering) {
        co_await attempt(this, state->login(m_email, m_password, m_remember));
        co_return;
    }
    QPointer<AuthController> self(this);
    m_captchaAnswer.reset();
    Q_EMIT captchaRequested();
    // A page that cannot be opened answers at once, before there is anything to wait on.
    if (!m_captchaAnswer)
        co_await qCoro(this, &AuthController::captchaAnswered);
    if (!self || !m_captchaAnswer)
        co_return;
    const auto [hasToken, token] = *std::exchange(m_captchaAnswer, std::nullopt);
    if (!hasToken)
        co_return; // back from the check without a token: no request, no message
    co_await attempt(this,
                     state->registerAccount(m_email, m_password, token, m_inviteCode, m_remember));
}

void AuthController::submitFromKeyboard()
{
    qarn::launch(submit());
}

void AuthController::captchaClosed(bool hasToken, const QString &token)
{
    m_captchaAnswer.emplace(hasToken, token);
    Q_EMIT captchaAnswered(hasToken, token);
}

void AuthController::openTerms()
{
    Native::openUrl(BuildConfig::website() + QStringLiteral("#terms"));
}

void AuthController::openPrivacy()
{
    Native::openUrl(BuildConfig::website() + QStringLiteral("#privacy"));
}

void AuthController::start()
{
    if (m_started)
        return;
    m_started = true;
    qarn::launch(fillSavedPassword());
}

QCoro::Task<> AuthController::fillSavedPassword()
{
    if (!m_remember)
        co_return; // the secure store is not even read
    QPointer<AuthController> self(this);
    const std::optional<QString> saved = co_await Storage::instance()->savedPassword();
    if (saved && self && m_password.isEmpty())
        setPassword(*saved);
}
