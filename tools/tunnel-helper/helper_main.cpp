// qarn-tunnel-helper: the only part of the client that runs as root (through pkexec, or
// directly when the client already is root). It reads requests, one per line, on standard
// input and answers "ok" or "error <reason>" on standard output:
//   apply tcp=N udp=N dns=N server=ADDR… kill=0|1   our table and policy route for this session
//   remove                                          take away everything of ours
// Started as `qarn-tunnel-helper core PROGRAM ARG…` it does nothing of that: it starts the VPN
// core for its unprivileged caller instead (core_launch.h).
// When standard input closes, for whatever reason the client went away, or on SIGTERM, SIGINT
// or SIGHUP, everything of ours is removed before the helper exits. No shell is involved: nft
// and ip are executed directly, from fixed paths, with generated arguments.
#include "core_launch.h"
#include "tunnel_rules.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

std::string findTool(std::initializer_list<const char *> candidates)
{
    for (const char *path : candidates) {
        struct stat st{};
        // Root-owned and not writable by others: a root helper runs nothing a user could swap.
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
            !(st.st_mode & (S_IWGRP | S_IWOTH)) && access(path, X_OK) == 0)
            return path;
    }
    return {};
}

// Runs tool with args, feeding input on its standard input; the exit status, or -1. The first
// line of what it wrote to standard error goes to *message.
int run(const std::string &tool, const std::vector<std::string> &args, const std::string &input,
        std::string *message = nullptr)
{
    if (tool.empty()) {
        if (message)
            *message = "tool not found";
        return -1;
    }
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tool.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, nullptr};

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        execve(tool.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(err[0]);
        return -1;
    }
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += std::size_t(n);
    }
    close(in[1]);
    std::string errors;
    std::array<char, 1024> buffer{};
    for (;;) {
        const ssize_t n = read(err[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (errors.size() < 4096)
            errors.append(buffer.data(), std::size_t(n));
    }
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (message) {
        std::string line = errors.substr(0, errors.find('\n'));
        for (char &c : line) {
            if (c < 0x20 || c > 0x7e)
                c = ' ';
        }
        *message = line;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string &nft()
{
    static const std::string path = findTool({"/usr/sbin/nft", "/sbin/nft"});
    return path;
}

const std::string &ip()
{
    static const std::string path =
        findTool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    return path;
}

void removeSteps(const std::vector<std::vector<std::string>> &steps)
{
    for (const auto &step : steps) {
        const bool rule = step.at(1) == "rule";
        for (int i = 0; i < 16 && run(ip(), step, {}) == 0 && rule; ++i) {
        }
    }
}

void removeAll()
{
    CoreLaunch::removeCopies();
    run(nft(), {"delete", "table", "inet", TunnelRules::kTable}, {});
    removeSteps(TunnelRules::linkRemove());
    removeSteps(TunnelRules::routingRemove());
}

// A second apply of a session replaces the table in one transaction and keeps the policy
// route, so a kill switch that holds never lapses in between.
std::string apply(const std::string &line, bool *routed)
{
    std::string why;
    const std::optional<TunnelRules::Request> request = TunnelRules::parseApply(line, &why);
    if (!request)
        return "error " + why;
    if (!*routed) {
        removeAll(); // whatever an earlier session left
        // The policy route goes in first and comes out last: while it is there, something of
        // ours may be left, and anyone can see it (`ip rule`) without privileges.
        for (const auto &step : TunnelRules::routingAdd()) {
            if (run(ip(), step, {}, &why) != 0) {
                removeAll();
                return "error ip: " + why;
            }
        }
        // One process for the many routes: each `ip` started costs milliseconds of the connect.
        std::string batch;
        for (const auto &step : TunnelRules::linkAdd(*request)) {
            for (const std::string &word : step)
                batch += word + ' ';
            batch.back() = '\n';
        }
        if (run(ip(), {"-4", "-batch", "-"}, batch, &why) != 0) {
            std::fprintf(stderr, "no %s (ip: %s); connections keep the card's segment size\n",
                         TunnelRules::kLink, why.c_str());
            removeSteps(TunnelRules::linkRemove());
        }
        *routed = true;
    }
    if (run(nft(), {"-f", "-"}, TunnelRules::ruleset(*request), &why) != 0) {
        removeAll();
        *routed = false;
        return "error nft: " + why;
    }
    return "ok";
}

void reply(const std::string &text)
{
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(1, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

int startCore(int argc, char **argv)
{
    umask(022); // the core's copy is executed by the caller's user
    std::string why;
    const std::optional<CoreLaunch::Launch> launch =
        CoreLaunch::parse(std::vector<std::string>(argv + 2, argv + argc), getenv("PKEXEC_UID"),
                          &why);
    if (launch)
        why = CoreLaunch::exec(*launch);
    const std::string line = "qarn-tunnel-helper: the core was not started: " + why + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "core")
        return startCore(argc, argv);
    umask(077);
    if (chdir("/") != 0)
        return 1;
    if (geteuid() != 0) {
        reply("error the tunnel helper must run as root");
        return 1;
    }
    struct sigaction action{};
    action.sa_handler = onSignal; // no SA_RESTART: a signal ends the wait for input
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string pending;
    std::array<char, 512> buffer{};
    bool routed = false;
    while (!g_stop) {
        const ssize_t n = read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the client is gone
        pending.append(buffer.data(), std::size_t(n));
        if (pending.size() > 4096 && pending.find('\n') == std::string::npos) {
            reply("error request too long");
            break;
        }
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "remove") {
                removeAll();
                routed = false;
                reply("ok");
            } else if (line.rfind("apply ", 0) == 0) {
                reply(apply(line, &routed));
            } else {
                reply("error unknown request");
            }
        }
    }
    removeAll();
    return 0;
}
