/*
 * Holds the imitated service's state (settings, the SQLite-backed `db` and the demo server list)
 * and the helpers the route files share. Construction migrates the database and fixes the servers'
 * subnet; `seedDemo` creates the demo account; `install` puts size, error and exception handling
 * in front of the route groups. A typical handler calls `authenticate` to turn a bearer token into
 * a `Caller`, then reads or writes `db`. Sessions get hashed access/refresh pairs through
 * `newSession` and `issueTokens`. E-mail codes flow through `sendCode` and `checkCode`, and `me`
 * assembles the account view from users, devices, usage and the server list.
 */
#include "service.h"

#include "api_error.h"
#include "clock.h"
#include "crypto.h"
#include "net_util.h"

#include <cstdio>
#include <httplib.h>
#include <iostream>

Service::Service(Settings s) : settings(std::move(s)), db(settings.dataDir + "/service.db")
{
    migrate(db);
    // The subnet comes from the setting first, then the one stored at an earlier start, and only
    // then from a fresh random draw. Writing it back keeps the demo server addresses the same
    // across restarts unless the setting overrides them.
    std::string subnet = settings.subnet;
    if (subnet.empty())
        subnet = db.meta("subnet");
    if (subnet.empty())
        subnet = randomSubnet();
    db.setMeta("subnet", subnet);
    servers = demoServers(subnet);
}

void Service::log(const std::string &line)
{
    // One line at a time from any thread; stdout is what `./qarn run` and the tests read.
    static std::mutex logMu;
    // This is its own static mutex rather than `mu`, so a caller may log whether or not it holds
    // `mu`.
    std::lock_guard lock(logMu);
    std::cout << line << std::endl;
}

void Service::seedDemo()
{
    // The address is normalized before the lookup so it matches the form the demo account is
    // stored under.
    const std::string email = normalEmail(settings.demoEmail);
    if (!db.scalar("SELECT id FROM users WHERE email = ?", email)) {
        // The demo account is created verified and upgraded to Premium for 30 days (30 × 86400 =
        // 2,592,000 seconds from now). It also gets one unread staff message, so support_unread
        // starts at 1.
        int64_t id = createUser(email, passwordHash(settings.demoPassword), true, std::nullopt, "");
        db.run("UPDATE users SET plan_name = 'Premium', plan_expires_at = ? WHERE id = ?",
               nowSeconds() + 30 * 86400, id);
        db.run("INSERT INTO support(user_id, text, from_admin, at, read) VALUES(?, ?, 1, ?, 0)", id,
               std::string("Welcome to QarnVPN! Write to us here whenever you need help."),
               nowSeconds());
    } else {
        // The password is a setting: follow it when it changed between starts.
        Stmt s = db.query("SELECT pw_hash FROM users WHERE email = ?", email);
        // If the stored hash no longer matches the configured password, it is rehashed; a password
        // that already matches is left alone.
        if (s.step() && !passwordMatches(s.text(0), settings.demoPassword))
            db.run("UPDATE users SET pw_hash = ? WHERE email = ?",
                   passwordHash(settings.demoPassword), email);
    }
}

int64_t Service::createUser(const std::string &email, const std::string &pwHash, bool verified,
                            std::optional<int64_t> referredBy, const std::string &signupDevice)
{
    std::string code;
    // Draws referral codes until one is unused, so the code column never holds duplicates.
    do
        code = referralCode();
    while (db.scalar("SELECT id FROM users WHERE referral_code = ?", code));
    // Plan, quota and device limit are copied from the settings at creation time, so later changes
    // to those settings leave existing accounts as they were. An empty signup device is stored as
    // NULL.
    db.run("INSERT INTO users(email, pw_hash, verified, created_at, referral_code, referred_by, "
           "signup_device, plan_name, daily_quota_gb, max_devices, vpn_uuid, vpn_secret) "
           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           email, pwHash, int64_t(verified), nowSeconds(), code, referredBy,
           signupDevice.empty() ? std::optional<std::string>() : signupDevice, settings.planName,
           settings.dailyQuotaGb, int64_t(settings.maxDevices), uuid4(), randomToken(18));
    // The new id must be read right after the INSERT, before the UPDATEs below.
    const int64_t id = db.lastId();
    // Shadowsocks in this core takes one account per inbound: give each account its own port.
    for (const auto &s : servers)
        if (s.protocol == "ss")
            db.run("UPDATE users SET ss_port = ? WHERE id = ?", int64_t(usablePort(s.host, 0)), id);
    return id;
}

Caller Service::authenticate(const httplib::Request &req)
{
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // Requires "Bearer " followed by at least one character; a bare "Bearer " is rejected as well.
    if (auth.size() <= prefix.size() || auth.compare(0, prefix.size(), prefix) != 0)
        throw ApiError(401, "invalid_token");
    // Only the token's hash is looked up, and only among access tokens, so a refresh token sent
    // here finds no row.
    Stmt s = db.query("SELECT t.expires_at, s.id, s.user_id, s.device_id, s.revoked, u.suspended, "
                      "u.inactive "
                      "FROM tokens t JOIN sessions s ON s.id = t.session_id "
                      "JOIN users u ON u.id = s.user_id WHERE t.hash = ? AND t.kind = 'access'",
                      tokenHash(auth.substr(prefix.size())));
    if (!s.step())
        throw ApiError(401, "invalid_token");
    // Checks run in this order: revocation, suspension, inactivity, then expiry. A revoked session
    // therefore reports its revocation even when its token has also expired. Only the
    // device_removed and token_reused reasons are passed to the client; any other reason becomes
    // invalid_token.
    if (!s.isNull(4)) {
        const std::string why = s.text(4);
        throw ApiError(401,
                       why == "device_removed" || why == "token_reused" ? why : "invalid_token");
    }
    if (s.i64(5))
        throw ApiError(403, "account_suspended");
    if (s.i64(6))
        throw ApiError(403, "account_inactive");
    // A token whose expiry equals the current second already counts as expired.
    if (s.i64(0) <= nowSeconds())
        throw ApiError(401, "token_expired");
    Caller c{s.i64(2), s.i64(1), s.i64(3)};
    // Every authenticated request refreshes the device's last_seen_at, which `me` reports.
    db.run("UPDATE devices SET last_seen_at = ? WHERE id = ?", nowSeconds(), c.deviceId);
    return c;
}

void Service::refuseWhenThrottled()
{
    // Only the exact meta value "1" turns throttling on.
    if (db.meta("throttle") == "1")
        throw ApiError(429, "too_many_requests");
}

json Service::newSession(int64_t userId, int64_t deviceId)
{
    db.run("INSERT INTO sessions(user_id, device_id, created_at) VALUES(?, ?, ?)", userId, deviceId,
           nowSeconds());
    return issueTokens(db.lastId());
}

json Service::issueTokens(int64_t sessionId)
{
    // Only hashes are stored, so the plain tokens exist solely in this reply and cannot be read
    // back from the database.
    const std::string access = randomToken(), refresh = randomToken();
    const int64_t now = nowSeconds();
    db.run("INSERT INTO tokens(hash, kind, session_id, expires_at) VALUES(?, 'access', ?, ?)",
           tokenHash(access), sessionId, now + settings.accessTtl);
    db.run("INSERT INTO tokens(hash, kind, session_id, expires_at) VALUES(?, 'refresh', ?, ?)",
           tokenHash(refresh), sessionId, now + settings.refreshTtl);
    // Keep the table small, but only at sessions that are over: while a session can still be
    // renewed, its expired access tokens answer token_expired (a renewal follows), not
    // invalid_token (which signs the user out), however long the device sat idle.
    db.run("DELETE FROM tokens WHERE kind = 'access' AND expires_at < ? AND session_id IN ("
           "SELECT id FROM sessions WHERE revoked IS NOT NULL OR NOT EXISTS ("
           "SELECT 1 FROM tokens r WHERE r.session_id = sessions.id AND r.kind = 'refresh' "
           "AND r.used_at IS NULL AND r.expires_at > ?))",
           now - 86400, now);
    // expires_in is the access lifetime in seconds; the default of 900 gives the client 15
    // minutes.
    return {{"access_token", access},
            {"refresh_token", refresh},
            {"token_type", "bearer"},
            {"expires_in", settings.accessTtl}};
}

int64_t Service::attachDevice(int64_t userId, const DeviceInfo &d)
{
    const int64_t now = nowSeconds();
    // A device already attached under the same key is reused and refreshed in place, so logging in
    // again from it does not count against the limit.
    if (auto id =
            db.scalar("SELECT id FROM devices WHERE user_id = ? AND device_key = ? AND removed = 0",
                      userId, d.key)) {
        db.run("UPDATE devices SET name = ?, platform = ?, app_version_code = ?, last_seen_at = ? "
               "WHERE id = ?",
               d.name, d.platform, d.versionCode, now, *id);
        return *id;
    }
    // Removed devices are not counted. With max_devices 3 and three active devices, `used >= max`
    // holds and a fourth is refused.
    const int64_t used =
        *db.scalar("SELECT COUNT(*) FROM devices WHERE user_id = ? AND removed = 0", userId);
    const int64_t max = *db.scalar("SELECT max_devices FROM users WHERE id = ?", userId);
    if (used >= max)
        throw ApiError(403, "device_limit_reached");
    db.run("INSERT INTO devices(user_id, device_key, name, platform, app_version_code, created_at, "
           "last_seen_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
           userId, d.key, d.name, d.platform, d.versionCode, now, now);
    return db.lastId();
}

void Service::sendCode(const std::string &email, const std::string &purpose)
{
    const int64_t now = nowSeconds();
    // The limit counts every code sent to this address for this purpose in the last hour, finished
    // or not. With codesPerHour 5, the sixth request within the hour gets too_many_codes.
    const int64_t recent =
        *db.scalar("SELECT COUNT(*) FROM codes WHERE email = ? AND purpose = ? AND created_at > ?",
                   email, purpose, now - 3600);
    if (recent >= settings.codesPerHour)
        throw ApiError(429, "too_many_codes");
    const std::string code = sixDigitCode();
    // Closes any earlier pending codes, so only the newest one can be used.
    db.run("UPDATE codes SET done = 1 WHERE email = ? AND purpose = ? AND done = 0", email,
           purpose);
    db.run("INSERT INTO codes(email, purpose, hash, created_at, expires_at) VALUES(?, ?, ?, ?, ?)",
           email, purpose, tokenHash(purpose + ":" + code), now, now + settings.codeTtl);
    const std::string subject =
        purpose == "verify" ? "Confirm your QarnVPN e-mail" : "Your QarnVPN password reset code";
    // The lifetime is shown in whole minutes by integer division: 600 seconds reads "10 minutes",
    // and 90 seconds reads "1 minutes".
    const std::string body = "Your QarnVPN code is " + code + ". It is valid for " +
                             std::to_string(settings.codeTtl / 60) + " minutes.";
    db.run("INSERT INTO mailbox(email, subject, body, code, at) VALUES(?, ?, ?, ?, ?)", email,
           subject, body, code, now);
    log("mail to " + email + " (" + purpose + "): code " + code);
}

void Service::checkCode(const std::string &email, const std::string &purpose,
                        const std::string &code)
{
    // Only the newest open code for this address and purpose is checked.
    Stmt s = db.query("SELECT id, hash, expires_at, attempts FROM codes "
                      "WHERE email = ? AND purpose = ? AND done = 0 ORDER BY id DESC LIMIT 1",
                      email, purpose);
    if (!s.step())
        throw ApiError(400, "invalid_code");
    const int64_t id = s.i64(0);
    // Attempts are checked before expiry and before the code itself. After codeAttempts wrong
    // guesses (5 by default), even the right code gets too_many_attempts.
    if (s.i64(3) >= settings.codeAttempts)
        throw ApiError(429, "too_many_attempts");
    if (s.i64(2) <= nowSeconds())
        throw ApiError(400, "code_expired");
    if (tokenHash(purpose + ":" + code) != s.text(1)) {
        // Only a wrong guess is counted; an expired code's attempt count stays as it was.
        db.run("UPDATE codes SET attempts = attempts + 1 WHERE id = ?", id);
        throw ApiError(400, "invalid_code");
    }
    // A correct code is closed at once, so it cannot be used a second time.
    db.run("UPDATE codes SET done = 1 WHERE id = ?", id);
}

double Service::quotaGb(int64_t userId)
{
    Stmt s =
        db.query("SELECT daily_quota_gb, bonus_gb, bonus_until FROM users WHERE id = ?", userId);
    // An unknown user gets a quota of 0.
    if (!s.step())
        return 0;
    double q = s.dbl(0);
    // The bonus counts only while bonus_until lies in the future. For example, 2 GB daily plus a 1
    // GB bonus gives 3 until that moment passes.
    if (!s.isNull(2) && s.i64(2) > nowSeconds())
        q += s.dbl(1);
    return q;
}

int64_t Service::usedToday(int64_t userId)
{
    // Sums all of today's server rows for the user. A day with no usage rows yields 0.
    return db
        .scalar("SELECT SUM(bytes) FROM usage WHERE user_id = ? AND day = ?", userId, usageDay())
        .value_or(0);
}

VpnCreds Service::creds(int64_t userId)
{
    Stmt s = db.query("SELECT vpn_uuid, vpn_secret, ss_port FROM users WHERE id = ?", userId);
    VpnCreds c;
    if (s.step()) {
        c.uuid = s.text(0);
        c.secret = s.text(1);
        // The Shadowsocks password is the same stored secret as the Trojan password.
        c.ssPassword = s.text(1);
        // A NULL port becomes 0, which the `VpnCreds` comment defines as not provisioned. An
        // unknown user gets empty credentials.
        c.ssPort = s.isNull(2) ? 0 : int(s.i64(2));
    }
    return c;
}

json Service::me(const Caller &c)
{
    Stmt u = db.query("SELECT email, verified, plan_name, plan_expires_at, max_devices, "
                      "referral_code, bonus_gb, bonus_until FROM users WHERE id = ?",
                      c.userId);
    if (!u.step())
        throw ApiError(401, "invalid_token");
    const int64_t now = nowSeconds();
    json out;
    out["id"] = c.userId;
    out["email"] = u.text(0);
    // The client sees the inverse of the stored verified flag.
    out["verification_required"] = u.i64(1) == 0;
    json plan = {{"name", u.text(2)}};
    if (!u.isNull(3)) // a plan without an end has no expires_at at all
        plan["expires_at"] = isoTime(u.i64(3));
    out["plan"] = plan;
    const double quota = quotaGb(c.userId);
    out["daily_quota_gb"] = quota;
    out["max_devices"] = u.i64(4);
    if (!u.isNull(7) && u.i64(7) > now)
        out["bonus"] = {{"daily_gb", u.dbl(6)}, {"until", isoTime(u.i64(7))}};
    const std::string referral = u.text(5);

    json devices = json::array();
    Stmt d = db.query("SELECT id, name, platform, last_seen_at FROM devices "
                      "WHERE user_id = ? AND removed = 0 ORDER BY id",
                      c.userId);
    while (d.step()) {
        json device = {{"id", d.i64(0)},
                       {"platform", d.text(2)},
                       {"current", d.i64(0) == c.deviceId},
                       {"last_seen_at", isoTime(d.i64(3))}};
        if (!d.text(1).empty()) // a device that sent no name has none
            device["name"] = d.text(1);
        devices.push_back(device);
    }
    out["devices"] = devices;

    const int64_t used = usedToday(c.userId);
    // The quota is in GiB (1073741824 = 2^30 bytes): a 2 GB quota allows up to 2,147,483,648
    // bytes. Once today's total reaches that, every server is listed with enabled false.
    const bool enabled = double(used) < quota * 1073741824.0;
    const VpnCreds cr = creds(c.userId);
    json list = json::array();
    for (const auto &s : servers) {
        // Each server reports only its own share of today's bytes; the top-level used_today_bytes
        // is the total.
        const int64_t mine = db.scalar("SELECT bytes FROM usage WHERE user_id = ? AND "
                                       "server_id = ? AND day = ?",
                                       c.userId, int64_t(s.id), usageDay())
                                 .value_or(0);
        json j = {{"server_id", s.id},
                  {"name", s.name},
                  {"country_code", s.countryCode},
                  {"host", s.host},
                  {"available", s.available},
                  {"enabled", enabled},
                  {"links", json::array({shareLink(s, cr)})},
                  {"used_today_bytes", mine},
                  {"protocol", s.protocol}};
        if (!s.load.empty())
            j["load"] = s.load;
        list.push_back(j);
    }
    out["servers"] = list;
    // A fixed list with names in three languages; nothing about it comes from the database.
    out["upcoming_servers"] = json::array(
        {{{"country_code", "JP"}, {"names", {{"ar", "طوكيو"}, {"en", "Tokyo"}, {"tr", "Tokyo"}}}},
         {{"country_code", "CA"},
          {"names", {{"ar", "تورونتو"}, {"en", "Toronto"}, {"tr", "Toronto"}}}}});
    out["referral"] = {
        {"code", referral},
        {"count", *db.scalar("SELECT COUNT(*) FROM users WHERE referred_by = ?", c.userId)}};
    out["support_unread"] = *db.scalar(
        "SELECT COUNT(*) FROM support WHERE user_id = ? AND from_admin = 1 AND read = 0", c.userId);
    out["used_today_bytes"] = used;
    return out;
}

void Service::install(httplib::Server &srv)
{
    srv.set_payload_max_length(size_t(settings.upCap) + 1024);
    // Runs before routing, so oversized requests are refused from their Content-Length before the
    // body is read. Only /__up may go up to upCap; all other paths are held to jsonCap (64 KiB by
    // default).
    srv.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // Only the upload probe may carry a large body; refuse others before reading them.
        if (req.has_header("Content-Length")) {
            const std::string len = req.get_header_value("Content-Length");
            const int64_t cap = req.path == "/__up" ? settings.upCap : settings.jsonCap;
            // A length over 18 characters is refused without parsing, which keeps strtoll within
            // the int64 range.
            if (len.size() > 18 || std::strtoll(len.c_str(), nullptr, 10) > cap) {
                res.status = 413;
                res.set_content(R"({"detail":"too_large"})", "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    srv.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
            // A response that already has a body, such as a route's own JSON error, is left alone.
            // Only bare error statuses get a generic {"detail": ...} body.
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            const char *code = res.status == 404   ? "not_found"
                               : res.status == 405 ? "method_not_allowed"
                               : res.status == 413 ? "too_large"
                               : res.status >= 500 ? "server_error"
                                                   : "bad_request";
            res.set_content(json{{"detail", code}}.dump(), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // An ApiError becomes its own status and detail and is not logged. Any other exception is
    // logged with the method and path and answered with a generic 500.
    srv.set_exception_handler(
        [this](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const ApiError &e) {
                res.status = e.status;
                res.set_content(json{{"detail", e.detail}}.dump(), "application/json");
                return;
            } catch (const std::exception &e) {
                log(std::string("error in ") + req.method + " " + req.path + ": " + e.what());
            } catch (...) {
                log("unknown error in " + req.method + " " + req.path);
            }
            res.status = 500;
            res.set_content(R"({"detail":"server_error"})", "application/json");
        });
    // The route groups are added after the handlers above, so all of their routes share the same
    // size check and error shapes.
    installAuth(srv);
    installAccount(srv);
    installApp(srv);
    installSpeed(srv);
    installCaptcha(srv);
}
