// Start-up information, error reports and the developer's mailbox.
#include "api_error.h"
#include "clock.h"
#include "service.h"

#include <httplib.h>

void Service::installApp(httplib::Server &srv)
{
    // version stays 0 when version_code is absent, so such a client counts as older than any
    // configured code.
    srv.Get("/app/info", [this](const httplib::Request &req, httplib::Response &res) {
        int64_t version = 0;
        if (req.has_param("version_code")) {
            const std::string v = req.get_param_value("version_code");
            // At most nine digits keeps std::stoll in range. The 422 body is a list of
            // loc/msg/type entries, not a single code.
            if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
                throw ApiError(422, json::array({{{"loc", {"query", "version_code"}},
                                                  {"msg", "value is not a valid integer"},
                                                  {"type", "type_error.integer"}}}));
            version = std::stoll(v);
        }
        std::unique_lock lock(mu);
        json out;
        // Only the exact meta value "1" turns maintenance on.
        out["maintenance_mode"] = db.meta("maintenance") == "1";
        const std::string latest = db.meta("update_latest_code");
        if (!latest.empty()) {
            const std::string min = db.meta("update_min_code");
            // Example: with min 40 and latest 45, a client at 42 gets available true and required
            // false, while a client at 38 gets both true. Without update_min_code, required is
            // always false.
            const bool required = !min.empty() && version < std::stoll(min);
            const bool available = version < std::stoll(latest);
            // When the client is at or above latest and not below min, the update key is left out
            // entirely.
            if (required || available) {
                json u = {{"required", required},
                          {"available", available},
                          {"latest_version_code", std::stoll(latest)}};
                // A field the model lacks is left out, never sent empty.
                if (auto name = db.meta("update_latest_name"); !name.empty())
                    u["latest_version_name"] = name;
                if (auto m = db.meta("update_message"); !m.empty())
                    u["message"] = m;
                if (auto url = db.meta("update_url"); !url.empty())
                    u["download_url"] = url;
                out["update"] = u;
            }
        }
        json list = json::array();
        Stmt s = db.query("SELECT id, level, title, body, at FROM announcements ORDER BY id");
        while (s.step())
            list.push_back({{"id", s.i64(0)},
                            {"level", s.text(1)},
                            {"title", s.text(2)},
                            {"body", s.text(3)},
                            {"created_at", isoTime(s.i64(4))}});
        out["announcements"] = list;
        res.set_content(out.dump(), "application/json");
    });

    srv.Post("/app/report", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        // Every field is optional and capped at 2000; a missing field becomes an empty string.
        auto field = [&](const char *name) { return optString(body, name, 2000).value_or(""); };
        const std::string platform = field("platform"), version = field("version"),
                          where = field("where"), message = field("message");
        std::unique_lock lock(mu);
        db.run(
            "INSERT INTO reports(platform, version, \"where\", message, at) VALUES(?, ?, ?, ?, ?)",
            platform, version, where, message, nowSeconds());
        // Keep the most recent reports only.
        db.run("DELETE FROM reports WHERE id <= (SELECT MAX(id) FROM reports) - 1000");
        log("report from " + platform + " " + version + " at " + (where.empty() ? "-" : where) +
            ": " + message);
        res.set_content(R"({"ok":true})", "application/json");
    });

    srv.Get("/dev/mailbox", [this](const httplib::Request &req, httplib::Response &res) {
        // The developer endpoints answer only requests from a loopback address and return 403 to
        // anyone else.
        if (!isLoopback(req.remote_addr))
            throw ApiError(403, "forbidden");
        const std::string email = normalEmail(req.get_param_value("email"));
        std::unique_lock lock(mu);
        json list = json::array();
        // If the normalized email is empty, the condition ? = '' is true and every message is
        // listed; otherwise only messages to that address are listed.
        Stmt s = db.query("SELECT email, subject, body, code, at FROM mailbox "
                          "WHERE ? = '' OR email = ? ORDER BY id",
                          email, email);
        while (s.step())
            list.push_back({{"to", s.text(0)},
                            {"subject", s.text(1)},
                            {"body", s.text(2)},
                            {"code", s.text(3)},
                            {"at", isoTime(s.i64(4))}});
        res.set_content(json{{"messages", list}}.dump(), "application/json");
    });

    srv.Get("/dev/reports", [this](const httplib::Request &req, httplib::Response &res) {
        if (!isLoopback(req.remote_addr))
            throw ApiError(403, "forbidden");
        std::unique_lock lock(mu);
        json list = json::array();
        // Returns every kept report, which the pruning in /app/report bounds to ids within 1000 of
        // the newest.
        Stmt s =
            db.query("SELECT platform, version, \"where\", message, at FROM reports ORDER BY id");
        while (s.step())
            list.push_back({{"platform", s.text(0)},
                            {"version", s.text(1)},
                            {"where", s.text(2)},
                            {"message", s.text(3)},
                            {"at", isoTime(s.i64(4))}});
        res.set_content(json{{"reports", list}}.dump(), "application/json");
    });
}
