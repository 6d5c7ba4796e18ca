#pragma once

#include "db.h"
#include "servers.h"
#include "settings.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace httplib
{
class Server;
struct Request;
} // namespace httplib

using nlohmann::json;

// Who is calling, once the bearer token has been checked.
struct Caller {
    int64_t userId;
    int64_t sessionId;
    int64_t deviceId;
};

struct DeviceInfo {
    std::string key, name, platform;
    std::optional<int64_t> versionCode;
};

// The whole state of the imitated service. Every handler takes `mu` around its use of `db`.
class Service
{
public:
    explicit Service(Settings s);

    Settings settings;
    Db db;
    std::mutex mu;
    std::vector<DemoServer> servers;
    // Called (without `mu` held) after a change that alters who may use the core.
    std::function<void()> onAccountsChanged;

    void seedDemo();
    void install(httplib::Server &srv);

    // Helpers shared by the route files; all expect `mu` to be held.
    Caller authenticate(const httplib::Request &req);
    void refuseWhenThrottled(); // too_many_requests while staff switched throttling on
    json newSession(int64_t userId, int64_t deviceId);
    json issueTokens(int64_t sessionId);
    int64_t attachDevice(int64_t userId, const DeviceInfo &d); // throws device_limit_reached
    void sendCode(const std::string &email, const std::string &purpose);
    void checkCode(const std::string &email, const std::string &purpose, const std::string &code);
    int64_t createUser(const std::string &email, const std::string &pwHash, bool verified,
                       std::optional<int64_t> referredBy, const std::string &signupDevice);
    json me(const Caller &c);
    double quotaGb(int64_t userId);
    int64_t usedToday(int64_t userId);
    VpnCreds creds(int64_t userId);
    void log(const std::string &line);

private:
    void installAuth(httplib::Server &srv);
    void installAccount(httplib::Server &srv);
    void installApp(httplib::Server &srv);
    void installSpeed(httplib::Server &srv);
    void installCaptcha(httplib::Server &srv);
};

// Request helpers (http_util.cpp).
json bodyObject(const httplib::Request &req, int64_t cap);
std::string needString(const json &body, const char *field, size_t minLen, size_t maxLen);
std::optional<std::string> optString(const json &body, const char *field, size_t maxLen);
DeviceInfo deviceInfo(const json &body);
bool validEmail(const std::string &email);
std::string normalEmail(std::string email);
bool isLoopback(const std::string &addr);
