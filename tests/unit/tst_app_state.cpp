/*
 * Runs AppState's stage machine and account calls against an HttpPeer scripted on loopback. Each
 * test checks the Stage it settles in, the requests it sends, and what it keeps in the in-memory
 * secret store and in Storage. Before every slot, init builds a fresh ClientFixture and AppState,
 * and cleanup destroys the state before the fixture, so no answer, token or stored list carries
 * from one test to the next. A test first scripts answers with peer->on, then awaits an AppState
 * call with testing::wait (or catches its failure), and finally reads back the requests the peer
 * recorded.
 */
#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "state/app_state.h"
#include "support/client_fixture.h"
#include "support/closed_port.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/short_head_limit.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace std::chrono_literals;
using Stage = AppState::Stage;

// The full path and query that the peer answers and counts for the service info;
// `loginSendsTrimmedEmailAndDeviceInfo` expects the same platform and version code in the login
// body.
static const QString kInfo = "/app/info?platform=windows&version_code=2";

// The stage machine and the account operations against a scripted peer on loopback.
class TestAppState : public QObject
{
    Q_OBJECT

    std::unique_ptr<ClientFixture> fx;
    // These point into fx and are valid only between init and cleanup.
    HttpPeer *peer = nullptr;
    Storage *storage = nullptr;
    MemoryStore *secrets = nullptr;
    Api *api = nullptr;
    // Owned apart from the fixture so that cleanup can destroy it first, while the Api and Storage
    // it was given still exist.
    std::unique_ptr<AppState> state;

    // With both tokens in the store, start treats the client as having a session and asks /me.
    void signedIn()
    {
        secrets->values.insert("access_token", "acc");
        secrets->values.insert("refresh_token", "ref");
    }

    // A later call replaces the earlier answers for the same requests, which
    // `startWithoutNetworkKeepsTheSession` relies on to bring the network back.
    void serviceUp(const QJsonObject &info = {}, const QJsonObject &me = {{"email", "a@b.co"}})
    {
        peer->on("GET", kInfo, HttpPeer::json(200, info));
        peer->on("GET", "/me", HttpPeer::json(200, me));
    }

    // The default suffix gives "acc1"/"ref1", the values the login tests expect to find stored.
    QJsonObject tokens(const QString &suffix = "1")
    {
        return {{"access_token", "acc" + suffix}, {"refresh_token", "ref" + suffix}};
    }

private Q_SLOTS:
    void init()
    {
        fx = std::make_unique<ClientFixture>();
        peer = &fx->peer;
        storage = &fx->storage;
        secrets = fx->secrets.get();
        api = &fx->api;
        state = std::make_unique<AppState>(api, storage);
    }

    void cleanup()
    {
        state.reset();
        fx.reset();
    }

    // Each row gives the raw info answer and its status, whether a session exists, the /me answer
    // and its status, the expected stage, and how many times /me must be asked.
    void startDecidesTheStage_data()
    {
        QTest::addColumn<QByteArray>("info"); // raw /app/info answer
        QTest::addColumn<int>("infoStatus");
        QTest::addColumn<bool>("session");
        QTest::addColumn<QByteArray>("me");
        QTest::addColumn<int>("meStatus");
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("meRequests");

        const QByteArray me = R"({"email":"a@b.co"})";
        // When info fails, the stage is offline and /me is never asked, even with a session.
        QTest::newRow("info fails")
            << QByteArray() << 503 << true << me << 200 << int(Stage::Offline) << 0;
        QTest::newRow("info 404") << QByteArray("<html/>") << 404 << true << me << 200
                                  << int(Stage::Offline) << 0;
        // Maintenance takes precedence over a required update.
        QTest::newRow("maintenance before update")
            << QByteArray(R"({"maintenance_mode":true,"update":{"required":true}})") << 200 << true
            << me << 200 << int(Stage::Maintenance) << 0;
        // Only a JSON true counts as maintenance; text or 1 falls through, and with no session the
        // stage is Auth.
        QTest::newRow("maintenance as text is not maintenance")
            << QByteArray(R"({"maintenance_mode":"true"})") << 200 << false << me << 200
            << int(Stage::Auth) << 0;
        QTest::newRow("maintenance as 1 is not maintenance")
            << QByteArray(R"({"maintenance_mode":1})") << 200 << false << me << 200
            << int(Stage::Auth) << 0;
        QTest::newRow("update required") << QByteArray(R"({"update":{"required":true}})") << 200
                                         << true << me << 200 << int(Stage::ForceUpdate) << 0;
        // "update" must be an object for "required" to be read at all.
        QTest::newRow("update not an object") << QByteArray(R"({"update":true})") << 200 << false
                                              << me << 200 << int(Stage::Auth) << 0;
        QTest::newRow("no session, no /me")
            << QByteArray("{}") << 200 << false << me << 200 << int(Stage::Auth) << 0;
        QTest::newRow("session confirmed")
            << QByteArray("{}") << 200 << true << me << 200 << int(Stage::Home) << 1;
        // A JSON true for verification_required leads to Verify; the text "true" below is ignored
        // and leads to Home.
        QTest::newRow("session unconfirmed")
            << QByteArray("{}") << 200 << true << QByteArray(R"({"verification_required":true})")
            << 200 << int(Stage::Verify) << 1;
        QTest::newRow("verification flag as text")
            << QByteArray("{}") << 200 << true << QByteArray(R"({"verification_required":"true"})")
            << 200 << int(Stage::Home) << 1;
        // A 401 from /me ends at Auth; refresh is scripted to fail, so new tokens cannot rescue
        // the session.
        QTest::newRow("session rejected")
            << QByteArray("{}") << 200 << true << QByteArray(R"({"detail":"device_removed"})")
            << 401 << int(Stage::Auth) << 1;
        QTest::newRow("/me server error")
            << QByteArray("{}") << 200 << true << QByteArray() << 500 << int(Stage::Auth) << 1;
        // Something answered in the service's place: never left at loading.
        QTest::newRow("info not an object") << QByteArray("<html>portal</html>") << 200 << true
                                            << me << 200 << int(Stage::Offline) << 0;
        QTest::newRow("info a list")
            << QByteArray("[]") << 200 << true << me << 200 << int(Stage::Offline) << 0;
        // /me was asked once, but an answer that is not an object sends the stage to Offline, not
        // Auth.
        QTest::newRow("/me not an object")
            << QByteArray("{}") << 200 << true << QByteArray("<html/>") << 200
            << int(Stage::Offline) << 1;
    }

    void startDecidesTheStage()
    {
        QFETCH(QByteArray, info);
        QFETCH(int, infoStatus);
        QFETCH(bool, session);
        QFETCH(QByteArray, me);
        QFETCH(int, meStatus);
        QFETCH(int, stage);
        QFETCH(int, meRequests);
        // Every answer is labelled JSON, even the HTML ones, so the parsing of the body, not the
        // content type, decides the stage.
        peer->on("GET", kInfo, HttpPeer::raw(infoStatus, info, "application/json"));
        peer->on("GET", "/me", HttpPeer::raw(meStatus, me, "application/json"));
        peer->on("POST", "/auth/refresh", HttpPeer::error(401, "invalid_token"));
        if (session)
            signedIn();
        QSignalSpy changed(state.get(), &AppState::changed);
        // Some rows make start throw; the stage is still checked afterwards, because the failure
        // must not leave it at Loading.
        try {
            testing::wait(state->start());
        } catch (const qarn::Error &) {
            // Answers that are not JSON objects are also handed to the error reporter.
        }
        QCOMPARE(int(state->stage()), stage);
        QCOMPARE(peer->count("GET", "/me"), meRequests);
        // The info request never carries the access token, even when a session exists.
        QVERIFY(!peer->requests("GET", kInfo).first().hasHeader("authorization"));
        QVERIFY(changed.size() >= 2); // loading, then the decided stage
    }

    // Failures that are not answers of the service still end at the offline screen (and reach
    // the reporter through the caller), never at a spinning splash.
    void startFailureOfAnyKindIsOffline_data()
    {
        // Each base URL is one that no request can be made to, so the failure happens before any
        // answer.
        QTest::addColumn<QString>("base");
        QTest::newRow("no host") << "http://";
        QTest::newRow("not http") << "ftp://127.0.0.1:1";
        QTest::newRow("not an address") << ":: not an address ::";
    }

    void startFailureOfAnyKindIsOffline()
    {
        QFETCH(QString, base);
        signedIn();
        api->setBaseUrl(base);
        bool reported = false;
        try {
            testing::wait(state->start());
        } catch (const qarn::Error &) {
            reported = true;
        }
        QVERIFY(reported);
        // Even a failure before any answer ends at Offline, and the refresh token stays in place.
        QCOMPARE(state->stage(), Stage::Offline);
        QCOMPARE(secrets->values.value("refresh_token"), QString("ref"));
    }

    void startWithoutNetworkKeepsTheSession()
    {
        signedIn();
        serviceUp();
        // Only /me, asked once the service answered, is meant to run out of time.
        ShortHeadLimit shortLimit(*peer, *api, kInfo);
        // A silent reply is never answered, so /me runs out of time.
        HttpPeer::Reply silent;
        silent.silent = true;
        peer->on("GET", "/me", silent);
        testing::wait(state->start());
        // A timeout keeps the tokens, unlike a refusal by the service.
        QCOMPARE(state->stage(), Stage::Offline);
        QCOMPARE(secrets->values.value("refresh_token"), QString("ref"));

        // "Try again" with the network back resumes the session.
        serviceUp();
        testing::wait(state->start());
        QCOMPARE(state->stage(), Stage::Home);
        QCOMPARE(state->me().value("email"), QVariant("a@b.co"));
    }

    void startWithSessionEndedByTheServiceRecordsTheReason()
    {
        signedIn();
        serviceUp();
        // The service's refusal ends the session: the stage is Auth, the reason is kept as the
        // session notice, open pages are asked once to close, and the access token is removed.
        peer->on("GET", "/me", HttpPeer::error(401, "device_removed"));
        QSignalSpy closing(state.get(), &AppState::closePagesRequested);
        testing::wait(state->start());
        QCOMPARE(state->stage(), Stage::Auth);
        QCOMPARE(state->sessionNotice(), QString("device_removed"));
        QCOMPARE(closing.size(), 1);
        QVERIFY(!secrets->values.contains("access_token"));
    }

    // The email is trimmed of spaces and tabs, but the password is sent exactly as typed. The
    // device id is read from the secret store. The third argument true also keeps the email and
    // password for the next sign-in.
    void loginSendsTrimmedEmailAndDeviceInfo()
    {
        serviceUp({}, {{"email", "a@b.co"}, {"verification_required", false}});
        peer->on("POST", "/auth/login", HttpPeer::json(200, tokens()));
        secrets->values.insert("device_id", "0123456789abcdef0123456789abcdef");
        testing::wait(state->login("  a@b.co \t", " pass word ", true));

        const auto request = peer->requests("POST", "/auth/login").first();
        QVERIFY(!request.hasHeader("authorization"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        // The body is checked as a prefix and a suffix because the device name in between depends
        // on the machine; this also fixes the key order.
        const QByteArray expectedStart =
            R"({"email":"a@b.co","password":" pass word ","device_id":"0123456789abcdef0123456789abcdef","device_name":)";
        QVERIFY2(request.body.startsWith(expectedStart), request.body.constData());
        QVERIFY2(request.body.endsWith(R"(,"platform":"windows","app_version_code":2})"),
                 request.body.constData());
        QVERIFY(!request.json()["device_name"].toString().isEmpty());

        QCOMPARE(secrets->values.value("access_token"), QString("acc1"));
        QCOMPARE(secrets->values.value("refresh_token"), QString("ref1"));
        QCOMPARE(storage->savedEmail(), std::optional<QString>("a@b.co"));
        QCOMPARE(secrets->values.value("saved_password"), QString(" pass word "));
        QCOMPARE(state->stage(), Stage::Home);
        // The /me that follows a login uses the access token that the login just returned.
        QCOMPARE(peer->requests("GET", "/me").first().header("authorization"),
                 QByteArray("Bearer acc1"));
    }

    void loginClearsTheSessionNoticeAndMayNeedVerification()
    {
        signedIn();
        serviceUp();
        // A 403 with a detail also ends the session and leaves its detail as the notice.
        peer->on("GET", "/me", HttpPeer::error(403, "account_suspended"));
        testing::wait(state->start());
        QCOMPARE(state->sessionNotice(), QString("account_suspended"));

        peer->on("POST", "/auth/login", HttpPeer::json(200, tokens()));
        peer->on("GET", "/me", HttpPeer::json(200, QJsonObject{{"verification_required", true}}));
        // Saving is off here, so no password may be stored.
        testing::wait(state->login("a@b.co", "pw", false));
        QCOMPARE(state->sessionNotice(), QString());
        QCOMPARE(state->stage(), Stage::Verify);
        QVERIFY(!secrets->values.contains("saved_password"));
    }

    // One row is a refusal by the service, and two are 200 answers without a usable pair of text
    // tokens.
    void failedLoginStoresNothing_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("status");
        QTest::newRow("refused") << QByteArray(R"({"detail":"invalid_credentials"})") << 401;
        QTest::newRow("tokens missing") << QByteArray(R"({"access_token":"a"})") << 200;
        QTest::newRow("tokens not text")
            << QByteArray(R"({"access_token":1,"refresh_token":2})") << 200;
    }

    void failedLoginStoresNothing()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, status);
        serviceUp();
        peer->on("POST", "/auth/login", HttpPeer::raw(status, answer, "application/json"));
        bool failed = false;
        try {
            // The refused row must fail with ApiException carrying the detail as its code, and
            // must not try a token refresh. The malformed answers may fail with any qarn::Error.
            testing::wait(state->login("a@b.co", "pw", true));
        } catch (const ApiException &e) {
            failed = true;
            QCOMPARE(e.code, QString("invalid_credentials"));
            QCOMPARE(peer->count("POST", "/auth/refresh"), 0);
        } catch (const qarn::Error &) {
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY(!secrets->values.contains("access_token"));
        QVERIFY(!secrets->values.contains("saved_password"));
        QCOMPARE(storage->savedEmail(), std::nullopt);
        // start never ran in this test, so the stage stays at Loading, and nothing from the failed
        // login is stored.
        QCOMPARE(state->stage(), Stage::Loading);
    }

    void loginWithoutNetworkAfterTokensKeepsTheSession()
    {
        // Only /me, asked once the tokens came, is meant to run out of time.
        ShortHeadLimit shortLimit(*peer, *api, "/auth/login");
        peer->on("POST", "/auth/login", HttpPeer::json(200, tokens()));
        HttpPeer::Reply silent;
        silent.silent = true;
        peer->on("GET", "/me", silent);
        // The result is empty unless the call failed with ApiException. Here it must fail with
        // code "timeout" even though the tokens came back and were kept.
        auto e = testing::failure<ApiException>(state->login("a@b.co", "pw", true));
        QVERIFY(e);
        QCOMPARE(e->code, QString("timeout"));
        QCOMPARE(secrets->values.value("refresh_token"), QString("ref1"));
        QVERIFY(state->stage() != Stage::Home);
    }

    // The referral code is trimmed and upper-cased, and a blank or empty code is left out of the
    // body entirely rather than sent empty.
    void registerTrimsAndUpperCasesTheReferralCode_data()
    {
        QTest::addColumn<QString>("referral");
        QTest::addColumn<QByteArray>("expectedTail");
        QTest::newRow("typed code")
            << " ab-c1 "
            << QByteArray(R"("captcha_token":"cap","referral_code":"AB-C1","device_id")");
        QTest::newRow("blanks only") << "   " << QByteArray(R"("captcha_token":"cap","device_id")");
        QTest::newRow("empty") << "" << QByteArray(R"("captcha_token":"cap","device_id")");
    }

    void registerTrimsAndUpperCasesTheReferralCode()
    {
        QFETCH(QString, referral);
        QFETCH(QByteArray, expectedTail);
        serviceUp({}, {{"verification_required", true}});
        peer->on("POST", "/auth/register", HttpPeer::json(200, tokens()));
        // The email is trimmed as in login; verification_required in /me makes the stage Verify.
        testing::wait(state->registerAccount(" new@b.co ", "pw", "cap", referral, true));
        const auto request = peer->requests("POST", "/auth/register").first();
        QVERIFY2(request.body.startsWith(R"({"email":"new@b.co","password":"pw",)"),
                 request.body.constData());
        QVERIFY2(request.body.contains(expectedTail), request.body.constData());
        QCOMPARE(state->stage(), Stage::Verify);
    }

    void logoutWithoutNetworkStillSignsOut()
    {
        signedIn();
        serviceUp();
        testing::wait(state->start());
        QCOMPARE(state->stage(), Stage::Home);
        // Gives a port that nothing listens on, so the logout request cannot connect; port 0 would
        // mean no such port was found.
        const ClosedPort closed;
        QVERIFY(closed.port());
        api->setBaseUrl(QString("http://127.0.0.1:%1").arg(closed.port()));
        QSignalSpy closing(state.get(), &AppState::closePagesRequested);
        testing::wait(state->logout());
        // Signing out is local even when the service cannot be reached: the account data, both
        // tokens and the open pages all go.
        QCOMPARE(state->stage(), Stage::Auth);
        QVERIFY(state->me().isEmpty());
        QVERIFY(!secrets->values.contains("access_token"));
        QVERIFY(!secrets->values.contains("refresh_token"));
        QCOMPARE(closing.size(), 1);
    }

    void logoutTellsTheService()
    {
        signedIn();
        // A 204 with no body is enough. start is not called, so only the request itself is
        // checked.
        peer->on("POST", "/auth/logout", HttpPeer::raw(204, {}));
        testing::wait(state->logout());
        const auto request = peer->requests("POST", "/auth/logout").first();
        QCOMPARE(request.header("authorization"), QByteArray("Bearer acc"));
        QVERIFY(request.body.isEmpty());
        // Logout sends an empty POST without a content type.
        QVERIFY(!request.hasHeader("content-type"));
    }

    // Only a JSON true is a bonus; an empty answer counts as no bonus, not as a failure.
    void verifyEmailReportsTheBonus_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("bonus");
        QTest::newRow("bonus") << QByteArray(R"({"referral_bonus":true})") << true;
        QTest::newRow("no bonus") << QByteArray(R"({"referral_bonus":false})") << false;
        QTest::newRow("bonus as text") << QByteArray(R"({"referral_bonus":"true"})") << false;
        QTest::newRow("empty answer") << QByteArray() << false;
    }

    void verifyEmailReportsTheBonus()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, bonus);
        signedIn();
        serviceUp({}, {{"verification_required", false}});
        peer->on("POST", "/auth/verify-email", HttpPeer::raw(200, answer, "application/json"));
        // testing::wait hands back the call's result, here whether a bonus came; the code is sent
        // exactly as given.
        QCOMPARE(testing::wait(state->verifyEmail("012345")), bonus);
        QCOMPARE(peer->requests("POST", "/auth/verify-email").first().body,
                 QByteArray(R"({"code":"012345"})"));
        // After verifying, /me reports no verification needed, so the stage is Home.
        QCOMPARE(state->stage(), Stage::Home);
    }

    void resetPasswordUpdatesTheSavedLogin()
    {
        // A remembered login with a password, so a reset must replace both the email and the
        // password.
        testing::wait(storage->saveLogin("old@b.co", "old", true));
        peer->on("POST", "/auth/reset-password", HttpPeer::json(200, QJsonObject{{"ok", true}}));
        peer->on("POST", "/auth/forgot-password", HttpPeer::json(200, QJsonObject{{"ok", true}}));
        testing::wait(state->forgotPassword(" new@b.co "));
        // peer->last() is the most recent request; the forgot-password request is trimmed and
        // unauthenticated.
        QCOMPARE(peer->last().body, QByteArray(R"({"email":"new@b.co"})"));
        QVERIFY(!peer->last().hasHeader("authorization"));
        testing::wait(state->resetPassword(" new@b.co ", "123456", "fresh"));
        QCOMPARE(peer->last().body,
                 QByteArray(R"({"email":"new@b.co","code":"123456","new_password":"fresh"})"));
        QVERIFY(!peer->last().hasHeader("authorization"));
        QCOMPARE(storage->savedEmail(), std::optional<QString>("new@b.co"));
        // A successful reset replaces the remembered login with the trimmed email and the new
        // password.
        QCOMPARE(secrets->values.value("saved_password"), QString("fresh"));
    }

    void removingThisDeviceEndsTheSession()
    {
        signedIn();
        serviceUp();
        testing::wait(state->start());
        peer->on("DELETE", "/me/devices/17", HttpPeer::raw(204, {}));
        peer->on("GET", "/me", HttpPeer::error(401, "device_removed"));
        // After the delete, /me is refused as for a removed device, which ends the session as in
        // `startWithSessionEndedByTheServiceRecordsTheReason`.
        testing::wait(state->removeDevice(17));
        QCOMPARE(peer->count("DELETE", "/me/devices/17"), 1);
        QCOMPARE(state->stage(), Stage::Auth);
        QCOMPARE(state->sessionNotice(), QString("device_removed"));
        QVERIFY(state->me().isEmpty());
        QCOMPARE(peer->count("GET", kInfo), 2); // refreshMe goes on to /app/info
    }

    void refreshMeKeepsTheLastAccountOnFailure()
    {
        signedIn();
        serviceUp({{"announcements", QJsonArray{}}});
        testing::wait(state->start());
        // /me fails during the refresh, but the service info is still read.
        peer->on("GET", "/me", HttpPeer::raw(502, {}));
        peer->on("GET", kInfo,
                 HttpPeer::json(
                     200, QJsonObject{{"update", QJsonObject{{"available", true},
                                                             {"latest_version_name", "1.2"}}}}));
        testing::wait(state->refreshMe());
        // The account from start is kept, and the update offered by the refreshed info is picked
        // up without leaving Home.
        QCOMPARE(state->me().value("email"), QVariant("a@b.co"));
        QCOMPARE(state->optionalUpdate().value("latest_version_name"), QVariant("1.2"));
        QCOMPARE(state->stage(), Stage::Home);
    }

    void supportThreadClearsTheUnreadBadgeFirst()
    {
        signedIn();
        // /me reports 3 unread messages, which reading the thread must bring to 0 in the local
        // account data.
        serviceUp({}, {{"support_unread", 3}});
        testing::wait(state->start());
        peer->on("GET", "/me/support",
                 HttpPeer::json(
                     200, QJsonObject{{"messages", QJsonArray{QJsonObject{{"text", "hi"}}}}}));
        const QVariantList messages = testing::wait(state->supportThread());
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().toMap().value("text"), QVariant("hi"));
        QCOMPARE(state->me().value("support_unread").toInt(), 0);

        peer->on("POST", "/me/support", HttpPeer::json(200, QJsonObject{{"id", 1}}));
        testing::wait(state->sendSupport("  hello  "));
        // Support text is sent untrimmed, unlike emails.
        QCOMPARE(peer->last().body, QByteArray(R"({"text":"  hello  "})"));
    }

    void announcementsHideDismissedOnes()
    {
        // Ids arrive as numbers or as text; the text "8" must still match the dismissal of 8.
        serviceUp({{"announcements", QJsonArray{QJsonObject{{"id", 7}, {"body", "seven"}},
                                                QJsonObject{{"id", "8"}, {"body", "eight"}},
                                                QJsonObject{{"id", 9}, {"body", "nine"}}}}});
        testing::wait(state->start());
        QCOMPARE(state->announcements().size(), 3);
        // The seen list is changed behind the state's back; the next read of the announcements
        // must hide 7 as well.
        testing::wait(storage->setList("seen_announcements", {"7"}));
        QSignalSpy changed(state.get(), &AppState::changed);
        testing::wait(state->dismissAnnouncement(8));
        // Dismissing emits changed exactly once.
        QCOMPARE(changed.size(), 1);
        const QVariantList left = state->announcements();
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().toMap().value("body"), QVariant("nine"));
    }

    void dismissedListKeepsTheNewest200()
    {
        QStringList seen;
        // Fills the seen list to 200 entries, 1000 to 1199.
        for (int i = 0; i < 200; ++i)
            seen.append(QString::number(1000 + i));
        testing::wait(storage->setList("seen_announcements", seen));
        serviceUp({{"announcements", QJsonArray{QJsonObject{{"id", 5}}}}});
        testing::wait(state->start());
        testing::wait(state->dismissAnnouncement(5));
        const QStringList stored = storage->getList("seen_announcements");
        QCOMPARE(stored.size(), 200);
        QCOMPARE(stored.first(), QString("1001"));
        // Adding 5 drops the oldest entry, 1000, so the list stays at 200, runs from 1001 and ends
        // with the newest id.
        QCOMPARE(stored.last(), QString("5"));
        QVERIFY(state->announcements().isEmpty());
    }

    void optionalUpdateNeedsAvailableTrue_data()
    {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<bool>("offered");
        QTest::newRow("available") << QByteArray(R"({"update":{"available":true}})") << true;
        QTest::newRow("not available") << QByteArray(R"({"update":{"available":false}})") << false;
        QTest::newRow("available as 1") << QByteArray(R"({"update":{"available":1}})") << false;
        QTest::newRow("no update") << QByteArray("{}") << false;
    }

    // With no session, start only reads the info, and an update is offered only when "available"
    // is a JSON true.
    void optionalUpdateNeedsAvailableTrue()
    {
        QFETCH(QByteArray, info);
        QFETCH(bool, offered);
        peer->on("GET", kInfo, HttpPeer::raw(200, info, "application/json"));
        testing::wait(state->start());
        QCOMPARE(!state->optionalUpdate().isEmpty(), offered);
    }

    void setLanguageIsStored()
    {
        QSignalSpy changed(state.get(), &AppState::changed);
        testing::wait(state->setLanguage("en"));
        // The language is stored under "lang", and changed is emitted once.
        QCOMPARE(storage->getString("lang"), std::optional<QString>("en"));
        QCOMPARE(changed.size(), 1);
    }

    void stageNames()
    {
        // The name is "Stage." followed by the enum's name with its first letter lowered.
        QCOMPARE(AppState::stageName(Stage::ForceUpdate), QString("Stage.forceUpdate"));
        QCOMPARE(AppState::stageName(Stage::Loading), QString("Stage.loading"));
    }
};

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestAppState)
#include "tst_app_state.moc"
