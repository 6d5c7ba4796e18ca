/*
 * Exercises the API client against a scripted peer on loopback and an in-memory secure store. The
 * tests cover the headers and bodies it sends, how success bodies are decoded, how error statuses
 * turn into codes, and how a 401 leads to one shared token renewal, a retry, or the end of the
 * session. init builds a fresh ClientFixture before each test and points the raw members at its
 * parts, and cleanup destroys it, so those pointers are valid only in between. The session-ended
 * hook appends each code it receives to endedCodes, which tests compare to see whether the session
 * was ended. Coroutine tasks run to completion through testing::wait, or through testing::failure
 * when an ApiException is expected.
 */
#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "support/client_fixture.h"
#include "support/closed_port.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/short_head_limit.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

using namespace std::chrono_literals;

// The API client against a scripted peer on loopback, with an in-memory secure store.
class TestApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<ClientFixture> fx;
    // These four pointers do not own anything. They point into fx and dangle once cleanup has
    // reset it.
    HttpPeer *peer = nullptr;
    Storage *storage = nullptr;
    MemoryStore *secrets = nullptr;
    Api *api = nullptr;
    // Codes passed to the session-ended hook, in the order they came.
    QStringList endedCodes;

    // Simulates a signed-in user by writing both tokens straight into the store, under the keys
    // the client reads them from.
    void signedIn(const QString &access = "old-access", const QString &refresh = "old-refresh")
    {
        secrets->values.insert("access_token", access);
        secrets->values.insert("refresh_token", refresh);
    }

    // /me answers 200 only to the given bearer token, else 401 with `detail`.
    void meAcceptsOnly(const QByteArray &token, const QString &detail = "token_expired")
    {
        // The Authorization header has to match "Bearer " followed by the token exactly. Any other
        // value, or no header at all, gets the 401.
        peer->on("GET", "/me", [token, detail](const HttpPeer::Request &r) {
            if (r.header("authorization") == "Bearer " + token)
                return HttpPeer::json(200, QJsonObject{{"email", "a@b.co"}});
            return HttpPeer::error(401, detail);
        });
    }

    // Runs the task, which is expected to throw ApiException. When no ApiException comes out, it
    // returns one with status -1 and a plain message instead, so the comparisons that follow fail
    // with readable values.
    static ApiException apiFailure(QCoro::Task<QJsonValue> &&task)
    {
        auto e = testing::failure<ApiException>(std::move(task));
        if (!e)
            return ApiException(-1, "no ApiException");
        return *e;
    }

private Q_SLOTS:
    void init()
    {
        // A fresh fixture for each test keeps routes, stored secrets and recorded requests from
        // carrying over between tests.
        fx = std::make_unique<ClientFixture>();
        peer = &fx->peer;
        storage = &fx->storage;
        secrets = fx->secrets.get();
        api = &fx->api;
        endedCodes.clear();
        // The hook captures this. That holds because the fixture is destroyed in cleanup, before
        // the test object goes.
        api->setSessionEndedHook([this](const QString &code) { endedCodes.append(code); });
    }

    void cleanup() { fx.reset(); }

    void requestsCarryOnlyTheAgreedHeaders()
    {
        signedIn();
        peer->on("GET", "/me", HttpPeer::json(200, QJsonObject{}));
        peer->on("POST", "/auth/login", HttpPeer::json(200, QJsonObject{}));
        peer->on("POST", "/auth/logout", HttpPeer::raw(204, {}));

        // A GET carries Accept and the bearer token, but no Content-Type, because it has no body.
        testing::wait(api->get("/me"));
        auto get = peer->last();
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.header("accept"), QByteArray("application/json"));
        QCOMPARE(get.header("authorization"), QByteArray("Bearer old-access"));
        QVERIFY(!get.hasHeader("content-type"));

        // With false as the last argument the request goes out without Authorization, as the check
        // below shows. The quote in the password is escaped and ü is sent as raw UTF-8.
        testing::wait(api->post(
            "/auth/login", JsonFields{{"email", "ü@b.co"}, {"password", "p\"w"}, {"n", 2}}, false));
        auto post = peer->last();
        QCOMPARE(post.header("content-type"), QByteArray("application/json"));
        QVERIFY(!post.hasHeader("authorization"));
        // Fields in the order given, UTF-8, compact.
        QCOMPARE(post.body, QByteArray("{\"email\":\"ü@b.co\",\"password\":\"p\\\"w\",\"n\":2}"));

        // A POST without a body has no content type at all (Qt would add a form type).
        testing::wait(api->post("/auth/logout"));
        auto bare = peer->last();
        QCOMPARE(bare.method, QByteArray("POST"));
        QVERIFY(!bare.hasHeader("content-type"));
        QVERIFY(bare.body.isEmpty());
        QCOMPARE(bare.header("authorization"), QByteArray("Bearer old-access"));

        // Nothing of our own beyond Accept, Content-Type and Authorization.
        const QSet<QByteArray> httpClientOwn{
            "host",      "connection", "content-length", "accept-encoding", "accept-language",
            "user-agent"};
        // Every header of every recorded request has to be either one the HTTP layer adds by
        // itself or one of the three the client sets.
        for (const auto &request : peer->requests())
            for (const auto &h : request.headers)
                QVERIFY2(httpClientOwn.contains(h.first) || h.first == "accept" ||
                             h.first == "content-type" || h.first == "authorization",
                         h.first.constData());
    }

    void deleteAndQueryPaths()
    {
        signedIn();
        peer->on("DELETE", "/me/devices/42", HttpPeer::raw(204, {}));
        peer->on("GET", "/app/info?platform=windows&version_code=2",
                 HttpPeer::json(200, QJsonObject{{"ok", true}}));
        // A 204 with no body comes back as an undefined value rather than as a failure.
        QVERIFY(testing::wait(api->del("/me/devices/42")).isUndefined());
        QCOMPARE(peer->last().header("authorization"), QByteArray("Bearer old-access"));
        // The query string passed in the path is sent unchanged as the request target.
        const QJsonValue info =
            testing::wait(api->get("/app/info?platform=windows&version_code=2", false));
        QCOMPARE(info["ok"], QJsonValue(true));
        QCOMPARE(peer->last().target, QString("/app/info?platform=windows&version_code=2"));
    }

    void successBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QJsonValue>("expected");
        // Empty, HTML and invalid UTF-8 bodies all give Undefined rather than an error, while a
        // list or a bare number at the top level is accepted as it is.
        QTest::newRow("empty") << QByteArray() << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("html") << QByteArray("<html>portal</html>")
                              << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("broken utf-8")
            << QByteArray("\"\xff\xfe\"") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("list") << QByteArray("[1,\"a\"]") << QJsonValue(QJsonArray{1, "a"});
        QTest::newRow("number") << QByteArray("7") << QJsonValue(7);
        QTest::newRow("object") << QByteArray("{\"x\":\"\xc3\xa7\"}")
                                << QJsonValue(QJsonObject{{"x", QString::fromUtf8("ç")}});
    }

    void successBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QJsonValue, expected);
        // A declared character set is not used for decoding.
        peer->on("GET", "/x", HttpPeer::raw(200, body, "application/json; charset=latin1"));
        const QJsonValue got = testing::wait(api->get("/x", false));
        // Two undefined values are not compared further. Only defined results are compared by
        // value.
        QCOMPARE(got.isUndefined(), expected.isUndefined());
        if (!expected.isUndefined())
            QCOMPARE(got, expected);
    }

    void errorCodes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        // The rows give the mapping. A non-empty string detail becomes the code, even on a 500. A
        // 422 gives invalid_input whatever the body. Other 4xx statuses without a usable detail
        // give http_ plus the status, so 404 gives http_404 and an empty detail on a 400 gives
        // http_400. A 5xx without detail gives server_error.
        QTest::newRow("service detail")
            << 401 << QByteArray(R"({"detail":"invalid_credentials"})") << "invalid_credentials";
        QTest::newRow("422 list detail")
            << 422 << QByteArray(R"({"detail":[{"loc":["email"]}]})") << "invalid_input";
        QTest::newRow("422 empty") << 422 << QByteArray() << "invalid_input";
        QTest::newRow("404 html") << 404 << QByteArray("<h1>Not found</h1>") << "http_404";
        QTest::newRow("429 no detail") << 429 << QByteArray("{}") << "http_429";
        QTest::newRow("400 empty detail") << 400 << QByteArray(R"({"detail":""})") << "http_400";
        QTest::newRow("502 empty") << 502 << QByteArray() << "server_error";
        QTest::newRow("500 with detail")
            << 500 << QByteArray(R"({"detail":"email_send_failed"})") << "email_send_failed";
        // account_suspended is just a code here, because this request was sent without
        // authorisation.
        QTest::newRow("session code unauthorised")
            << 403 << QByteArray(R"({"detail":"account_suspended"})") << "account_suspended";
    }

    // Requests without authorisation: the code is the whole story, nothing is renewed or ended.
    void errorCodes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        signedIn();
        peer->on("POST", "/auth/login", HttpPeer::raw(status, body, "application/json"));
        const ApiException e = apiFailure(api->post("/auth/login", JsonFields{{"a", 1}}, false));
        QCOMPARE(e.status, qint64(status));
        QCOMPARE(e.code, code);
        QCOMPARE(QString::fromUtf8(e.what()),
                 QString("ApiException(%1, %2)").arg(status).arg(code));
        // No renewal is tried, the session is not ended and the stored token is left as it was.
        QCOMPARE(peer->count("POST", "/auth/refresh"), 0);
        QVERIFY(endedCodes.isEmpty());
        QCOMPARE(secrets->values.value("access_token"), QString("old-access"));
    }

    void noAccessTokenSendsNothing()
    {
        // With no access token stored, the call fails locally with 401 not_logged_in and the peer
        // never sees a request.
        const ApiException e = apiFailure(api->get("/me"));
        QCOMPARE(e.status, qint64(401));
        QCOMPARE(e.code, QString("not_logged_in"));
        QVERIFY(peer->requests().isEmpty());
    }

    void concurrent401sShareOneRenewal_data()
    {
        QTest::addColumn<bool>("lateSecond401");
        // The renewal's answer waits until the peer has seen both requests.
        QTest::newRow("second 401 during the renewal") << false;
        // The second request's 401 waits until the renewal is done and saved: it must be tried
        // again with the new token, not start a renewal of its own.
        QTest::newRow("second 401 after the renewal") << true;
    }

    void concurrent401sShareOneRenewal()
    {
        QFETCH(bool, lateSecond401);
        signedIn();
        auto oldTokenRequests = std::make_shared<int>(0);
        // A request with new-access gets a 200 and any other gets a 401. In the late row the
        // second 401 for the old token is held until the store holds new-access, so it can only
        // arrive after the renewal has been saved.
        peer->on("GET", "/me", [this, lateSecond401, oldTokenRequests](const HttpPeer::Request &r) {
            if (r.header("authorization") == "Bearer new-access")
                return HttpPeer::json(200, QJsonObject{{"email", "a@b.co"}});
            HttpPeer::Reply expired = HttpPeer::error(401, "token_expired");
            if (lateSecond401 && ++*oldTokenRequests == 2)
                expired.holdUntil = [this] {
                    return secrets->values.value("access_token") == "new-access";
                };
            return expired;
        });
        HttpPeer::Reply renewed = HttpPeer::json(
            200, QJsonObject{{"access_token", "new-access"}, {"refresh_token", "new-refresh"}});
        // In the early row the renewal answer is held until both GETs have reached the peer, so
        // the second 401 arrives while the renewal is still pending.
        if (!lateSecond401)
            renewed.holdUntil = [this] { return peer->count("GET", "/me") >= 2; };
        peer->on("POST", "/auth/refresh", renewed);

        auto first = std::make_shared<std::optional<QJsonValue>>();
        auto second = std::make_shared<std::optional<QJsonValue>>();
        // Each run stores its result in its own shared optional. Both tasks are started before
        // either gets an answer, and a and b keep them alive until the wait below ends.
        auto run = [](Api *api, std::shared_ptr<std::optional<QJsonValue>> out) -> QCoro::Task<> {
            *out = co_await api->get("/me");
        };
        auto a = run(api, first);
        auto b = run(api, second);
        QVERIFY(QTest::qWaitFor([&] { return first->has_value() && second->has_value(); }, 10000));

        // Exactly one renewal is made, carrying the old refresh token in its body and no
        // Authorization header.
        QCOMPARE(peer->count("POST", "/auth/refresh"), 1);
        QCOMPARE(peer->requests("POST", "/auth/refresh").first().json(),
                 QJsonValue(QJsonObject{{"refresh_token", "old-refresh"}}));
        QVERIFY(!peer->requests("POST", "/auth/refresh").first().hasHeader("authorization"));
        const auto mes = peer->requests("GET", "/me");
        // Four GETs reach the peer: the two with the old token and two retries that carry the new
        // one.
        QCOMPARE(mes.size(), 4);
        QCOMPARE(mes[2].header("authorization"), QByteArray("Bearer new-access"));
        QCOMPARE(mes[3].header("authorization"), QByteArray("Bearer new-access"));
        QCOMPARE((**first)["email"], QJsonValue("a@b.co"));
        QCOMPARE(secrets->values.value("access_token"), QString("new-access"));
        QCOMPARE(secrets->values.value("refresh_token"), QString("new-refresh"));
        QVERIFY(endedCodes.isEmpty());

        // A 401 after that renewal completed starts a new one.
        secrets->values.insert("access_token", "stale");
        meAcceptsOnly("newer-access");
        peer->on("POST", "/auth/refresh",
                 HttpPeer::json(200, QJsonObject{{"access_token", "newer-access"},
                                                 {"refresh_token", "newer-refresh"}}));
        testing::wait(api->get("/me"));
        QCOMPARE(peer->count("POST", "/auth/refresh"), 2);
    }

    void repeated401FailsWithoutSecondRenewal()
    {
        signedIn();
        // The retry after the renewal is refused as well. It is returned as a failure with the
        // peer's code, and no second renewal is made: one refresh and two GETs.
        meAcceptsOnly("never");
        peer->on("POST", "/auth/refresh",
                 HttpPeer::json(200, QJsonObject{{"access_token", "a2"}, {"refresh_token", "r2"}}));
        const ApiException e = apiFailure(api->get("/me"));
        QCOMPARE(e.status, qint64(401));
        QCOMPARE(e.code, QString("token_expired"));
        QCOMPARE(peer->count("POST", "/auth/refresh"), 1);
        QCOMPARE(peer->count("GET", "/me"), 2);
    }

    void sessionEndingCodes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("device removed") << 401 << "device_removed";
        QTest::newRow("invalid token") << 401 << "invalid_token";
        QTest::newRow("token reused") << 401 << "token_reused";
        QTest::newRow("suspended") << 403 << "account_suspended";
        QTest::newRow("inactive") << 403 << "account_inactive";
    }

    void sessionEndingCodes()
    {
        QFETCH(int, status);
        QFETCH(QString, code);
        signedIn();
        // device_id and saved_password are stored so that the test can check that ending the
        // session removes only the two tokens.
        secrets->values.insert("device_id", "0123456789abcdef0123456789abcdef");
        secrets->values.insert("saved_password", "pw");
        peer->on("GET", "/me", HttpPeer::error(status, code));
        const ApiException e = apiFailure(api->get("/me"));
        QCOMPARE(e.status, qint64(status));
        QCOMPARE(e.code, code);
        QCOMPARE(peer->count("POST", "/auth/refresh"), 0);
        // The hook is called once with the peer's code, and no renewal is tried first.
        QCOMPARE(endedCodes, QStringList{code});
        QVERIFY(!secrets->values.contains("access_token"));
        QVERIFY(!secrets->values.contains("refresh_token"));
        QVERIFY(secrets->values.contains("device_id"));
        QVERIFY(secrets->values.contains("saved_password"));
    }

    void renewalWithoutRefreshToken()
    {
        // Only an access token is stored. The 401 ends in session_ended without contacting the
        // refresh endpoint and without calling the hook.
        secrets->values.insert("access_token", "old-access");
        meAcceptsOnly("new-access");
        const ApiException e = apiFailure(api->get("/me"));
        QCOMPARE(e.status, qint64(401));
        QCOMPARE(e.code, QString("session_ended"));
        QCOMPARE(peer->count("POST", "/auth/refresh"), 0);
        QVERIFY(endedCodes.isEmpty());
    }

    void refusedRenewalEndsTheSession()
    {
        signedIn();
        meAcceptsOnly("new-access");
        // When the renewal is refused, the hook gets the refresh's code while the caller sees
        // session_ended. The tokens are cleared and /me is not tried again.
        peer->on("POST", "/auth/refresh", HttpPeer::error(401, "token_reused"));
        const ApiException e = apiFailure(api->get("/me"));
        QCOMPARE(e.status, qint64(401));
        QCOMPARE(e.code, QString("session_ended"));
        QCOMPARE(endedCodes, QStringList{"token_reused"});
        QVERIFY(!secrets->values.contains("access_token"));
        QVERIFY(!secrets->values.contains("refresh_token"));
        QCOMPARE(peer->count("GET", "/me"), 1);
    }

    void renewalWithoutAnswerKeepsTokens_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("code");
        // A dropped connection gives network, and a peer that never sends its head gives timeout.
        QTest::newRow("connection dropped") << false << "network";
        QTest::newRow("no head in time") << true << "timeout";
    }

    void renewalWithoutAnswerKeepsTokens()
    {
        QFETCH(bool, silent);
        QFETCH(QString, code);
        signedIn();
        // Only the renewal, sent once /me has answered, is meant to run out of time.
        ShortHeadLimit shortLimit(*peer, *api, "/me");
        meAcceptsOnly("new-access");
        // A default reply carrying only the silent or drop flag, with no status or body.
        HttpPeer::Reply reply;
        reply.silent = silent;
        reply.drop = !silent;
        peer->on("POST", "/auth/refresh", reply);
        const ApiException e = apiFailure(api->get("/me"));
        // Transport failures have status 0. They keep both tokens and do not end the session, so a
        // later request can still renew.
        QCOMPARE(e.status, qint64(0));
        QCOMPARE(e.code, code);
        QVERIFY(endedCodes.isEmpty());
        QCOMPARE(secrets->values.value("access_token"), QString("old-access"));
        QCOMPARE(secrets->values.value("refresh_token"), QString("old-refresh"));

        // A later request renews again. (Qt itself may resend a request once when a reused
        // connection is dropped, so the count before is not fixed.)
        shortLimit.restore();
        const int before = peer->count("POST", "/auth/refresh");
        peer->on("POST", "/auth/refresh",
                 HttpPeer::json(200, QJsonObject{{"access_token", "new-access"},
                                                 {"refresh_token", "new-refresh"}}));
        testing::wait(api->get("/me"));
        // Exactly one more renewal is made, this time with an answer.
        QCOMPARE(peer->count("POST", "/auth/refresh"), before + 1);
    }

    void timeoutCoversTheHeadOnly()
    {
        // With a 300 ms head limit, a peer that never sends its head fails with timeout and status
        // 0.
        api->setHeadTimeout(300ms);
        HttpPeer::Reply silent;
        silent.silent = true;
        peer->on("GET", "/silent", silent);
        const ApiException e = apiFailure(api->get("/silent", false));
        QCOMPARE(e.status, qint64(0));
        QCOMPARE(e.code, QString("timeout"));

        // A body that comes long after a prompt head is waited for: the head has a limit a busy
        // machine meets easily, the body comes after it has passed.
        api->setHeadTimeout(2s);
        HttpPeer::Reply slowBody = HttpPeer::json(200, QJsonObject{{"ok", true}});
        // The body comes 3000 ms after a prompt head, past the 2 s limit, and the request still
        // succeeds, because only the head is timed.
        slowBody.bodyDelayMs = 3000;
        peer->on("GET", "/slow-body", slowBody);
        QCOMPARE(testing::wait(api->get("/slow-body", false))["ok"], QJsonValue(true));
    }

    void unreachableHostIsNetwork()
    {
        // ClosedPort provides a port with nothing listening on it, so connecting fails, which maps
        // to network with status 0.
        const ClosedPort closedPort;
        QVERIFY(closedPort.port());
        api->setBaseUrl(QString("http://127.0.0.1:%1").arg(closedPort.port()));
        const ApiException e = apiFailure(api->get("/app/info", false));
        QCOMPARE(e.status, qint64(0));
        QCOMPARE(e.code, QString("network"));
    }

    void malformedBaseIsNotAnApiFailure()
    {
        api->setBaseUrl("not a url");
        bool plainError = false;
        // ApiException is caught first, so plainError is set only for a qarn::Error that is not an
        // ApiException.
        try {
            testing::wait(api->get("/app/info", false));
        } catch (const ApiException &) {
        } catch (const qarn::Error &) {
            plainError = true;
        }
        QVERIFY(plainError);
    }
};

// Creates a QCoreApplication without a GUI, which is enough for a test that loads no QML.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
