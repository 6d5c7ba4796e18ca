/*
 * Turns the service's setting names into values in a `Settings`. One table (`knobs`) maps each
 * name to a setter and marks whether it is a bare flag, and `apply` uses it for every source so
 * they all parse alike. `loadSettings` first finds the data folder, then layers settings.json, the
 * QARN_SERVICE_* environment variables and the command-line options, and checks the result last.
 * The first error stops loading and comes back as text; an empty string means success.
 * `settingsUsage` prints the same table.
 */
#include "settings.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

namespace
{

struct Knob {
    // A flag takes no value on the command line; it is given an empty string, which `toBool` reads
    // as true.
    bool isFlag; // takes no value on the command line
    std::function<void(Settings &, const std::string &)> set;
};

int64_t toInt(const std::string &v)
{
    size_t used = 0;
    // `stoll` throws on text that is not a number or is out of range; the check below also rejects
    // trailing characters, so "10s" fails. `apply` turns either failure into an error message.
    long long n = std::stoll(v, &used);
    if (used != v.size())
        throw std::invalid_argument(v);
    return n;
}

bool toBool(const std::string &v)
{
    // An empty value means true, so a bare --no-core sets core to false, while --no-core=0 leaves
    // core on.
    if (v == "1" || v == "true" || v == "on" || v == "yes" || v.empty())
        return true;
    if (v == "0" || v == "false" || v == "off" || v == "no")
        return false;
    throw std::invalid_argument(v);
}

const std::map<std::string, Knob> &knobs()
{
    // Built once on first use. Because it is a `std::map`, it is iterated in name order, which
    // fixes both the order of the environment pass and the order of the usage listing.
    static const std::map<std::string, Knob> k = {
        {"port", {false, [](Settings &s, auto &v) { s.port = int(toInt(v)); }}},
        {"data", {false, [](Settings &s, auto &v) { s.dataDir = v; }}},
        {"no-core", {true, [](Settings &s, auto &v) { s.core = !toBool(v); }}},
        {"no-demo", {true, [](Settings &s, auto &v) { s.demo = !toBool(v); }}},
        {"exit-with-parent", {true, [](Settings &s, auto &v) { s.exitWithParent = toBool(v); }}},
        {"demo-email", {false, [](Settings &s, auto &v) { s.demoEmail = v; }}},
        {"demo-password", {false, [](Settings &s, auto &v) { s.demoPassword = v; }}},
        {"pwhash-cost",
         {false,
          [](Settings &s, auto &v) {
              // Enumerated settings reject any other word, which surfaces as a bad-value error.
              if (v != "interactive" && v != "min")
                  throw std::invalid_argument(v);
              s.pwhashCost = v;
          }}},
        {"access-ttl", {false, [](Settings &s, auto &v) { s.accessTtl = toInt(v); }}},
        {"refresh-ttl", {false, [](Settings &s, auto &v) { s.refreshTtl = toInt(v); }}},
        {"code-ttl", {false, [](Settings &s, auto &v) { s.codeTtl = toInt(v); }}},
        {"code-attempts", {false, [](Settings &s, auto &v) { s.codeAttempts = int(toInt(v)); }}},
        {"codes-per-hour", {false, [](Settings &s, auto &v) { s.codesPerHour = int(toInt(v)); }}},
        {"signups-per-hour",
         {false, [](Settings &s, auto &v) { s.signupsPerHour = int(toInt(v)); }}},
        {"support-per-minute",
         {false, [](Settings &s, auto &v) { s.supportPerMinute = int(toInt(v)); }}},
        {"one-account-per-device",
         {false, [](Settings &s, auto &v) { s.onePerDevice = toBool(v); }}},
        {"captcha",
         {false,
          [](Settings &s, auto &v) {
              if (v != "manual" && v != "auto" && v != "error")
                  throw std::invalid_argument(v);
              s.captchaMode = v;
          }}},
        {"captcha-ttl", {false, [](Settings &s, auto &v) { s.captchaTtl = toInt(v); }}},
        {"plan-name", {false, [](Settings &s, auto &v) { s.planName = v; }}},
        {"daily-quota-gb", {false, [](Settings &s, auto &v) { s.dailyQuotaGb = std::stod(v); }}},
        {"max-devices", {false, [](Settings &s, auto &v) { s.maxDevices = int(toInt(v)); }}},
        {"referral-bonus-gb",
         {false, [](Settings &s, auto &v) { s.referralBonusGb = std::stod(v); }}},
        {"referral-bonus-days",
         {false, [](Settings &s, auto &v) { s.referralBonusDays = int(toInt(v)); }}},
        {"down-cap", {false, [](Settings &s, auto &v) { s.downCap = toInt(v); }}},
        {"up-cap", {false, [](Settings &s, auto &v) { s.upCap = toInt(v); }}},
        {"subnet", {false, [](Settings &s, auto &v) { s.subnet = v; }}},
        {"stats-interval", {false, [](Settings &s, auto &v) { s.statsInterval = int(toInt(v)); }}},
        {"v2ray", {false, [](Settings &s, auto &v) { s.v2ray = v; }}},
        {"v2ctl", {false, [](Settings &s, auto &v) { s.v2ctl = v; }}},
    };
    return k;
}

std::string apply(Settings &s, const std::string &name, const std::string &value,
                  const std::string &source)
{
    auto it = knobs().find(name);
    if (it == knobs().end())
        return source + ": unknown setting '" + name + "'";
    try {
        // Any exception from a setter, whether from parsing or from an enum check, becomes an
        // error naming the source, the setting and the value.
        it->second.set(s, value);
    } catch (const std::exception &) {
        return source + ": bad value for '" + name + "': " + value;
    }
    return {};
}

std::string envName(std::string name)
{
    std::string out = "QARN_SERVICE_";
    // Dashes become underscores and letters are upper-cased: "demo-email" reads
    // QARN_SERVICE_DEMO_EMAIL.
    for (char c : name)
        out += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::string loadSettings(Settings &s, const std::vector<std::string> &args)
{
    // The data folder decides where settings.json lives, so find it first.
    std::string data;
    // Only the two-word form "--data DIR" is looked for here. QARN_SERVICE_DATA is the fallback
    // when it is absent.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--data")
            data = args[i + 1];
    if (data.empty())
        if (const char *e = std::getenv("QARN_SERVICE_DATA"))
            data = e;
    if (!data.empty()) {
        std::ifstream in(data + "/settings.json");
        if (in) {
            // Parsing without exceptions turns bad JSON into a non-object, which is reported as an
            // error. A missing file is simply skipped.
            nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
            if (!j.is_object())
                return data + "/settings.json: not a JSON object";
            for (auto &[k, v] : j.items()) {
                // Non-string values are given to the setters as their JSON text: 8080 becomes
                // "8080", and true becomes "true", which `toBool` accepts.
                std::string text = v.is_string() ? v.get<std::string>() : v.dump();
                if (auto err = apply(s, k, text, "settings.json"); !err.empty())
                    return err;
            }
        }
    }
    for (auto &[name, knob] : knobs())
        if (const char *e = std::getenv(envName(name).c_str()))
            if (auto err = apply(s, name, e, envName(name)); !err.empty())
                return err;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Every argument must start with "--"; a stray word is an error rather than being ignored.
        if (a.rfind("--", 0) != 0)
            return "unexpected argument '" + a + "'";
        std::string name = a.substr(2), value;
        // In the "--name=value" form the name is not checked here; `apply` reports it if it is
        // unknown.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else {
            auto it = knobs().find(name);
            if (it == knobs().end())
                return "unknown option '" + a + "'";
            // A flag consumes no following argument; any other option takes the next argument as
            // its value, even one that begins with "--".
            if (!it->second.isFlag) {
                if (i + 1 >= args.size())
                    return "option '" + a + "' needs a value";
                value = args[++i];
            }
        }
        if (auto err = apply(s, name, value, "option"); !err.empty())
            return err;
    }
    // These checks run after all layers, so any one source may supply the value.
    if (s.dataDir.empty())
        return "--data DIR is required";
    if (s.port < 0 || s.port > 65535)
        return "bad port";
    if (s.demoPassword.size() < 8)
        return "the demo password needs at least 8 characters";
    return {};
}

std::string settingsUsage()
{
    std::string out;
    // Flags are listed without " VALUE".
    for (auto &[name, knob] : knobs())
        out += "  --" + name + (knob.isFlag ? "" : " VALUE") + "\n";
    return out;
}
