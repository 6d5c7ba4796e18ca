// The signed-in account: /me, device removal and the support thread.
#include "api_error.h"
#include "clock.h"
#include "service.h"

#include <httplib.h>

namespace
{
// The statement must already be stepped onto a row whose columns are id, text, from_admin and at,
// in that order, as both support queries select them.
json supportMessage(Stmt &s)
{
    return {{"id", s.i64(0)},
            {"text", s.text(1)},
            {"from_admin", s.i64(2) != 0},
            {"at", isoTime(s.i64(3))}};
}
} // namespace

void Service::installAccount(httplib::Server &srv)
{
    srv.Get("/me", [this](const httplib::Request &req, httplib::Response &res) {
        std::unique_lock lock(mu);
        const Caller c = authenticate(req);
        res.set_content(me(c).dump(), "application/json");
    });

    // At most 18 digits keeps std::stoll within int64_t. Any other path under /me/devices/ reaches
    // the catch-all route registered next and gets the same 404.
    srv.Delete(R"(/me/devices/(\d{1,18}))", [this](const httplib::Request &req,
                                                   httplib::Response &res) {
        const int64_t id = std::stoll(req.matches[1]);
        std::unique_lock lock(mu);
        const Caller c = authenticate(req);
        // Because the update also matches user_id and removed = 0, a device of another account, an
        // unknown id and an already removed device all give the same 404.
        if (db.run("UPDATE devices SET removed = 1 WHERE id = ? AND user_id = ? AND removed = 0",
                   id, c.userId) != 1)
            throw ApiError(404, "device_not_found");
        // Revoking the device's sessions makes its refresh tokens fail with device_removed.
        db.run("UPDATE sessions SET revoked = 'device_removed' WHERE device_id = ? AND revoked IS "
               "NULL",
               id);
        res.set_content(R"({"ok":true})", "application/json");
    });
    srv.Delete(R"(/me/devices/.*)", [](const httplib::Request &, httplib::Response &) {
        throw ApiError(404, "device_not_found");
    });

    srv.Get("/me/support", [this](const httplib::Request &req, httplib::Response &res) {
        std::unique_lock lock(mu);
        const Caller c = authenticate(req);
        json list = json::array();
        Stmt s = db.query("SELECT id, text, from_admin, at FROM support WHERE user_id = ? "
                          "ORDER BY at, id",
                          c.userId);
        while (s.step())
            list.push_back(supportMessage(s));
        // Opening the thread marks admin replies as read; the user's own messages are inserted
        // with read = 1.
        db.run("UPDATE support SET read = 1 WHERE user_id = ? AND from_admin = 1", c.userId);
        res.set_content(json{{"messages", list}}.dump(), "application/json");
    });

    srv.Post("/me/support", [this](const httplib::Request &req, httplib::Response &res) {
        const json body = bodyObject(req, settings.jsonCap);
        std::string text = needString(body, "text", 1, 8000);
        const char *ws = " \t\r\n";
        text.erase(0, text.find_first_not_of(ws));
        // For all-whitespace text, the first erase empties the string. find_last_not_of then
        // returns npos, and npos + 1 wraps to 0, so the string stays empty and is refused below.
        text.erase(text.find_last_not_of(ws) + 1);
        if (text.empty())
            throw invalidField("text", "the message is empty");
        // The client allows 2000 characters; count code points, not bytes.
        size_t chars = 0;
        for (unsigned char ch : text)
            chars += (ch & 0xC0) != 0x80;
        if (chars > 2000)
            throw invalidField("text", "ensure this value has at most 2000 characters");
        std::unique_lock lock(mu);
        const Caller c = authenticate(req);
        const int64_t now = nowSeconds();
        // This is a sliding 60-second window over the user's own messages. With supportPerMinute
        // at 3, a fourth message within a minute gets 429.
        if (*db.scalar(
                "SELECT COUNT(*) FROM support WHERE user_id = ? AND from_admin = 0 AND at > ?",
                c.userId, now - 60) >= settings.supportPerMinute)
            throw ApiError(429, "too_many_messages");
        db.run("INSERT INTO support(user_id, text, from_admin, at, read) VALUES(?, ?, 0, ?, 1)",
               c.userId, text, now);
        // The row is read back so the reply carries the stored id and time, in the same shape that
        // GET /me/support returns.
        Stmt s = db.query("SELECT id, text, from_admin, at FROM support WHERE id = ?", db.lastId());
        s.step();
        res.set_content(json{{"ok", true}, {"message", supportMessage(s)}}.dump(),
                        "application/json");
    });
}
