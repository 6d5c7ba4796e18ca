// The robot check shown in the client's web view. The page talks to the app only through
// window.QarnApp.onCaptchaToken(token) / onCaptchaError(code) / onCaptchaExpired().
#include "api_error.h"
#include "clock.h"
#include "crypto.h"
#include "service.h"

#include <httplib.h>

namespace
{
// Page template in which @MODE@ and @TTL@ are filled in per request. In modes "auto" and "error",
// the page ticks its own box after 300 ms. Solving POSTs to the relative path captcha/solve. On
// success the token goes to the app bridge, or is shown on the page when no bridge exists. After
// TTL seconds without a token, the page reports expiry and disables the box.
const char *kPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QarnVPN check</title>
<style>
  html, body { margin: 0; background: transparent; font-family: sans-serif; color: #14283C; }
  .wrap { display: flex; align-items: center; justify-content: center; min-height: 100vh; }
  .box { display: flex; align-items: center; gap: 14px; padding: 18px 22px; border-radius: 14px;
         background: #F4FAFC; border: 1px solid #DCE7EE; min-width: 240px; }
  #check { width: 30px; height: 30px; accent-color: #0BA88F; cursor: pointer; }
  #label { font-size: 17px; font-weight: 600; }
  #status { font-size: 13px; color: #5A6B7C; margin-top: 4px; min-height: 16px; }
</style></head>
<body><div class="wrap"><div class="box">
  <input type="checkbox" id="check" aria-label="I'm not a robot">
  <div><div id="label">I'm not a robot</div><div id="status"></div></div>
</div></div>
<script>
(function () {
  var MODE = "@MODE@", TTL = @TTL@;
  var box = document.getElementById("check"), status = document.getElementById("status");
  var done = false;
  function app() { return window.QarnApp || null; }
  function fail(code) {
    status.textContent = "The check failed (" + code + ").";
    box.checked = false; box.disabled = false;
    if (app()) app().onCaptchaError(code);
  }
  var expiry = setTimeout(function () {
    if (done) return;
    done = true; box.disabled = true;
    status.textContent = "The check expired.";
    if (app()) app().onCaptchaExpired();
  }, TTL * 1000);
  function solve() {
    if (done) return;
    box.disabled = true;
    status.textContent = "Checking…";
    var xhr = new XMLHttpRequest();
    xhr.open("POST", "captcha/solve");
    xhr.setRequestHeader("Content-Type", "application/json");
    xhr.onload = function () {
      var body = null;
      try { body = JSON.parse(xhr.responseText); } catch (e) {}
      if (xhr.status === 200 && body && typeof body.token === "string") {
        done = true; clearTimeout(expiry);
        status.textContent = "Done.";
        if (app()) app().onCaptchaToken(body.token);
        else status.textContent = "Token: " + body.token;
      } else {
        fail(body && typeof body.detail === "string" ? body.detail : "http_" + xhr.status);
      }
    };
    xhr.onerror = function () { fail("network"); };
    xhr.send("{}");
  }
  box.addEventListener("change", function () { if (box.checked) solve(); });
  if (MODE === "auto" || MODE === "error") {
    setTimeout(function () { box.checked = true; solve(); }, 300);
  }
})();
</script></body></html>
)HTML";

void replaceAll(std::string &s, const std::string &from, const std::string &to)
{
    // pos moves past the inserted text, so a replacement that contains from is not scanned again
    // and the loop always ends.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}
} // namespace

void Service::installCaptcha(httplib::Server &srv)
{
    // ?auto=1 changes only the page's mode; /captcha/solve still follows settings.captchaMode, so
    // error mode fails even on an auto page.
    srv.Get("/captcha", [this](const httplib::Request &req, httplib::Response &res) {
        std::string mode = settings.captchaMode;
        if (req.get_param_value("auto") == "1")
            mode = "auto";
        std::string page = kPage;
        replaceAll(page, "@MODE@", mode);
        replaceAll(page, "@TTL@", std::to_string(settings.captchaTtl));
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, "text/html; charset=utf-8");
    });

    srv.Post("/captcha/solve", [this](const httplib::Request &, httplib::Response &res) {
        // In error mode every solve fails, which the page reports through its fail path and
        // onCaptchaError.
        if (settings.captchaMode == "error")
            throw ApiError(400, "captcha_failed");
        // Only the token's hash is stored; the raw token goes to the client, and registration
        // spends it once.
        const std::string token = randomToken();
        std::unique_lock lock(mu);
        const int64_t now = nowSeconds();
        // Rows that expired more than an hour ago are pruned on each solve. Tokens that expired
        // more recently are kept but already refused by registration's expires_at check.
        db.run("DELETE FROM captcha WHERE expires_at < ?", now - 3600);
        // Example: a captchaTtl of 120 keeps the token valid until now + 120 s, the same span the
        // page's expiry timer uses.
        db.run("INSERT INTO captcha(hash, expires_at) VALUES(?, ?)", tokenHash(token),
               now + settings.captchaTtl);
        res.set_content(json{{"token", token}}.dump(), "application/json");
    });
}
