#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class Service;

struct CoreUser {
    int64_t id;
    std::string uuid, secret;
    int ssPort;
    bool operator==(const CoreUser &) const = default;
};

// What answers on the demo servers' addresses: a v2ray server with one inbound per demo server
// (and per-user Shadowsocks inbounds), or, with --no-core, bare TCP listeners so that pings work.
// It also turns the core's per-user traffic counters into today's usage.
class Core
{
public:
    explicit Core(Service &svc);
    ~Core();
    void start(); // decides the ports synchronously; the core itself comes up in the background
    void stop();
    void wake(); // accounts changed: rebuild the core's user list now

    // The configuration for the given eligible users (exposed for tests of its shape).
    nlohmann::json config(const std::vector<CoreUser> &users) const;

private:
    void run();
    void listenBare();
    bool launch(const std::vector<CoreUser> &users);
    void collectStats();
    std::vector<CoreUser> eligibleUsers();
    bool ensureCertificate();

    Service &m_svc;
    std::thread m_thread;
    std::vector<std::thread> m_bare;
    std::vector<int> m_bareFds;
    std::mutex m_mu;
    std::mutex m_stopMu; // stop() may come from the signal thread and from main
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_wake = false;
    pid_t m_child = -1;
    int m_apiPort = 0;
    int m_ssPingPort = 0;
    std::string m_ssPingPassword;
    std::string m_certFile, m_keyFile;
};
