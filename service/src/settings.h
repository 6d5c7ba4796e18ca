#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Every knob of the service. Defaults suit `./qarn run`; tests shorten lifetimes and limits.
// Sources, later ones winning: defaults, DATA/settings.json, QARN_SERVICE_<NAME> variables, flags.
struct Settings {
    int port = 0;
    std::string dataDir;
    bool core = true;
    bool demo = true;
    bool exitWithParent = false; // tests: never outlive the process that started us

    std::string demoEmail = "demo@qarn.local";
    std::string demoPassword = "demo-password";
    std::string pwhashCost = "interactive"; // interactive | min (tests: fast hashing)

    int64_t accessTtl = 900;         // seconds
    int64_t refreshTtl = 30 * 86400; // seconds
    int64_t codeTtl = 600;           // e-mail code life, seconds
    int codeAttempts = 5;            // wrong guesses per code before too_many_attempts
    int codesPerHour = 5;            // codes per address and purpose per hour (too_many_codes)
    int signupsPerHour = 30;         // registrations per client address per hour (rate_limited)
    int supportPerMinute = 5;        // support messages per account per minute
    bool onePerDevice = true;        // a device that registered an account cannot register another

    std::string captchaMode = "manual"; // manual | auto (solves itself) | error (reports a failure)
    int64_t captchaTtl = 120;           // life of a captcha token and of an unsolved challenge

    std::string planName = "Free";
    double dailyQuotaGb = 2;
    int maxDevices = 3;
    double referralBonusGb = 1;
    int referralBonusDays = 7;

    int64_t downCap = 100'000'000; // largest /__down answer, bytes
    int64_t upCap = 32 * 1048576;  // largest /__up body, bytes
    int64_t jsonCap = 64 * 1024;   // largest JSON body

    std::string subnet;    // 127.A.B: loopback /24 of the demo servers; random when empty
    int statsInterval = 2; // seconds between reads of the core's traffic counters
    std::string v2ray = "v2ray";
    std::string v2ctl = "v2ctl";
};

// Applies "--name value" / "--flag" arguments (and the file and environment layers) onto s.
// Returns an error text, or an empty string on success.
std::string loadSettings(Settings &s, const std::vector<std::string> &args);

std::string settingsUsage();
