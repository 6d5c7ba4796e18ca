#include "app_state.h"

#include "core/i18n.h"

#include "core/api.h"
#include "core/build_config.h"
#include "core/launch.h"
#include "core/storage.h"
#include "services/error_reporter.h"
#include "services/native.h"

#include <QJsonArray>
#include <QMetaEnum>

using namespace Qt::StringLiterals;

namespace
{

QString infoPath()
{
    return u"/app/info?platform=%1&version_code=%2"_s.arg(BuildConfig::platform())
        .arg(BuildConfig::versionCode());
}

bool isTrue(const QJsonValue &value)
{
    return value.isBool() && value.toBool();
}

// An announcement id as text, the way it is stored among the dismissed ones ("7" for 7).
QString idText(const QJsonValue &id)
{
    if (id.isString())
        return id.toString();
    if (id.isDouble()) {
        const double d = id.toDouble();
        const qint64 i = id.toInteger();
        return double(i) == d ? QString::number(i) : QString::number(d, 'g', 17);
    }
    if (id.isBool())
        return id.toBool() ? u"true"_s : u"false"_s;
    return u"null"_s;
}

// Request bodies are built by joining fields, in the order the service expects them.
JsonFields field(const QString &name, const QJsonValue &value)
{
    return JsonFields() << std::make_pair(name, value);
}

const QString kSeen = u"seen_announcements"_s;

} // namespace

void AppState::retry()
{
    qarn::launch(AppState::instance()->start());
}

AppState::AppState(Api *api, Storage *storage, QObject *parent)
    : QObject(parent), m_api(api), m_storage(storage)
{
}

AppState *AppState::instance()
{
    static AppState *self = new AppState(nullptr, nullptr);
    return self;
}

AppState *AppState::create(QQmlEngine *, QJSEngine *)
{
    AppState *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

Api *AppState::api() const
{
    return m_api ? m_api : Api::instance();
}
Storage *AppState::storage() const
{
    return m_storage ? m_storage : Storage::instance();
}

QString AppState::stageName(Stage stage)
{
    QString name = QString::fromLatin1(QMetaEnum::fromType<Stage>().valueToKey(int(stage)));
    name[0] = name[0].toLower();
    return u"Stage."_s + name;
}

void AppState::setStage(Stage stage)
{
    m_stage = stage;
    Q_EMIT changed();
}

QCoro::Task<> AppState::start()
{
    api()->setSessionEndedHook([this](const QString &code) { onSessionEnded(code); });
    setStage(Stage::Loading);

    QJsonValue answer;
    bool unreachable = false;
    try {
        answer = co_await api()->get(infoPath(), false);
    } catch (const ApiException &) {
        unreachable = true;
    } catch (...) {
        // Not an answer of the service either (a malformed base address, a reply without an
        // HTTP status): as unreachable, and reported through the caller.
        setStage(Stage::Offline);
        throw;
    }
    if (unreachable) {
        setStage(Stage::Offline);
        co_return;
    }
    if (!answer.isObject()) {
        // Something answered in the service's place (a captive portal's page, say): the service
        // itself is out of reach. The error still goes to the reporter through the caller.
        setStage(Stage::Offline);
        throw qarn::Error(u"The /app/info answer is not a JSON object"_s);
    }
    m_info = answer.toObject();

    Stage next = Stage::Auth;
    const QJsonValue update = m_info->value(u"update"_s);
    if (isTrue(m_info->value(u"maintenance_mode"_s))) {
        next = Stage::Maintenance;
    } else if (update.isObject() && isTrue(update.toObject().value(u"required"_s))) {
        next = Stage::ForceUpdate;
    } else {
        std::optional<QString> refresh;
        try {
            refresh = co_await storage()->refreshToken();
        } catch (...) {
            // No usable session without a secure store; sign-in will say why.
            setStage(Stage::Auth);
            throw;
        }
        if (refresh) {
            qint64 status = 0;
            try {
                co_await loadMe();
                co_return; // loadMe has set the stage and notified
            } catch (const ApiException &e) {
                status = e.status;
            } catch (...) {
                // A /me answer that is not an account: as unreachable as above; tokens stay.
                setStage(Stage::Offline);
                throw;
            }
            next = status == 0 ? Stage::Offline : Stage::Auth;
        }
    }
    setStage(next);
}

QCoro::Task<> AppState::loadMe()
{
    const QJsonValue answer = co_await api()->get(u"/me"_s);
    if (!answer.isObject())
        throw qarn::Error(u"The /me answer is not a JSON object"_s);
    m_me = answer.toObject();
    setStage(isTrue(m_me->value(u"verification_required"_s)) ? Stage::Verify : Stage::Home);
}

QCoro::Task<> AppState::refreshMe()
{
    try {
        const QJsonValue answer = co_await api()->get(u"/me"_s);
        if (!answer.isObject())
            throw qarn::Error(u"The /me answer is not a JSON object"_s);
        m_me = answer.toObject();
        Q_EMIT changed();
    } catch (const ApiException &) {
        // The previous account stays; an ended session was handled by the API client's hook.
    }
    co_await refreshInfo();
}

QCoro::Task<> AppState::refreshInfo()
{
    try {
        const QJsonValue answer = co_await api()->get(infoPath(), false);
        if (!answer.isObject())
            throw qarn::Error(u"The /app/info answer is not a JSON object"_s);
        m_info = answer.toObject();
        Q_EMIT changed();
    } catch (const ApiException &) {
    }
}

QCoro::Task<JsonFields> AppState::deviceInfo()
{
    const QString id = co_await storage()->deviceId();
    co_return field(u"device_id"_s, id) + field(u"device_name"_s, Native::deviceName()) +
        field(u"platform"_s, BuildConfig::platform()) +
        field(u"app_version_code"_s, BuildConfig::versionCode());
}

QCoro::Task<> AppState::saveTokens(QJsonValue answer)
{
    const QJsonValue access = answer[u"access_token"_s];
    const QJsonValue refresh = answer[u"refresh_token"_s];
    if (!access.isString() || !refresh.isString())
        throw qarn::Error(u"The sign-in answer carries no tokens"_s);
    co_await storage()->saveTokens(access.toString(), refresh.toString());
}

QCoro::Task<> AppState::signIn(QString path, JsonFields body, QString email, QString password,
                               bool remember)
{
    body += co_await deviceInfo();
    const QJsonValue answer = co_await api()->post(path, body, false);
    co_await saveTokens(answer);
    co_await storage()->saveLogin(email, password, remember);
    m_sessionNotice.clear();
    co_await loadMe();
}

QCoro::Task<> AppState::login(QString email, QString password, bool remember)
{
    const QString trimmed = email.trimmed();
    co_await signIn(u"/auth/login"_s, field(u"email"_s, trimmed) + field(u"password"_s, password),
                    trimmed, password, remember);
}

QCoro::Task<> AppState::registerAccount(QString email, QString password, QString captchaToken,
                                        QString referralCode, bool remember)
{
    const QString trimmed = email.trimmed();
    JsonFields body = field(u"email"_s, trimmed) + field(u"password"_s, password) +
                      field(u"captcha_token"_s, captchaToken);
    const QString referral = referralCode.trimmed().toUpper();
    if (!referral.isEmpty())
        body += field(u"referral_code"_s, referral);
    co_await signIn(u"/auth/register"_s, body, trimmed, password, remember);
}

QCoro::Task<> AppState::logout()
{
    try {
        co_await api()->post(u"/auth/logout"_s);
    } catch (const ApiException &) {
        // Signing out always completes here, even without network.
    }
    co_await storage()->clearTokens();
    m_me.reset();
    m_stage = Stage::Auth;
    closePages();
    Q_EMIT changed();
}

void AppState::onSessionEnded(const QString &code)
{
    m_me.reset();
    m_sessionNotice = code;
    m_stage = Stage::Auth;
    closePages();
    Q_EMIT changed();
}

void AppState::closePages()
{
    Q_EMIT closePagesRequested();
}

QCoro::Task<bool> AppState::verifyEmail(QString code)
{
    const QJsonValue answer = co_await api()->post(u"/auth/verify-email"_s, field(u"code"_s, code));
    co_await loadMe();
    co_return answer.isObject() && isTrue(answer[u"referral_bonus"_s]);
}

QCoro::Task<QJsonValue> AppState::resendCode()
{
    co_return co_await api()->post(u"/auth/resend-code"_s);
}

QCoro::Task<QJsonValue> AppState::forgotPassword(QString email)
{
    co_return co_await api()->post(u"/auth/forgot-password"_s, field(u"email"_s, email.trimmed()),
                                   false);
}

QCoro::Task<> AppState::resetPassword(QString email, QString code, QString newPassword)
{
    const QString trimmed = email.trimmed();
    co_await api()->post(u"/auth/reset-password"_s,
                         field(u"email"_s, trimmed) + field(u"code"_s, code) +
                             field(u"new_password"_s, newPassword),
                         false);
    co_await storage()->saveLogin(trimmed, newPassword, storage()->rememberMe());
}

QCoro::Task<> AppState::removeDevice(qint64 id)
{
    co_await api()->del(u"/me/devices/"_s + QString::number(id));
    co_await refreshMe();
}

QCoro::Task<QVariantList> AppState::supportThread()
{
    const QJsonValue answer = co_await api()->get(u"/me/support"_s);
    if (m_me) {
        m_me->insert(u"support_unread"_s, 0);
        Q_EMIT changed();
    }
    const QJsonValue messages = answer[u"messages"_s];
    if (!messages.isArray())
        throw qarn::Error(u"The support answer carries no message list"_s);
    QVariantList result;
    for (const QJsonValue &message : messages.toArray()) {
        if (!message.isObject())
            throw qarn::Error(u"A support message is not a JSON object"_s);
        result.append(message.toObject().toVariantMap());
    }
    co_return result;
}

QCoro::Task<QJsonValue> AppState::sendSupport(QString text)
{
    co_return co_await api()->post(u"/me/support"_s, field(u"text"_s, text));
}

QVariantList AppState::announcements() const
{
    QVariantList result;
    if (!m_info)
        return result;
    QStringList seenList;
    try {
        seenList = storage()->getList(kSeen);
    } catch (...) {
        // A property read from QML must not throw; the broken preference is reported instead.
        ErrorReporter::instance()->reportException(std::current_exception());
    }
    const QSet<QString> seen(seenList.cbegin(), seenList.cend());
    for (const QJsonValue &entry : m_info->value(u"announcements"_s).toArray()) {
        if (!entry.isObject())
            continue;
        const QJsonObject announcement = entry.toObject();
        if (!seen.contains(idText(announcement.value(u"id"_s))))
            result.append(announcement.toVariantMap());
    }
    return result;
}

QVariantMap AppState::optionalUpdate() const
{
    if (!m_info)
        return {};
    const QJsonValue update = m_info->value(u"update"_s);
    if (update.isObject() && isTrue(update.toObject().value(u"available"_s)))
        return update.toObject().toVariantMap();
    return {};
}

QCoro::Task<> AppState::dismissAnnouncement(qint64 id)
{
    QStringList seen = storage()->getList(kSeen);
    seen.append(QString::number(id));
    while (seen.size() > 200)
        seen.removeFirst();
    co_await storage()->setList(kSeen, seen);
    Q_EMIT changed();
}

QCoro::Task<> AppState::setLanguage(QString code)
{
    Tr::instance()->setLanguage(code);
    co_await storage()->setString(u"lang"_s, code);
    Q_EMIT changed();
}
