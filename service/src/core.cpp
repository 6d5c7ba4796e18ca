#include "core.h"

#include "clock.h"
#include "crypto.h"
#include "net_util.h"
#include "process.h"
#include "service.h"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using nlohmann::json;

Core::Core(Service &svc) : m_svc(svc) {}

Core::~Core()
{
    stop();
}

void Core::start()
{
    // Each answering server wants port 443 of its own loopback address, which is what the
    // client's picker pings. Binding 443 needs privileges; fall back to a free port if denied.
    for (auto &s : m_svc.servers) {
        if (!s.answers)
            continue;
        const int port = usablePort(s.host, 443);
        if (port == 0) {
            m_svc.log("cannot bind " + s.host + "; server " + s.name + " will not answer");
            s.answers = false;
            continue;
        }
        if (port != 443)
            m_svc.log("port 443 of " + s.host + " is not available; " + s.name + " uses port " +
                      std::to_string(port) + " (pings on 443 will fail)");
        s.port = port;
    }
    for (auto &s : m_svc.servers)
        if (!s.answers)
            s.port = 443;
    if (!m_svc.settings.core) {
        listenBare();
        m_svc.log("no core: the demo servers answer pings but carry no traffic");
        return;
    }
    m_svc.onAccountsChanged = [this] { wake(); };
    m_thread = std::thread([this] { run(); });
}

void Core::stop()
{
    std::lock_guard stopping(m_stopMu);
    {
        std::lock_guard lock(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_bareFds)
        shutdown(fd, SHUT_RDWR);
    for (auto &t : m_bare)
        if (t.joinable())
            t.join();
    for (int fd : m_bareFds)
        close(fd);
    m_bare.clear();
    m_bareFds.clear();
}

void Core::wake()
{
    {
        std::lock_guard lock(m_mu);
        m_wake = true;
    }
    m_cv.notify_all();
}

void Core::listenBare()
{
    for (auto &s : m_svc.servers) {
        if (!s.answers)
            continue;
        int fd = listenOn(s.host, s.port);
        if (fd < 0)
            continue;
        m_bareFds.push_back(fd);
        m_bare.emplace_back([fd] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    return;
                }
                close(c);
            }
        });
    }
}

bool Core::ensureCertificate()
{
    const std::string dir = m_svc.settings.dataDir + "/tls";
    m_certFile = dir + "/trojan.crt";
    m_keyFile = dir + "/trojan.key";
    if (std::filesystem::exists(m_certFile) && std::filesystem::exists(m_keyFile))
        return true;
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    std::string out;
    const int rc = runCommand(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "3650", "-subj", std::string("/CN=") + kTrojanSni, "-addext",
         std::string("subjectAltName=DNS:") + kTrojanSni, "-keyout", m_keyFile, "-out", m_certFile},
        &out);
    chmod(m_keyFile.c_str(), 0600);
    if (rc != 0) {
        m_svc.log("openssl could not make the Trojan certificate (exit " + std::to_string(rc) +
                  ")");
        return false;
    }
    m_svc.log("made a self-signed certificate for " + std::string(kTrojanSni));
    return true;
}

std::vector<CoreUser> Core::eligibleUsers()
{
    std::lock_guard lock(m_svc.mu);
    std::vector<CoreUser> users;
    Stmt s = m_svc.db.query("SELECT id, vpn_uuid, vpn_secret, ss_port FROM users "
                            "WHERE verified = 1 AND suspended = 0 AND inactive = 0 ORDER BY id");
    std::vector<CoreUser> all;
    while (s.step())
        all.push_back({s.i64(0), s.text(1), s.text(2), s.isNull(3) ? 0 : int(s.i64(3))});
    for (auto &u : all)
        if (double(m_svc.usedToday(u.id)) < m_svc.quotaGb(u.id) * 1073741824.0)
            users.push_back(u);
    return users;
}

json Core::config(const std::vector<CoreUser> &users) const
{
    auto email = [](int64_t user, int server) {
        return "u" + std::to_string(user) + ".s" + std::to_string(server);
    };
    json inbounds = json::array();
    inbounds.push_back({{"tag", "api"},
                        {"listen", "127.0.0.1"},
                        {"port", m_apiPort},
                        {"protocol", "dokodemo-door"},
                        {"settings", {{"address", "127.0.0.1"}}}});
    for (const auto &s : m_svc.servers) {
        if (!s.answers)
            continue;
        json in = {{"tag", "s" + std::to_string(s.id)}, {"listen", s.host}, {"port", s.port}};
        json clients = json::array();
        if (s.protocol == "vless") {
            for (auto &u : users)
                clients.push_back({{"id", u.uuid}, {"email", email(u.id, s.id)}, {"level", 0}});
            in["protocol"] = "vless";
            in["settings"] = {{"clients", clients}, {"decryption", "none"}};
        } else if (s.protocol == "vmess") {
            for (auto &u : users)
                clients.push_back(
                    {{"id", u.uuid}, {"alterId", 0}, {"email", email(u.id, s.id)}, {"level", 0}});
            in["protocol"] = "vmess";
            in["settings"] = {{"clients", clients}};
        } else if (s.protocol == "trojan") {
            for (auto &u : users)
                clients.push_back(
                    {{"password", u.secret}, {"email", email(u.id, s.id)}, {"level", 0}});
            in["protocol"] = "trojan";
            in["settings"] = {{"clients", clients}};
            in["streamSettings"] = {
                {"network", "tcp"},
                {"security", "tls"},
                {"tlsSettings",
                 {{"certificates",
                   json::array({{{"certificateFile", m_certFile}, {"keyFile", m_keyFile}}})}}}};
        } else { // ss: one user per inbound in this core, so every user has a port of their own
            in["protocol"] = "shadowsocks";
            in["settings"] = {
                {"method", kSsMethod}, {"password", m_ssPingPassword}, {"network", "tcp,udp"}};
            for (auto &u : users)
                if (u.ssPort > 0)
                    inbounds.push_back(
                        {{"tag", "s" + std::to_string(s.id) + "-u" + std::to_string(u.id)},
                         {"listen", s.host},
                         {"port", u.ssPort},
                         {"protocol", "shadowsocks"},
                         {"settings",
                          {{"method", kSsMethod},
                           {"password", u.secret},
                           {"email", email(u.id, s.id)},
                           {"level", 0},
                           {"network", "tcp,udp"}}}});
        }
        inbounds.push_back(in);
    }
    return {
        {"log", {{"loglevel", "warning"}, {"access", "none"}}},
        {"stats", json::object()},
        {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
        {"policy", {{"levels", {{"0", {{"statsUserUplink", true}, {"statsUserDownlink", true}}}}}}},
        {"inbounds", inbounds},
        {"outbounds", json::array({{{"tag", "direct"}, {"protocol", "freedom"}},
                                   {{"tag", "block"}, {"protocol", "blackhole"}}})},
        // Traffic through the demo servers may only reach this machine.
        {"routing",
         {{"domainStrategy", "AsIs"},
          {"rules",
           json::array(
               {{{"type", "field"}, {"inboundTag", {"api"}}, {"outboundTag", "api"}},
                {{"type", "field"}, {"ip", {"127.0.0.0/8", "::1/128"}}, {"outboundTag", "direct"}},
                {{"type", "field"}, {"domain", {"full:localhost"}}, {"outboundTag", "direct"}},
                {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "block"}}})}}},
    };
}

bool Core::launch(const std::vector<CoreUser> &users)
{
    m_apiPort = usablePort("127.0.0.1", 0);
    const std::string cfg = config(users).dump();
    m_child = spawnChild({m_svc.settings.v2ray, "-config", "stdin:"}, cfg);
    if (m_child <= 0) {
        m_svc.log("cannot start " + m_svc.settings.v2ray);
        return false;
    }
    // Ready once the stats inbound accepts connections.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(m_child, &status, WNOHANG) == m_child) {
            m_svc.log("the core exited at start (status " + std::to_string(status) + ")");
            m_child = -1;
            return false;
        }
        std::string out;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_apiPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (up) {
            m_svc.log("core running (v2ray pid " + std::to_string(m_child) + ", " +
                      std::to_string(users.size()) + " accounts)");
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    m_svc.log("the core did not come up");
    return true;
}

void Core::collectStats()
{
    std::string out;
    const int rc =
        runCommand({m_svc.settings.v2ctl, "api", "--server=127.0.0.1:" + std::to_string(m_apiPort),
                    "StatsService.QueryStats", "pattern: \"user>>>\" reset: true"},
                   &out);
    if (rc != 0)
        return;
    static const std::regex re(
        R"re(name:\s*"user>>>u(\d+)\.s(\d+)>>>traffic>>>(?:uplink|downlink)"\s*(?:value:\s*(\d+))?)re");
    std::lock_guard lock(m_svc.mu);
    const std::string day = usageDay();
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
        const auto &m = *it;
        if (!m[3].matched)
            continue;
        m_svc.db.run("INSERT INTO usage(user_id, server_id, day, bytes) VALUES(?, ?, ?, ?) "
                     "ON CONFLICT(user_id, server_id, day) DO UPDATE SET bytes = bytes + "
                     "excluded.bytes",
                     std::stoll(m[1]), std::stoll(m[2]), day, std::stoll(m[3]));
    }
}

void Core::run()
{
    if (!ensureCertificate()) {
        for (auto &s : m_svc.servers)
            if (s.protocol == "trojan")
                s.answers = false;
    }
    m_ssPingPassword = randomToken(18);
    std::vector<CoreUser> running;
    bool haveRunning = false;
    int failures = 0;
    std::unique_lock lock(m_mu);
    while (!m_stop) {
        lock.unlock();
        if (m_child > 0) {
            int status = 0;
            if (waitpid(m_child, &status, WNOHANG) == m_child) {
                m_svc.log("the core exited (status " + std::to_string(status) + "); restarting");
                m_child = -1;
            } else {
                collectStats();
            }
        }
        std::vector<CoreUser> users = eligibleUsers();
        if (m_child <= 0 || !haveRunning || users != running) {
            if (m_child > 0)
                endChild(m_child);
            m_child = -1;
            // Ports may have been taken while no core held them.
            for (auto &u : users) {
                for (auto &s : m_svc.servers)
                    if (s.protocol == "ss" && s.answers) {
                        const int port = usablePort(s.host, u.ssPort);
                        if (port != u.ssPort) {
                            u.ssPort = port;
                            std::lock_guard db(m_svc.mu);
                            m_svc.db.run("UPDATE users SET ss_port = ? WHERE id = ?", int64_t(port),
                                         u.id);
                        }
                    }
            }
            if (launch(users)) {
                running = users;
                haveRunning = true;
                failures = 0;
            } else {
                ++failures;
            }
        }
        lock.lock();
        const int wait = failures ? std::min(30, 2 * failures) : m_svc.settings.statsInterval;
        m_cv.wait_for(lock, std::chrono::seconds(wait), [this] { return m_stop || m_wake; });
        m_wake = false;
    }
    lock.unlock();
    if (m_child > 0) {
        int status = 0;
        if (waitpid(m_child, &status, WNOHANG) != m_child) {
            collectStats(); // the last counts since the previous read
            endChild(m_child);
        }
        m_child = -1;
    }
}
