// `qarn-service admin <verb> --data DIR …`: staff actions on the same database as a running
// service (SQLite lets both write; the service reads these values on every request).
#include "admin.h"

#include "clock.h"
#include "db.h"
#include "service.h"

#include <iostream>
#include <map>

namespace
{

struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> opts;
    std::string get(const std::string &k) const
    {
        auto it = opts.find(k);
        if (it == opts.end())
            throw std::runtime_error("missing --" + k);
        return it->second;
    }
    std::string get(const std::string &k, const std::string &fallback) const
    {
        auto it = opts.find(k);
        return it == opts.end() ? fallback : it->second;
    }
};

Args parse(const std::vector<std::string> &in)
{
    Args a;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i].rfind("--", 0) == 0) {
            std::string key = in[i].substr(2);
            if (i + 1 < in.size() && in[i + 1].rfind("--", 0) != 0)
                a.opts[key] = in[++i];
            else
                a.opts[key] = "1";
        } else {
            a.words.push_back(in[i]);
        }
    }
    return a;
}

int64_t userId(Db &db, const Args &a)
{
    const std::string email = normalEmail(a.get("email"));
    auto id = db.scalar("SELECT id FROM users WHERE email = ?", email);
    if (!id)
        throw std::runtime_error("no account " + email);
    return *id;
}

bool onOff(const std::string &w)
{
    if (w == "on")
        return true;
    if (w == "off")
        return false;
    throw std::runtime_error("expected on or off");
}

} // namespace

std::string adminUsage()
{
    return R"(admin verbs (all take --data DIR):
  maintenance on|off
  announcement post --title T [--body B] [--level info|warning]
  announcement clear [--id N]
  update set --latest-code N [--latest-name S] [--min-code N] [--message S] [--url U]
  update clear
  support-reply --email E --text T
  suspend --email E [--off]
  verify --email E
  set-usage --email E --bytes N [--server ID]
  signups open|closed
  deactivate --email E [--off]
  block --email E | --device KEY [--off]
  captcha available|unavailable
  throttle on|off
  conflicts separate|merged
  age --days N
  expire-access [--email E]
)";
}

int runAdmin(const std::vector<std::string> &argv)
{
    try {
        const Args a = parse(argv);
        if (a.words.empty())
            throw std::runtime_error("missing verb");
        Db db(a.get("data") + "/service.db");
        migrate(db);
        const std::string verb = a.words[0];
        const std::string sub = a.words.size() > 1 ? a.words[1] : "";
        if (verb == "maintenance") {
            db.setMeta("maintenance", onOff(sub) ? "1" : "0");
        } else if (verb == "announcement" && sub == "post") {
            std::string level = a.get("level", "info");
            db.run("INSERT INTO announcements(level, title, body, at) VALUES(?, ?, ?, ?)", level,
                   a.get("title"), a.get("body", a.get("title")), nowSeconds());
            std::cout << db.lastId() << std::endl;
        } else if (verb == "announcement" && sub == "clear") {
            if (a.opts.count("id"))
                db.run("DELETE FROM announcements WHERE id = ?", std::stoll(a.get("id")));
            else
                db.run("DELETE FROM announcements");
        } else if (verb == "update" && sub == "set") {
            db.setMeta("update_latest_code", std::to_string(std::stoll(a.get("latest-code"))));
            db.setMeta("update_latest_name", a.get("latest-name", ""));
            db.setMeta("update_min_code", a.opts.count("min-code")
                                              ? std::to_string(std::stoll(a.get("min-code")))
                                              : "");
            db.setMeta("update_message", a.get("message", ""));
            db.setMeta("update_url", a.get("url", ""));
        } else if (verb == "update" && sub == "clear") {
            db.run("DELETE FROM meta WHERE key LIKE 'update_%'");
        } else if (verb == "support-reply") {
            db.run("INSERT INTO support(user_id, text, from_admin, at, read) VALUES(?, ?, 1, ?, 0)",
                   userId(db, a), a.get("text"), nowSeconds());
        } else if (verb == "suspend") {
            db.run("UPDATE users SET suspended = ? WHERE id = ?", int64_t(!a.opts.count("off")),
                   userId(db, a));
        } else if (verb == "verify") {
            db.run("UPDATE users SET verified = 1 WHERE id = ?", userId(db, a));
        } else if (verb == "set-usage") {
            const int64_t id = userId(db, a);
            const int64_t bytes = std::stoll(a.get("bytes"));
            const int64_t server = std::stoll(a.get("server", "1"));
            if (bytes < 0)
                throw std::runtime_error("bytes must not be negative");
            if (!a.opts.count("server"))
                db.run("DELETE FROM usage WHERE user_id = ? AND day = ?", id, usageDay());
            db.run("INSERT INTO usage(user_id, server_id, day, bytes) VALUES(?, ?, ?, ?) "
                   "ON CONFLICT(user_id, server_id, day) DO UPDATE SET bytes = excluded.bytes",
                   id, server, usageDay(), bytes);
        } else if (verb == "signups") {
            if (sub != "open" && sub != "closed")
                throw std::runtime_error("expected open or closed");
            db.setMeta("signups_closed", sub == "closed" ? "1" : "0");
        } else if (verb == "deactivate") {
            db.run("UPDATE users SET inactive = ? WHERE id = ?", int64_t(!a.opts.count("off")),
                   userId(db, a));
        } else if (verb == "block") {
            const bool byEmail = a.opts.count("email") > 0;
            const std::string kind = byEmail ? "email" : "device";
            const std::string value = byEmail ? normalEmail(a.get("email")) : a.get("device");
            if (a.opts.count("off"))
                db.run("DELETE FROM blocked WHERE kind = ? AND value = ?", kind, value);
            else
                db.run("INSERT OR IGNORE INTO blocked(kind, value) VALUES(?, ?)", kind, value);
        } else if (verb == "captcha") {
            if (sub != "available" && sub != "unavailable")
                throw std::runtime_error("expected available or unavailable");
            db.setMeta("captcha_unavailable", sub == "unavailable" ? "1" : "0");
        } else if (verb == "throttle") {
            db.setMeta("throttle", onOff(sub) ? "1" : "0");
        } else if (verb == "conflicts") {
            if (sub != "separate" && sub != "merged")
                throw std::runtime_error("expected separate or merged");
            db.setMeta("conflicts", sub);
        } else if (verb == "age") {
            // As if this many days had passed: every stored expiry moves into the past.
            const int64_t seconds = std::stoll(a.get("days")) * 86400;
            db.run("UPDATE tokens SET expires_at = expires_at - ?", seconds);
        } else if (verb == "expire-access") {
            // Every access token (of one account with --email) ends now; the renewal tokens stay.
            const int64_t past = nowSeconds() - 1;
            if (a.opts.count("email"))
                db.run("UPDATE tokens SET expires_at = MIN(expires_at, ?) WHERE kind = 'access' "
                       "AND session_id IN (SELECT id FROM sessions WHERE user_id = ?)",
                       past, userId(db, a));
            else
                db.run("UPDATE tokens SET expires_at = MIN(expires_at, ?) WHERE kind = 'access'",
                       past);
        } else {
            throw std::runtime_error("unknown verb '" + verb + (sub.empty() ? "" : " " + sub) +
                                     "'");
        }
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "qarn-service admin: " << e.what() << "\n" << adminUsage();
        return 2;
    }
}
