#pragma once

#include "core/api.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QQmlEngine>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class Storage;

// The central observable state: which family of screens fills the window, the last answers of
// the service and every session and account operation the screens need. Every change ends with
// `changed()`. Operations are coroutines; failures (ApiException and others) reach the caller
// unless noted. From the interface start them with qarn::launch (core/launch.h).
class AppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Stage stage READ stage NOTIFY changed)
    Q_PROPERTY(QVariantMap info READ info NOTIFY changed)               // empty: none yet
    Q_PROPERTY(QVariantMap me READ me NOTIFY changed)                   // empty: signed out
    Q_PROPERTY(QString sessionNotice READ sessionNotice NOTIFY changed) // empty: none
    Q_PROPERTY(QVariantList announcements READ announcements NOTIFY changed)
    Q_PROPERTY(QVariantMap optionalUpdate READ optionalUpdate NOTIFY changed) // empty: none

public:
    enum class Stage { Loading, Offline, Maintenance, ForceUpdate, Auth, Verify, Home };
    Q_ENUM(Stage)

    // The process-wide state. Separate instances serve tests: null collaborators mean
    // Api::instance() and Storage::instance(). (No default constructor, so that QML always
    // takes the instance from create().)
    static AppState *instance();
    AppState(Api *api, Storage *storage, QObject *parent = nullptr);
    static AppState *create(QQmlEngine *, QJSEngine *);

    // Collaborators, replaceable for tests (defaults: Api::instance(), Storage::instance()).
    void setApi(Api *api) { m_api = api; }
    void setStorage(Storage *storage) { m_storage = storage; }

    Stage stage() const { return m_stage; }
    static QString stageName(Stage stage); // "Stage.loading" …
    QVariantMap info() const { return m_info ? m_info->toVariantMap() : QVariantMap(); }
    QVariantMap me() const { return m_me ? m_me->toVariantMap() : QVariantMap(); }
    std::optional<QJsonObject> infoObject() const { return m_info; }
    std::optional<QJsonObject> meObject() const { return m_me; }
    QString sessionNotice() const { return m_sessionNotice; }
    // The announcements of `info` not dismissed yet, in their order.
    QVariantList announcements() const;
    // `info.update` when an optional update is available.
    QVariantMap optionalUpdate() const;

    // The start-up check: /app/info, then /me when a session is stored. Never raises an
    // ApiException.
    QCoro::Task<> start();
    // The status screens' "Try again": launches start() without waiting. (QML cannot call a
    // coroutine, and an extension object's method is not found from compiled QML in Qt 6.4.)
    Q_INVOKABLE void retry();
    QCoro::Task<> loadMe();
    QCoro::Task<> refreshMe(); // swallows ApiException
    QCoro::Task<> login(QString email, QString password, bool remember);
    QCoro::Task<> registerAccount(QString email, QString password, QString captchaToken,
                                  QString referralCode, bool remember);
    QCoro::Task<> logout();                      // swallows ApiException
    QCoro::Task<bool> verifyEmail(QString code); // true: a referral bonus was granted
    QCoro::Task<QJsonValue> resendCode();
    QCoro::Task<QJsonValue> forgotPassword(QString email);
    QCoro::Task<> resetPassword(QString email, QString code, QString newPassword);
    QCoro::Task<> removeDevice(qint64 id);
    QCoro::Task<QVariantList> supportThread();
    QCoro::Task<QJsonValue> sendSupport(QString text);
    QCoro::Task<> dismissAnnouncement(qint64 id);
    QCoro::Task<> setLanguage(QString code);

Q_SIGNALS:
    void changed();
    // Every page, dialog and sheet above the stage screen must close (the root view does it).
    void closePagesRequested();

private:
    Api *api() const;
    Storage *storage() const;
    void setStage(Stage stage);
    QCoro::Task<Stage> decideStage();
    QCoro::Task<> refreshInfo();
    QCoro::Task<JsonFields> deviceInfo();
    QCoro::Task<> saveTokens(QJsonValue answer);
    QCoro::Task<> signIn(QString path, JsonFields body, QString email, QString password,
                         bool remember);
    void onSessionEnded(const QString &code);
    void closePages();

    Stage m_stage = Stage::Loading;
    std::optional<QJsonObject> m_info;
    std::optional<QJsonObject> m_me;
    QString m_sessionNotice;
    Api *m_api = nullptr;
    Storage *m_storage = nullptr;
};
