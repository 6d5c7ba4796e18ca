#pragma once

#include "core/error.h"

#include <QCoroTask>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>

#include <chrono>
#include <functional>

#include <QList>

#include <optional>
#include <utility>

class QNetworkAccessManager;
class Storage;

// Every failure of a request to the service. `status` is the HTTP status, 0 when no answer
// arrived; `code` is a short machine-readable code (the service's `detail`, or one the client
// makes itself: not_logged_in, timeout, network, session_ended, invalid_input, http_<status>,
// server_error). Its text form is "ApiException(<status>, <code>)".
class ApiException : public qarn::Error
{
public:
    ApiException(qint64 status, const QString &code,
                 std::source_location where = std::source_location::current());

    qint64 status;
    QString code;
};

// A JSON object whose fields are written in the order given (QJsonObject sorts its keys).
using JsonFields = QList<std::pair<QString, QJsonValue>>;

// The one door to the service's HTTP API: builds requests, applies the 25-second limit on the
// answer's head, maps failures to ApiException and renews the session transparently (concurrent
// 401s share one POST /auth/refresh). Answers complete with the decoded JSON body, or an undefined
// QJsonValue when the body is empty or not JSON.
class Api : public QObject
{
    Q_OBJECT

public:
    using SessionEndedHook = std::function<void(const QString &code)>;

    // The process-wide client; separate instances serve tests.
    static Api *instance();
    explicit Api(QObject *parent = nullptr);

    // Collaborators, replaceable for tests.
    void setBaseUrl(const QString &base); // default BuildConfig::apiBase()
    QString baseUrl() const { return m_base; }
    void setNetworkAccessManager(QNetworkAccessManager *nam);
    void setStorage(Storage *storage);                      // default Storage::instance()
    void setHeadTimeout(std::chrono::milliseconds timeout); // default 25 s
    // Called after the stored tokens were deleted because the session ended.
    void setSessionEndedHook(SessionEndedHook hook) { m_onSessionEnded = std::move(hook); }

    QCoro::Task<QJsonValue> get(QString path, bool auth = true);
    // A body that is undefined (the default) sends no body and no Content-Type.
    QCoro::Task<QJsonValue> post(QString path, QJsonValue body = QJsonValue(QJsonValue::Undefined),
                                 bool auth = true);
    QCoro::Task<QJsonValue> post(QString path, JsonFields body, bool auth = true);
    QCoro::Task<QJsonValue> del(QString path); // DELETE, always with authorisation

    static bool isSessionEndingCode(const QString &code);
    static QString detail(const QJsonValue &body, qint64 status);
    static QJsonValue decode(const QByteArray &body);
    static QByteArray encode(const QJsonValue &value);
    static QByteArray encode(const JsonFields &fields);

private:

    struct Answer {
        int status = 0;
        QByteArray body;
    };
    class Renewal;

    using Payload = std::optional<QByteArray>; // none: no body at all
    QCoro::Task<QJsonValue> send(QByteArray method, QString path, Payload body, bool auth,
                                 bool retried);
    QCoro::Task<Answer> exchange(QByteArray method, QString path, Payload body, QString token);
    QCoro::Task<bool> refresh();
    QCoro::Task<bool> doRefresh();
    QCoro::Task<> endSession(QString code);

    QString m_base;
    QNetworkAccessManager *m_nam = nullptr;
    Storage *m_storage = nullptr;
    std::chrono::milliseconds m_headTimeout{25000};
    SessionEndedHook m_onSessionEnded;
    QSharedPointer<Renewal> m_pendingRefresh;
};
