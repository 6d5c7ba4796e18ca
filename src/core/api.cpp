#include "api.h"

#include "build_config.h"
#include "storage.h"

#include <QBuffer>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

using namespace Qt::StringLiterals;

ApiException::ApiException(qint64 status, const QString &code, std::source_location where)
    : qarn::Error(u"ApiException(%1, %2)"_s.arg(status).arg(code), where), status(status),
      code(code)
{
}

// One token renewal in flight, shared by every request that meets a repairable 401 meanwhile.
class Api::Renewal : public QObject
{
    Q_OBJECT

public:
    bool done = false;
    bool result = false;
    std::exception_ptr error;

Q_SIGNALS:
    void finished();
};

QByteArray Api::encode(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A bare value: encode it inside a list and take the list apart again.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

QByteArray Api::encode(const JsonFields &fields)
{
    QByteArray out = "{";
    for (const auto &[name, value] : fields) {
        if (out.size() > 1)
            out += ',';
        out += encode(QJsonValue(name)) + ':' + encode(value);
    }
    return out + '}';
}

namespace
{

// Failures with no usable answer that mean "the service could not be reached": socket errors,
// proxy errors, TLS handshake failures and broken HTTP exchanges.
bool isNetworkFailure(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return (code >= 1 && code <= 199) || error == QNetworkReply::ProtocolFailure;
}

QByteArray refreshBody(const QString &token)
{
    return Api::encode(JsonFields() << std::make_pair(u"refresh_token"_s, QJsonValue(token)));
}

} // namespace

Api::Api(QObject *parent) : QObject(parent), m_base(BuildConfig::apiBase()) {}

Api *Api::instance()
{
    static Api *self = new Api;
    return self;
}

void Api::setBaseUrl(const QString &base)
{
    m_base = base;
    while (m_base.endsWith(u'/'))
        m_base.chop(1);
}

void Api::setNetworkAccessManager(QNetworkAccessManager *nam)
{
    m_nam = nam;
}
void Api::setStorage(Storage *storage)
{
    m_storage = storage;
}
void Api::setHeadTimeout(std::chrono::milliseconds timeout)
{
    m_headTimeout = timeout;
}

QCoro::Task<QJsonValue> Api::get(QString path, bool auth)
{
    return send("GET", std::move(path), std::nullopt, auth, false);
}

QCoro::Task<QJsonValue> Api::post(QString path, QJsonValue body, bool auth)
{
    return send("POST", std::move(path), body.isUndefined() ? Payload() : Payload(encode(body)),
                auth, false);
}

QCoro::Task<QJsonValue> Api::post(QString path, JsonFields body, bool auth)
{
    return send("POST", std::move(path), Payload(encode(body)), auth, false);
}

QCoro::Task<QJsonValue> Api::del(QString path)
{
    return send("DELETE", std::move(path), std::nullopt, true, false);
}

bool Api::isSessionEndingCode(const QString &code)
{
    static const QStringList codes = {
        u"invalid_token"_s,     u"token_reused"_s,     u"device_removed"_s,
        u"account_suspended"_s, u"account_inactive"_s,
    };
    return codes.contains(code);
}

QString Api::detail(const QJsonValue &body, qint64 status)
{
    if (body.isObject()) {
        // An empty detail says nothing: the status decides, as without one.
        const QJsonValue detail = body.toObject().value(u"detail"_s);
        if (detail.isString() && !detail.toString().isEmpty())
            return detail.toString();
    }
    if (status == 422)
        return u"invalid_input"_s;
    if (status < 500)
        return u"http_"_s + QString::number(status);
    return u"server_error"_s;
}

QJsonValue Api::decode(const QByteArray &body)
{
    if (body.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    // QJsonDocument only takes objects and lists at the top; wrapping accepts any JSON value.
    // The parser rejects bytes that are not UTF-8 inside strings, and anything but ASCII
    // outside them is not JSON anyway.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().at(0);
}

QCoro::Task<Api::Answer> Api::exchange(QByteArray method, QString path, Payload body, QString token)
{
    const QUrl url(m_base + path, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty())
        throw qarn::Error(u"Malformed service address: %1"_s.arg(m_base + path));

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    if (body)
        request.setRawHeader("Content-Type", "application/json");
    if (!token.isNull())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());

    if (!m_nam)
        m_nam = new QNetworkAccessManager(this);
    // A custom verb keeps Qt from adding a form content type to a POST without a body; the
    // buffer still gives the request its Content-Length.
    QNetworkReply *reply = nullptr;
    if (method == "GET") {
        reply = m_nam->get(request);
    } else {
        auto *buffer = new QBuffer;
        buffer->setData(body.value_or(QByteArray()));
        reply = m_nam->sendCustomRequest(request, method, buffer);
        buffer->setParent(reply);
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(
        reply, [](QNetworkReply *r) { r->deleteLater(); });

    // The limit covers sending and the answer's head, not the body.
    // The timer belongs to the reply: abort() finishes the reply at once, which resumes and may
    // end this coroutine while the timer is still delivering its signal.
    bool timedOut = false;
    auto *headTimer = new QTimer(reply);
    headTimer->setSingleShot(true);
    QObject::connect(headTimer, &QTimer::timeout, reply, [&timedOut, reply] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, headTimer, &QTimer::stop);
    headTimer->start(m_headTimeout);

    co_await reply;
    headTimer->stop();

    if (timedOut)
        throw ApiException(0, u"timeout"_s);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isNetworkFailure(reply->error()))
        throw ApiException(0, u"network"_s);
    if (!status.isValid())
        throw qarn::Error(u"Request to %1 failed: %2"_s.arg(url.toDisplayString(QUrl::RemoveQuery),
                                                            reply->errorString()));
    co_return Answer{status.toInt(), reply->readAll()};
}

QCoro::Task<QJsonValue> Api::send(QByteArray method, QString path, Payload body, bool auth,
                                  bool retried)
{
    Storage *storage = m_storage ? m_storage : Storage::instance();
    QString token;
    if (auth) {
        const std::optional<QString> stored = co_await storage->accessToken();
        if (!stored)
            throw ApiException(401, u"not_logged_in"_s);
        token = *stored;
    }

    const Answer answer = co_await exchange(method, path, body, token);
    const QJsonValue decoded = decode(answer.body);
    if (answer.status >= 200 && answer.status <= 299)
        co_return decoded;

    const QString code = detail(decoded, answer.status);
    if (answer.status == 401 && auth && !retried && !isSessionEndingCode(code)) {
        // A renewal that finished while this request was out already replaced its token: a
        // second one would spend the new renewal token for nothing.
        const std::optional<QString> current = co_await storage->accessToken();
        if (current && *current != token)
            co_return co_await send(method, path, body, auth, true);
        // A failed renewal without an answer raises here and becomes this request's failure.
        const bool renewed = co_await refresh();
        if (renewed)
            co_return co_await send(method, path, body, auth, true);
        throw ApiException(401, u"session_ended"_s);
    }
    if (auth && isSessionEndingCode(code))
        co_await endSession(code);
    throw ApiException(answer.status, code);
}

QCoro::Task<> Api::endSession(QString code)
{
    co_await (m_storage ? m_storage : Storage::instance())->clearTokens();
    if (m_onSessionEnded)
        m_onSessionEnded(code);
}

QCoro::Task<bool> Api::refresh()
{
    QSharedPointer<Renewal> renewal = m_pendingRefresh;
    if (!renewal) {
        renewal = QSharedPointer<Renewal>::create();
        m_pendingRefresh = renewal;
        // Runs on its own; every waiter below (including this one) picks up its outcome.
        [](Api *api, QSharedPointer<Renewal> r) -> QCoro::Task<> {
            try {
                r->result = co_await api->doRefresh();
            } catch (...) {
                r->error = std::current_exception();
            }
            r->done = true;
            if (api->m_pendingRefresh == r)
                api->m_pendingRefresh.reset();
            Q_EMIT r->finished();
        }(this, renewal);
    }
    if (!renewal->done)
        co_await qCoro(renewal.get(), &Renewal::finished);
    if (renewal->error)
        std::rethrow_exception(renewal->error);
    co_return renewal->result;
}

QCoro::Task<bool> Api::doRefresh()
{
    Storage *storage = m_storage ? m_storage : Storage::instance();
    const std::optional<QString> token = co_await storage->refreshToken();
    if (!token)
        co_return false;

    const Payload body = refreshBody(*token);
    const QString path = u"/auth/refresh"_s;
    const QByteArray method = "POST";
    QJsonValue answer;
    bool refused = false;
    QString refusal;
    try {
        answer = co_await send(method, path, body, false, false);
    } catch (const ApiException &e) {
        if (e.status == 0)
            throw;
        refused = true;
        refusal = e.code;
    }
    if (refused) {
        co_await storage->clearTokens();
        if (m_onSessionEnded)
            m_onSessionEnded(refusal);
        co_return false;
    }

    const QJsonValue access = answer[u"access_token"_s];
    const QJsonValue refresh = answer[u"refresh_token"_s];
    if (!access.isString() || !refresh.isString())
        throw qarn::Error(u"The renewal answer carries no tokens"_s);
    co_await storage->saveTokens(access.toString(), refresh.toString());
    co_return true;
}

#include "api.moc"
