// HTTP-level rules of qarn-service: sign-in, token lifetimes, rotation with reuse detection,
// registration with captcha and e-mail codes, device limits and removal, password reset.
#include "support/service_process.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>
#include <memory>

namespace
{

// Exercises the sign-in service end to end by starting a real qarn-service process per test,
// sending JSON over HTTP and checking each reply's status and detail string. The helpers in the
// anonymous namespace add the device fields every sign-in and registration body needs, and pull
// the access and refresh pair out of a reply. Most tests build a fresh ServiceProcess on the stack
// and must call start() before any request. Server-side state that a client cannot reach, such as
// expired tokens, aged clocks, blocks or closed sign-ups, is set through svc.admin() verbs between
// requests. The table-driven sign-in refusals instead share one lazily started process, which
// cleanupTestCase releases.
QJsonObject device(const QString &id)
{
    return {{"device_id", id},
            {"device_name", "Test PC " + id},
            {"platform", "windows"},
            {"app_version_code", 2}};
}

// Copies the four device fields into the body; QJsonObject::insert replaces an existing key, so a
// caller's own device_id or device_name is overwritten. For example, {email, password} with
// "dev-a" becomes a six-key object whose device_name is "Test PC dev-a".
QJsonObject withDevice(QJsonObject body, const QString &id)
{
    const QJsonObject d = device(id);
    for (auto it = d.begin(); it != d.end(); ++it)
        body.insert(it.key(), it.value());
    return body;
}

// Holds the access and refresh strings from a sign-in, registration or refresh reply.
struct Tokens {
    QString access, refresh;
};

// Missing fields read as empty strings, so a refused reply yields empty tokens instead of failing
// here; tests that need valid tokens check isEmpty() or the later /me status.
Tokens tokensOf(const ServiceProcess::Reply &r)
{
    return {r.json().value("access_token").toString(), r.json().value("refresh_token").toString()};
}

} // namespace

// QTest runs the private slots in declaration order; a slot with a matching _data slot runs once
// per row.
class TestServiceAuth : public QObject
{
    Q_OBJECT

    std::unique_ptr<ServiceProcess> m_shared; // for the table-driven refusals

    // The device defaults to "dev-a", so repeated calls without an id reuse one device slot
    // instead of taking a new one.
    ServiceProcess::Reply login(ServiceProcess &svc, const QString &email, const QString &password,
                                const QString &deviceId = "dev-a")
    {
        return svc.post("/auth/login",
                        withDevice({{"email", email}, {"password", password}}, deviceId));
    }

    // A new captcha token is fetched on each call because a token is accepted for one registration
    // only; the fixed password "password-1" is what accountsSurviveRestart signs in with later.
    // The referral code is sent only when non-empty.
    ServiceProcess::Reply registerUser(ServiceProcess &svc, const QString &email,
                                       const QString &deviceId, const QString &referral = {})
    {
        QJsonObject body{
            {"email", email}, {"password", "password-1"}, {"captcha_token", svc.captchaToken()}};
        if (!referral.isEmpty())
            body.insert("referral_code", referral);
        return svc.post("/auth/register", withDevice(body, deviceId));
    }

private slots:
    // Stops the process shared by the signInRefusals rows once every slot has run; other tests own
    // their processes and stop them on scope exit.
    void cleanupTestCase() { m_shared.reset(); }

    void demoSignInGivesAccount()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY2(svc.start(), qPrintable(svc.output()));
        // The e-mail has surrounding spaces and mixed case, so a 200 here means the service trims
        // and case-folds addresses before lookup.
        const auto r = login(svc, "  Demo@Qarn.local ", svc.demoPassword());
        QCOMPARE(r.status, 200);
        const Tokens t = tokensOf(r);
        QVERIFY(!t.access.isEmpty() && !t.refresh.isEmpty() && t.access != t.refresh);

        const auto me = svc.get("/me", t.access);
        QCOMPARE(me.status, 200);
        const QJsonObject m = me.json();
        QCOMPARE(m.value("email").toString(), svc.demoEmail());
        // The default of true makes a missing field fail the comparison, not pass as false.
        QCOMPARE(m.value("verification_required").toBool(true), false);
        QVERIFY(m.value("plan").toObject().contains("name"));
        QVERIFY(m.value("daily_quota_gb").toDouble() > 0);
        QVERIFY(m.value("max_devices").toInt() > 0);
        const QJsonArray devices = m.value("devices").toArray();
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].toObject().value("current").toBool(), true);
        QCOMPARE(devices[0].toObject().value("name").toString(), QString("Test PC dev-a"));
        QVERIFY(devices[0].toObject().contains("last_seen_at"));
        const QJsonArray servers = m.value("servers").toArray();
        // The demo account is expected to see at least five servers covering all three load
        // levels, each with its own host, and exactly one unavailable.
        QVERIFY(servers.size() >= 5);
        QSet<QString> loads, hosts;
        int unavailable = 0;
        for (const auto &v : servers) {
            const QJsonObject s = v.toObject();
            for (const char *key : {"server_id", "name", "country_code", "host", "available",
                                    "enabled", "links", "used_today_bytes"})
                QVERIFY2(s.contains(key), key);
            QVERIFY(s.value("links").toArray().size() >= 1);
            loads.insert(s.value("load").toString());
            hosts.insert(s.value("host").toString());
            // The negated bool converts to 0 or 1, so this counts servers whose available flag is
            // false or absent.
            unavailable += !s.value("available").toBool();
        }
        QVERIFY(loads.contains("low") && loads.contains("medium") && loads.contains("high"));
        QCOMPARE(hosts.size(), servers.size()); // one loopback address per server
        QCOMPARE(unavailable, 1);
        QVERIFY(!m.value("upcoming_servers").toArray().isEmpty());
        QVERIFY(!m.value("referral").toObject().value("code").toString().isEmpty());
        QVERIFY(m.contains("support_unread"));
    }

    // Rows answered with 401 name their detail string; 422 rows leave it empty because validation
    // errors carry an array in detail, checked separately.
    void signInRefusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        // Serialises an object to raw bytes, since the test slot sends bytes through request()
        // instead of a JSON object.
        auto json = [](const QJsonObject &o) { return QJsonDocument(o).toJson(); };
        QTest::newRow("wrong password")
            << json(withDevice({{"email", "demo@qarn.local"}, {"password", "wrong-password"}}, "d"))
            << 401 << "invalid_credentials";
        QTest::newRow("unknown e-mail")
            << json(withDevice({{"email", "nobody@qarn.local"}, {"password", "whatever1"}}, "d"))
            << 401 << "invalid_credentials";
        // Form-encoded and top-level-array bodies must be refused as unprocessable, not read as
        // empty credentials.
        QTest::newRow("not json") << QByteArray("email=demo") << 422 << "";
        QTest::newRow("json list") << QByteArray("[1,2]") << 422 << "";
        QTest::newRow("missing device")
            << json({{"email", "demo@qarn.local"}, {"password", "demo-password"}}) << 422 << "";
        QTest::newRow("number for e-mail")
            << json(withDevice({{"email", 5}, {"password", "demo-password"}}, "d")) << 422 << "";
    }

    void signInRefusals()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // The first row starts the shared process; later rows reuse it, which is why every row
        // must leave its state unchanged.
        if (!m_shared) {
            m_shared = std::make_unique<ServiceProcess>(QARN_BIN_QARN_SERVICE);
            QVERIFY(m_shared->start());
        }
        // request() sends the bytes as given, so malformed bodies like "email=demo" reach the
        // service unchanged.
        const auto r = m_shared->request("POST", "/auth/login", body);
        QCOMPARE(r.status, status);
        // Validation failures are checked only for an array-valued detail; credential failures
        // compare the detail text.
        if (status == 422)
            QVERIFY(r.json().value("detail").isArray());
        else
            QCOMPARE(r.detail(), detail);
    }

    void accessTokenExpiresAndRefreshRotates()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        const Tokens first = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword()));
        QCOMPARE(svc.get("/me", first.access).status, 200);
        // The expire-access verb makes the current access token stale at once, so the test need
        // not wait out its lifetime.
        QVERIFY(svc.admin({"expire-access", "--email", svc.demoEmail()}));
        // Detail and status are read from two separate requests; both must agree that the stale
        // token stays refused.
        QCOMPARE(svc.get("/me", first.access).detail(), QString("token_expired"));
        QCOMPARE(svc.get("/me", first.access).status, 401);

        // The still-valid refresh token renews the session and must come back rotated, different
        // from the one sent.
        const auto renewed = svc.post("/auth/refresh", {{"refresh_token", first.refresh}});
        QCOMPARE(renewed.status, 200);
        const Tokens second = tokensOf(renewed);
        QVERIFY(second.refresh != first.refresh);
        QCOMPARE(svc.get("/me", second.access).status, 200);

        // The rotated-out token comes back: the whole family is revoked, the newest pair too.
        const auto reused = svc.post("/auth/refresh", {{"refresh_token", first.refresh}});
        QCOMPARE(reused.status, 401);
        QCOMPARE(reused.detail(), QString("token_reused"));
        // After reuse detection even the newest refresh token and its access token answer
        // token_reused.
        QCOMPARE(svc.post("/auth/refresh", {{"refresh_token", second.refresh}}).detail(),
                 QString("token_reused"));
        QCOMPARE(svc.get("/me", second.access).detail(), QString("token_reused"));

        // Another session of the same account is untouched.
        const Tokens other = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-b"));
        QCOMPARE(svc.get("/me", other.access).status, 200);
        // A string that was never issued answers invalid_token, telling garbage apart from a
        // revoked family.
        QCOMPARE(svc.post("/auth/refresh", {{"refresh_token", "not-a-token"}}).detail(),
                 QString("invalid_token"));
        QCOMPARE(svc.get("/me", "not-a-token").detail(), QString("invalid_token"));
        // A request with no bearer token at all is refused with 401.
        QCOMPARE(svc.get("/me").status, 401);
    }

    void logoutEndsOnlyThatSession()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        const Tokens a = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-a"));
        const Tokens b = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-b"));
        // Logging out with device a's access token must revoke both of that session's tokens while
        // device b's session keeps working.
        QCOMPARE(svc.request("POST", "/auth/logout", {}, a.access).status, 200);
        QCOMPARE(svc.get("/me", a.access).detail(), QString("invalid_token"));
        QCOMPARE(svc.post("/auth/refresh", {{"refresh_token", a.refresh}}).detail(),
                 QString("invalid_token"));
        QCOMPARE(svc.get("/me", b.access).status, 200);
    }

    void registrationNeedsCaptchaAndCode()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // Three attempts leave room for the single wrong guess below before the right code is
        // tried.
        QVERIFY(svc.start({"--code-attempts", "3"}));
        const QJsonObject base =
            withDevice({{"email", "new@qarn.local"}, {"password", "password-1"}}, "dev-new");
        QJsonObject noCaptcha = base;
        // A token not issued by the service is refused as captcha_failed before any account is
        // made.
        noCaptcha.insert("captcha_token", "made-up");
        QCOMPARE(svc.post("/auth/register", noCaptcha).detail(), QString("captcha_failed"));

        const QString token = svc.captchaToken();
        QJsonObject body = base;
        body.insert("captcha_token", token);
        const auto r = svc.post("/auth/register", body);
        QCOMPARE(r.status, 200);
        const Tokens t = tokensOf(r);
        const QJsonObject fresh = svc.get("/me", t.access).json();
        // A freshly registered account can use /me but reports that its e-mail still needs
        // verifying.
        QCOMPARE(fresh.value("verification_required").toBool(), true);
        // A plan without an end carries no expires_at (not even null).
        QVERIFY(!fresh.value("plan").toObject().contains("expires_at"));
        // No referral code was given, so no bonus object appears.
        QVERIFY(!fresh.contains("bonus"));
        // A captcha token is good for one registration only.
        body.insert("email", "other@qarn.local");
        body.insert("device_id", "dev-other");
        QCOMPARE(svc.post("/auth/register", body).detail(), QString("captcha_failed"));

        // latestCode reads the code the service issued for that address; it must be exactly six
        // digits.
        const QString code = svc.latestCode("new@qarn.local");
        QVERIFY(QRegularExpression("^\\d{6}$").match(code).hasMatch());
        // Picks a six-digit guess sure to differ from the real code: 111111 if the code is 000000,
        // otherwise 000000.
        const QString wrong = code == "000000" ? "111111" : "000000";
        QCOMPARE(svc.post("/auth/verify-email", {{"code", wrong}}, t.access).detail(),
                 QString("invalid_code"));
        const auto ok = svc.post("/auth/verify-email", {{"code", code}}, t.access);
        QCOMPARE(ok.status, 200);
        // Registered without a referral, so verification grants no bonus; the default of true
        // keeps a missing field from passing.
        QCOMPARE(ok.json().value("referral_bonus").toBool(true), false);
        QCOMPARE(svc.get("/me", t.access).json().value("verification_required").toBool(), false);
        // Once verified, the same code answers already_verified rather than invalid_code, and so
        // does asking for a new one.
        QCOMPARE(svc.post("/auth/verify-email", {{"code", code}}, t.access).detail(),
                 QString("already_verified"));
        QCOMPARE(svc.request("POST", "/auth/resend-code", {}, t.access).detail(),
                 QString("already_verified"));
    }

    void registrationRefusals()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // The limit of two counts only accepted sign-ups: after three refusals, first and second
        // still pass and third is rate_limited.
        QVERIFY(svc.start({"--signups-per-hour", "2"}));
        QCOMPARE(registerUser(svc, "demo@qarn.local", "d1").detail(), QString("email_taken"));
        QCOMPARE(registerUser(svc, "not-an-email", "d1").detail(), QString("invalid_email"));
        QCOMPARE(registerUser(svc, "first@qarn.local", "d1").status, 200);
        // Device d1 already belongs to first, so a second account from it is refused even with a
        // new address.
        QCOMPARE(registerUser(svc, "second@qarn.local", "d1").detail(),
                 QString("device_already_registered"));
        QCOMPARE(registerUser(svc, "second@qarn.local", "d2").status, 200);
        QCOMPARE(registerUser(svc, "third@qarn.local", "d3").detail(), QString("rate_limited"));
        // The captcha token "t" is made up, yet the expected 422 shows body validation of the
        // five-letter password runs before captcha checking.
        QJsonObject shortPassword = withDevice(
            {{"email", "x@qarn.local"}, {"password", "short"}, {"captcha_token", "t"}}, "d9");
        QCOMPARE(svc.post("/auth/register", shortPassword).status, 422);
        // With sign-ups closed by staff the refusal is signups_closed, even though the hourly
        // limit is also used up.
        QVERIFY(svc.admin({"signups", "closed"}));
        QCOMPARE(registerUser(svc, "fourth@qarn.local", "d4").detail(), QString("signups_closed"));
    }

    void invitationGrantsBonusToBoth()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        const Tokens demo = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword()));
        const QJsonObject before = svc.get("/me", demo.access).json();
        const QString code = before.value("referral").toObject().value("code").toString();
        QVERIFY(!before.contains("bonus"));

        const Tokens friendTokens =
            tokensOf(registerUser(svc, "friend@qarn.local", "dev-f", "  " + code.toLower()));
        QVERIFY(!friendTokens.access.isEmpty());
        const auto verified =
            svc.post("/auth/verify-email", {{"code", svc.latestCode("friend@qarn.local")}},
                     friendTokens.access);
        // The referral bonus is granted on e-mail verification, not on registration.
        QCOMPARE(verified.json().value("referral_bonus").toBool(), true);

        const QJsonObject after = svc.get("/me", demo.access).json();
        // The inviter's count rises to one and its bonus raises its daily quota above the value
        // read before the invitation.
        QCOMPARE(after.value("referral").toObject().value("count").toInt(), 1);
        QVERIFY(after.value("bonus").toObject().value("daily_gb").toDouble() > 0);
        QVERIFY(!after.value("bonus").toObject().value("until").toString().isEmpty());
        QVERIFY(after.value("daily_quota_gb").toDouble() >
                before.value("daily_quota_gb").toDouble());
        QVERIFY(svc.get("/me", friendTokens.access).json().contains("bonus"));
    }

    void codeLimits()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // Two guesses per code and three codes per hour; the code sent at registration counts as
        // the first of the three.
        QVERIFY(svc.start({"--code-attempts", "2", "--codes-per-hour", "3"}));
        const Tokens t = tokensOf(registerUser(svc, "codes@qarn.local", "dev-c"));
        const QString code = svc.latestCode("codes@qarn.local");
        const QString wrong = code == "000000" ? "111111" : "000000";
        QCOMPARE(svc.post("/auth/verify-email", {{"code", wrong}}, t.access).detail(),
                 QString("invalid_code"));
        QCOMPARE(svc.post("/auth/verify-email", {{"code", wrong}}, t.access).detail(),
                 QString("invalid_code"));
        // Even the right code is refused once the guesses are used up.
        QCOMPARE(svc.post("/auth/verify-email", {{"code", code}}, t.access).detail(),
                 QString("too_many_attempts"));
        // A new code starts afresh and replaces the old one.
        QCOMPARE(svc.request("POST", "/auth/resend-code", {}, t.access).status, 200);
        // Captured after the first resend, this is the second code of the hour.
        const QString second = svc.latestCode("codes@qarn.local");
        QCOMPARE(svc.request("POST", "/auth/resend-code", {}, t.access).status, 200);
        // Third code request in the hour: registration, then two resends, so a further one is
        // refused as too_many_codes.
        QCOMPARE(svc.request("POST", "/auth/resend-code", {}, t.access).detail(),
                 QString("too_many_codes"));
        // still the code from the second resend, since the refused request issued none.
        const QString third = svc.latestCode("codes@qarn.local");
        // Two codes can coincide by chance; only when they differ can the older one be checked as
        // replaced.
        if (second != third)
            QCOMPARE(svc.post("/auth/verify-email", {{"code", second}}, t.access).detail(),
                     QString("invalid_code"));
        // The newest code is accepted although the first code ran out of guesses, so each code
        // gets its own attempt count.
        QCOMPARE(svc.post("/auth/verify-email", {{"code", third}}, t.access).status, 200);
    }

    void codesExpire()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // The 2500 ms wait below must outlast the lifetime given to --code-ttl.
        QVERIFY(svc.start({"--code-ttl", "1"}));
        const Tokens t = tokensOf(registerUser(svc, "late@qarn.local", "dev-l"));
        const QString code = svc.latestCode("late@qarn.local");
        QTest::qWait(2500);
        QCOMPARE(svc.post("/auth/verify-email", {{"code", code}}, t.access).detail(),
                 QString("code_expired"));
    }

    void deviceLimitAndRemoval()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // Two device slots; dev-a and dev-b fill them, so dev-c is refused.
        QVERIFY(svc.start({"--max-devices", "2"}));
        const Tokens a = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-a"));
        const Tokens b = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-b"));
        // The same device signing in again takes no new place.
        QCOMPARE(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-a").status, 200);
        const auto third = login(svc, svc.demoEmail(), svc.demoPassword(), "dev-c");
        QCOMPARE(third.status, 403);
        QCOMPARE(third.detail(), QString("device_limit_reached"));

        // Listed through a's session, so the entry not marked current is dev-b.
        QJsonArray devices = svc.get("/me", a.access).json().value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        // -1 marks "not found"; the check below fails if no other device was listed.
        qint64 idB = -1;
        for (const auto &d : devices)
            if (!d.toObject().value("current").toBool())
                idB = d.toObject().value("id").toInteger();
        QVERIFY(idB > 0);
        QCOMPARE(svc.request("DELETE", QString("/me/devices/%1").arg(idB), {}, a.access).status,
                 200);
        // Removing a device ends its session: both its access and refresh tokens answer
        // device_removed instead of invalid_token.
        QCOMPARE(svc.get("/me", b.access).detail(), QString("device_removed"));
        QCOMPARE(svc.post("/auth/refresh", {{"refresh_token", b.refresh}}).detail(),
                 QString("device_removed"));
        // A second removal of the same id and an id that was never issued both answer
        // device_not_found.
        QCOMPARE(svc.request("DELETE", QString("/me/devices/%1").arg(idB), {}, a.access).detail(),
                 QString("device_not_found"));
        QCOMPARE(svc.request("DELETE", "/me/devices/999999", {}, a.access).detail(),
                 QString("device_not_found"));
        // A non-numeric id is only checked for status 404, not for a detail string.
        QCOMPARE(svc.request("DELETE", "/me/devices/abc", {}, a.access).status, 404);
        QCOMPARE(svc.get("/me", a.access).json().value("devices").toArray().size(), 1);
        // Removal freed a slot, so the device refused earlier now signs in.
        QCOMPARE(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-c").status, 200);

        // A device that gave no name is listed without one, not with an empty one.
        ServiceProcess fresh(QARN_BIN_QARN_SERVICE);
        QVERIFY(fresh.start());
        QJsonObject nameless = withDevice(
            {{"email", fresh.demoEmail()}, {"password", fresh.demoPassword()}}, "dev-nameless");
        // withDevice always adds device_name, so the key is taken out afterwards to send a device
        // without one.
        nameless.remove("device_name");
        QCOMPARE(fresh.post("/auth/login", nameless).status, 200);
        const Tokens named = tokensOf(login(fresh, fresh.demoEmail(), fresh.demoPassword(), "dev-a"));
        devices = fresh.get("/me", named.access).json().value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        for (const auto &d : devices) {
            // The current device is dev-a, which sent a name; the nameless device must have no
            // name key at all.
            const bool isA = d.toObject().value("current").toBool();
            QCOMPARE(d.toObject().contains("name"), isA);
        }
    }

    // A device that sat idle for days still renews: its expired access token answers
    // token_expired, not invalid_token, for as long as its session can be renewed, also after
    // other sign-ins have tidied the token table.
    void idleDeviceRenewsAfterDays()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        const Tokens idle = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-idle"));
        const Tokens out = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-out"));
        QCOMPARE(svc.request("POST", "/auth/logout", {}, out.access).status, 200);
        // Moves the service's clock two days on, past the access token's life but within the
        // refresh token's.
        QVERIFY(svc.admin({"age", "--days", "2"}));
        // This later sign-in is the one that, per the comment above, tidies the token table before
        // the stale token is tried.
        QCOMPARE(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-busy").status, 200);

        const auto stale = svc.get("/me", idle.access);
        QCOMPARE(stale.status, 401);
        QCOMPARE(stale.detail(), QString("token_expired"));
        // A token ended by logout stays invalid_token after aging; only live sessions report
        // token_expired.
        QCOMPARE(svc.get("/me", out.access).detail(), QString("invalid_token"));
        const auto renewed = svc.post("/auth/refresh", {{"refresh_token", idle.refresh}});
        QCOMPARE(renewed.status, 200);
        const Tokens next = tokensOf(renewed);
        QCOMPARE(svc.get("/me", next.access).status, 200);

        // Past the refresh token's life the session is over, and so are its access tokens.
        QVERIFY(svc.admin({"age", "--days", "40"}));
        QCOMPARE(login(svc, svc.demoEmail(), svc.demoPassword(), "dev-busy").status, 200);
        // Once the session cannot be renewed its access token reads as invalid_token, while its
        // refresh token reports token_expired.
        QCOMPARE(svc.get("/me", next.access).detail(), QString("invalid_token"));
        QCOMPARE(svc.post("/auth/refresh", {{"refresh_token", next.refresh}}).detail(),
                 QString("token_expired"));
    }

    // Answers that only staff can bring about, each produced by its admin verb.
    void staffMadeRefusals_data()
    {
        QTest::addColumn<QStringList>("verb");
        QTest::addColumn<QString>("request"); // login, session, renewal, register
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        // Shared by the three inactive-account rows, which differ only in the request made
        // afterwards.
        const QStringList inactive{"deactivate", "--email", "demo@qarn.local"};
        QTest::newRow("inactive: sign-in") << inactive << "login" << 403 << "account_inactive";
        QTest::newRow("inactive: session") << inactive << "session" << 403 << "account_inactive";
        QTest::newRow("inactive: renewal") << inactive << "renewal" << 403 << "account_inactive";
        QTest::newRow("blocked e-mail") << QStringList{"block", "--email", "New@Qarn.local"}
                                        << "register" << 403 << "blocked";
        QTest::newRow("blocked device") << QStringList{"block", "--device", "dev-new"}
                                        << "register" << 403 << "blocked";
        QTest::newRow("captcha unavailable") << QStringList{"captcha", "unavailable"}
                                             << "register" << 503 << "captcha_unavailable";
        QTest::newRow("throttled sign-in") << QStringList{"throttle", "on"} << "login" << 429
                                           << "too_many_requests";
        QTest::newRow("throttled sign-up") << QStringList{"throttle", "on"} << "register" << 429
                                           << "too_many_requests";
        // "register taken" registers the demo address; the conflicts setting decides whether the
        // refusal names only the e-mail or both.
        QTest::newRow("taken, merged") << QStringList{"conflicts", "merged"} << "register taken"
                                       << 409 << "email_or_device_taken";
        QTest::newRow("taken, separate") << QStringList{"conflicts", "separate"}
                                         << "register taken" << 409 << "email_taken";
    }

    void staffMadeRefusals()
    {
        QFETCH(QStringList, verb);
        QFETCH(QString, request);
        QFETCH(int, status);
        QFETCH(QString, detail);
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        // Tokens are taken before the admin verb so the session and renewal rows test tokens
        // issued while the account was active.
        const Tokens t = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword()));
        QVERIFY(svc.admin(verb));
        ServiceProcess::Reply r;
        if (request == "login")
            r = login(svc, svc.demoEmail(), svc.demoPassword());
        else if (request == "session")
            r = svc.get("/me", t.access);
        else if (request == "renewal")
            r = svc.post("/auth/refresh", {{"refresh_token", t.refresh}});
        else
            r = registerUser(svc, request == "register" ? "new@qarn.local" : svc.demoEmail(),
                             "dev-new");
        QCOMPARE(r.status, status);
        QCOMPARE(r.detail(), detail);

        // Undone, the same request goes through.
        if (verb.first() == "deactivate" || verb.first() == "block")
            QVERIFY(svc.admin(verb + QStringList{"--off"}));
        else if (verb.first() == "throttle")
            QVERIFY(svc.admin({"throttle", "off"}));
        else if (verb.first() == "captcha")
            QVERIFY(svc.admin({"captcha", "available"}));
        else
            return;
        // Only login, session and register rows are retried; renewal rows stop after the undo.
        if (request == "login")
            QCOMPARE(login(svc, svc.demoEmail(), svc.demoPassword()).status, 200);
        else if (request == "session")
            QCOMPARE(svc.get("/me", t.access).status, 200);
        else if (request == "register")
            QCOMPARE(registerUser(svc, "new@qarn.local", "dev-new").status, 200);
    }

    void passwordReset()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        const Tokens old = tokensOf(login(svc, svc.demoEmail(), svc.demoPassword()));
        // Unknown addresses are answered like known ones, but get no mail.
        QCOMPARE(svc.post("/auth/forgot-password", {{"email", "ghost@qarn.local"}}).status, 200);
        QVERIFY(svc.latestCode("ghost@qarn.local").isEmpty());
        // A leading space and upper case still reach the demo account, whose code is read below.
        QCOMPARE(svc.post("/auth/forgot-password", {{"email", " DEMO@qarn.local"}}).status, 200);
        const QString code = svc.latestCode(svc.demoEmail());
        QVERIFY(!code.isEmpty());
        const QString wrong = code == "000000" ? "111111" : "000000";
        QCOMPARE(svc.post("/auth/reset-password", {{"email", svc.demoEmail()},
                                                   {"code", wrong},
                                                   {"new_password", "brand-new-pw"}})
                     .detail(),
                 QString("invalid_code"));
        // A too-short new password is refused as 422 even with the right code, and the next call
        // shows the code was not used up by this or the wrong guess.
        QCOMPARE(svc.post("/auth/reset-password",
                          {{"email", svc.demoEmail()}, {"code", code}, {"new_password", "short"}})
                     .status,
                 422);
        QCOMPARE(
            svc.post("/auth/reset-password",
                     {{"email", svc.demoEmail()}, {"code", code}, {"new_password", "brand-new-pw"}})
                .status,
            200);
        // Resetting the password ends existing sessions, and the old password stops working.
        QCOMPARE(svc.get("/me", old.access).detail(), QString("invalid_token"));
        QCOMPARE(login(svc, svc.demoEmail(), svc.demoPassword()).detail(),
                 QString("invalid_credentials"));
        QCOMPARE(login(svc, svc.demoEmail(), "brand-new-pw").status, 200);
    }

    void accountsSurviveRestart()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        // Registers with the helper's fixed password, used again for sign-in after the restart.
        const Tokens t = tokensOf(registerUser(svc, "stay@qarn.local", "dev-s"));
        QVERIFY(!t.access.isEmpty());
        const QString host = svc.get("/me", t.access)
                                 .json()
                                 .value("servers")
                                 .toArray()[0]
                                 .toObject()
                                 .value("host")
                                 .toString();
        // stop() then start() on the same object runs a new service process; the token, account
        // and the first server's host must all carry over.
        svc.stop();
        QVERIFY(svc.start());
        QCOMPARE(svc.get("/me", t.access).status, 200);
        QCOMPARE(login(svc, "stay@qarn.local", "password-1", "dev-s").status, 200);
        QCOMPARE(svc.get("/me", t.access)
                     .json()
                     .value("servers")
                     .toArray()[0]
                     .toObject()
                     .value("host")
                     .toString(),
                 host);
    }
};

// Creates a non-GUI Qt application and runs every private slot of TestServiceAuth.
QTEST_GUILESS_MAIN(TestServiceAuth)
#include "tst_service_auth.moc"
