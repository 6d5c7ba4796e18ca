// Sign-in, registration, token renewal and the e-mail code flows.
#include "api_error.h"
#include "clock.h"
#include "crypto.h"
#include "service.h"

#include <httplib.h>

namespace
{
// Writes a JSON body, by default {"ok":true}.
void ok(httplib::Response &res, const json &j = {{"ok", true}})
{
    res.set_content(j.dump(), "application/json");
}
} // namespace

void Service::installAuth(httplib::Server &srv)
{
    srv.Post("/auth/login", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        const std::string email = normalEmail(needString(body, "email", 1, 320));
        const std::string password = needString(body, "password", 1, 256);
        const DeviceInfo dev = deviceInfo(body);

        std::unique_lock lock(mu);
        refuseWhenThrottled();
        Stmt u = db.query("SELECT id, pw_hash, suspended FROM users WHERE email = ?", email);
        // An unknown email and a wrong password both give invalid_credentials, so the reply does
        // not show which one failed.
        if (!u.step())
            throw ApiError(401, "invalid_credentials");
        const int64_t userId = u.i64(0);
        const std::string hash = u.text(1);
        lock.unlock(); // hashing is slow; keep other requests moving meanwhile
        if (!passwordMatches(hash, password))
            throw ApiError(401, "invalid_credentials");
        lock.lock();
        // The account state is read again after relocking, because the row may change while the
        // hash is checked. Suspension and inactivity are reported only to a caller who gave the
        // right password.
        if (*db.scalar("SELECT suspended FROM users WHERE id = ?", userId))
            throw ApiError(403, "account_suspended");
        if (*db.scalar("SELECT inactive FROM users WHERE id = ?", userId))
            throw ApiError(403, "account_inactive");
        // The device is attached and the session created under the lock; the reply body is
        // whatever newSession returns.
        const int64_t deviceId = attachDevice(userId, dev);
        ok(res, newSession(userId, deviceId));
    });

    srv.Post("/auth/register", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        const std::string email = normalEmail(needString(body, "email", 1, 320));
        const std::string password = needString(body, "password", 8, 128);
        const std::string captcha = needString(body, "captcha_token", 0, 512);
        std::string referral = optString(body, "referral_code", 64).value_or("");
        const DeviceInfo dev = deviceInfo(body);
        // The password is hashed before the lock is taken so slow hashing does not hold up other
        // requests. The hash is computed even when the request is refused later.
        const std::string pwHash = passwordHash(password);

        std::unique_lock lock(mu);
        const int64_t now = nowSeconds();
        refuseWhenThrottled();
        if (db.meta("signups_closed") == "1")
            throw ApiError(403, "signups_closed");
        if (db.meta("captcha_unavailable") == "1")
            throw ApiError(503, "captcha_unavailable");
        // This is a per-IP limit over the last hour. A signups row is written only after
        // createUser succeeds, so refused attempts do not count toward signupsPerHour.
        if (*db.scalar("SELECT COUNT(*) FROM signups WHERE ip = ? AND at > ?", req.remote_addr,
                       now - 3600) >= settings.signupsPerHour)
            throw ApiError(429, "rate_limited");
        // A token counts once, whatever happens to the registration after this point.
        if (captcha.empty() ||
            db.run("UPDATE captcha SET used = 1 WHERE hash = ? AND used = 0 AND expires_at > ?",
                   tokenHash(captcha), now) != 1)
            throw ApiError(400, "captcha_failed");
        // The email format is checked after the captcha token has been marked used, so a request
        // with a malformed address still spends its token.
        if (!validEmail(email))
            throw ApiError(400, "invalid_email");
        // db.scalar's result is tested for presence, not value: any blocked row matching the email
        // or the device key refuses the request.
        if (db.scalar("SELECT 1 FROM blocked WHERE (kind = 'email' AND value = ?) OR "
                      "(kind = 'device' AND value = ?)",
                      email, dev.key))
            throw ApiError(403, "blocked");
        // A service may keep to itself which of the two is taken.
        const bool merged = db.meta("conflicts") == "merged";
        if (db.scalar("SELECT id FROM users WHERE email = ?", email))
            throw ApiError(409, merged ? "email_or_device_taken" : "email_taken");
        // With onePerDevice set, a device key recorded at any earlier signup blocks a new account.
        if (settings.onePerDevice &&
            db.scalar("SELECT id FROM users WHERE signup_device = ?", dev.key))
            throw ApiError(409, merged ? "email_or_device_taken" : "device_already_registered");
        std::optional<int64_t> referrer;
        // Referral codes are trimmed of spaces and tabs and upper-cased, so " abc12 " looks up
        // ABC12. An unknown code leaves referrer empty and registration goes on without an error.
        referral.erase(0, referral.find_first_not_of(" \t"));
        referral.erase(referral.find_last_not_of(" \t") + 1);
        if (!referral.empty()) {
            for (auto &c : referral)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            referrer = db.scalar("SELECT id FROM users WHERE referral_code = ?", referral);
        }
        // Order matters here: the user row must exist before the signup is counted, the device
        // attached and the tokens issued.
        const int64_t userId = createUser(email, pwHash, false, referrer, dev.key);
        db.run("INSERT INTO signups(ip, at) VALUES(?, ?)", req.remote_addr, now);
        const int64_t deviceId = attachDevice(userId, dev);
        json tokens = newSession(userId, deviceId);
        sendCode(email, "verify");
        log("registered " + email + (referrer ? " (invited)" : ""));
        ok(res, tokens);
    });

    srv.Post("/auth/refresh", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        const std::string token = needString(body, "refresh_token", 1, 512);
        std::unique_lock lock(mu);
        const std::string hash = tokenHash(token);
        // The joins bring every refusal reason into one row: expiry, earlier use, session
        // revocation, suspension and inactivity.
        Stmt s =
            db.query("SELECT t.expires_at, t.used_at, s.id, s.revoked, u.suspended, u.inactive "
                     "FROM tokens t JOIN sessions s ON s.id = t.session_id "
                     "JOIN users u ON u.id = s.user_id WHERE t.hash = ? AND t.kind = 'refresh'",
                     hash);
        if (!s.step())
            throw ApiError(401, "invalid_token");
        const int64_t sessionId = s.i64(2);
        // Revocation is checked first. Only device_removed and token_reused are passed to the
        // client; other reasons such as logged_out or password_reset become invalid_token.
        if (!s.isNull(3)) {
            const std::string why = s.text(3);
            throw ApiError(401, why == "device_removed" || why == "token_reused" ? why
                                                                                 : "invalid_token");
        }
        if (!s.isNull(1)) {
            // A rotated-out token came back: someone holds a copy. End the whole family.
            db.run("UPDATE sessions SET revoked = 'token_reused' WHERE id = ?", sessionId);
            log("refresh token reused; session " + std::to_string(sessionId) + " revoked");
            throw ApiError(401, "token_reused");
        }
        if (s.i64(4))
            throw ApiError(403, "account_suspended");
        if (s.i64(5))
            throw ApiError(403, "account_inactive");
        // A token whose expires_at equals the current second already counts as expired.
        if (s.i64(0) <= nowSeconds())
            throw ApiError(401, "token_expired");
        // The old token is marked used before new ones are issued; this is what lets the used_at
        // check catch a later replay of it.
        db.run("UPDATE tokens SET used_at = ? WHERE hash = ?", nowSeconds(), hash);
        ok(res, issueTokens(sessionId));
    });

    srv.Post("/auth/logout", [this](const httplib::Request &req, httplib::Response &res) {
        std::unique_lock lock(mu);
        const Caller c = authenticate(req);
        // Only the calling session is revoked; sessions on other devices stay valid.
        db.run("UPDATE sessions SET revoked = 'logged_out' WHERE id = ?", c.sessionId);
        ok(res);
    });

    srv.Post("/auth/verify-email", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        const std::string code = needString(body, "code", 0, 32);
        bool bonus = false;
        {
            // The lock is scoped to this block so that onAccountsChanged runs after mu is
            // released.
            std::unique_lock lock(mu);
            const Caller c = authenticate(req);
            Stmt u =
                db.query("SELECT email, verified, referred_by FROM users WHERE id = ?", c.userId);
            u.step();
            if (u.i64(1))
                throw ApiError(400, "already_verified");
            const std::string email = u.text(0);
            checkCode(email, "verify", code);
            // verified is set only after checkCode returns for this email and the verify purpose.
            db.run("UPDATE users SET verified = 1 WHERE id = ?", c.userId);
            if (!u.isNull(2)) {
                // Example: referralBonusDays of 7 gives an end time of now + 604800 seconds.
                const int64_t until = nowSeconds() + int64_t(settings.referralBonusDays) * 86400;
                // Both the new user and the referrer get the bonus. bonus_gb is overwritten rather
                // than added, and MAX keeps a later bonus_until that is already stored.
                for (int64_t id : {c.userId, u.i64(2)})
                    db.run("UPDATE users SET bonus_gb = ?, bonus_until = MAX(COALESCE(bonus_until, "
                           "0), ?) WHERE id = ?",
                           settings.referralBonusGb, until, id);
                bonus = true;
            }
            log("verified " + email + (bonus ? " with invitation bonus" : ""));
        }
        if (onAccountsChanged)
            onAccountsChanged();
        ok(res, {{"ok", true}, {"referral_bonus", bonus}});
    });

    srv.Post("/auth/resend-code", [this](const httplib::Request &req, httplib::Response &res) {
        std::unique_lock lock(mu);
        const Caller c = authenticate(req);
        Stmt u = db.query("SELECT email, verified FROM users WHERE id = ?", c.userId);
        u.step();
        if (u.i64(1))
            throw ApiError(400, "already_verified");
        sendCode(u.text(0), "verify");
        ok(res);
    });

    srv.Post("/auth/forgot-password", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        const std::string email = normalEmail(needString(body, "email", 1, 320));
        if (!validEmail(email))
            throw ApiError(400, "invalid_email");
        std::unique_lock lock(mu);
        refuseWhenThrottled();
        // Unknown addresses get the same answer, so the endpoint does not reveal accounts.
        if (db.scalar("SELECT id FROM users WHERE email = ?", email))
            sendCode(email, "reset");
        ok(res);
    });

    srv.Post("/auth/reset-password", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        const std::string email = normalEmail(needString(body, "email", 1, 320));
        const std::string code = needString(body, "code", 0, 32);
        const std::string password = needString(body, "new_password", 8, 128);
        // Hashed before the lock is taken, as in registration.
        const std::string pwHash = passwordHash(password);
        std::unique_lock lock(mu);
        auto userId = db.scalar("SELECT id FROM users WHERE email = ?", email);
        // An unknown email gives the same invalid_code as a wrong code, so the endpoint does not
        // show which accounts exist.
        if (!userId)
            throw ApiError(400, "invalid_code");
        checkCode(email, "reset", code);
        db.run("UPDATE users SET pw_hash = ? WHERE id = ?", pwHash, *userId);
        // Every open session of the user is revoked, so refresh tokens issued before the reset are
        // refused with invalid_token.
        db.run(
            "UPDATE sessions SET revoked = 'password_reset' WHERE user_id = ? AND revoked IS NULL",
            *userId);
        log("password reset for " + email);
        ok(res);
    });
}
