// qarn-tunnel-helper: the only part of the client that runs as root (through pkexec, or
// directly when the client already is root). It reads requests, one per line, on standard
// input and answers "ok" or "error <reason>" on standard output:
//   apply tcp=N udp=N dns=N server=ADDR… kill=0|1   our table and policy route for this session;
//                                                   what goes to the core is held back until:
//   confirm                                         the ports are held by the session's core:
//                                                   redirect the machine's traffic to them
//   hold                                            hold back again what goes to the core (its
//                                                   replacement is on its way)
//   remove                                          take away everything of ours
//   route all|only|except [app=ID] [exe=PATH] [bypass=RANGE]…
//                                                   which applications and ranges go around
//                                                   the tunnel (app_selection.h); before apply,
//                                                   or later to change it in place
// Started as `qarn-tunnel-helper core PROGRAM ARG…` it does nothing of that: it starts the VPN
// core for its unprivileged caller's live session instead (core_launch.h).
// One session on the machine at a time (session_link.h). It runs in a session of its own, so a
// terminal's Ctrl+C or Ctrl+\ reaches only its client; when standard input closes, for whatever
// reason the client went away, or on any signal that would end it short of SIGKILL, everything
// of ours is removed before the helper exits (after a fault, by the helper executed afresh).
#include "app_cgroups.h"
#include "app_selection.h"
#include "cgroup_marks.h"
#include "core_launch.h"
#include "port_owner.h"
#include "session_link.h"
#include "system_tools.h"
#include "tunnel_rules.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using SystemTools::ip;
using SystemTools::nft;
using SystemTools::run;

namespace
{

volatile sig_atomic_t g_stop = 0;
// What a fault's handler hands to the helper executed in its place: the lock, the core.
char g_faultLock[16] = "-1";
char g_faultCore[16] = "-1";
int g_lockFd = -1;
int g_coreFd = -1;

void onSignal(int)
{
    g_stop = 1;
}

// Nothing else is safe after a fault: the helper is executed again, keeping the lock and the
// core's descriptor, and cleans up from a fresh start.
void onFault(int)
{
    if (g_lockFd >= 0)
        fcntl(g_lockFd, F_SETFD, 0);
    if (g_coreFd >= 0)
        fcntl(g_coreFd, F_SETFD, 0);
    char name[] = "qarn-tunnel-helper";
    char mode[] = "after-fault";
    char *argv[] = {name, mode, g_faultLock, g_faultCore, nullptr};
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char *envp[] = {path, nullptr};
    execve("/proc/self/exe", argv, envp);
    _exit(70);
}

void handleSignals()
{
    struct sigaction stop {
    };
    stop.sa_handler = onSignal; // no SA_RESTART: a signal ends the wait for input
    sigfillset(&stop.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT})
        sigaction(s, &stop, nullptr);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        sigaction(s, &stop, nullptr);
    struct sigaction fault {
    };
    fault.sa_handler = onFault;
    fault.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
        sigaction(s, &fault, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void reply(int fd, const std::string &text)
{
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

void removeSteps(const std::vector<std::vector<std::string>> &steps)
{
    for (const auto &step : steps) {
        const bool rule = step.at(1) == "rule";
        for (int i = 0; i < 16 && run(ip(), step, {}) == 0 && rule; ++i) {
        }
    }
}

std::string show(const std::vector<std::string> &args)
{
    std::string output;
    run(ip(), args, {}, nullptr, &output);
    return output;
}

std::string linkDetails()
{
    return show({"-d", "-o", "link", "show", "dev", TunnelRules::kLink});
}

// Ours alone: another program's entries under the same numbers and name stay.
void removeRules()
{
    run(nft(), {"delete", "table", "inet", TunnelRules::kTable}, {});
    // After the table: while it matched them, the applications' cgroups had to stay.
    AppCgroups::Hierarchy cgroups;
    std::string unused;
    if (cgroups.open(&unused))
        cgroups.release();
    removeSteps(TunnelRules::linkRemove());
    if (TunnelRules::linkIsOurs(linkDetails()))
        run(ip(), {"link", "del", "dev", TunnelRules::kLink}, {});
    removeSteps(TunnelRules::routingRemove());
}

std::string foreignEntries()
{
    const std::string routes =
        show({"-4", "route", "show", "table", std::to_string(TunnelRules::kRouteTable)}) +
        show({"-4", "route", "show", "table", std::to_string(TunnelRules::kLinkTable)});
    return TunnelRules::foreignEntries(show({"-4", "rule", "show"}), routes, linkDetails());
}

void endCore(int pidfd)
{
    if (pidfd < 0)
        return;
    syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    pollfd wait{pidfd, POLLIN, 0};
    if (poll(&wait, 1, 3000) <= 0)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
}

class Session
{
public:
    Session(uid_t caller, int lock, int listener)
        : m_caller(caller), m_lock(lock), m_listener(listener)
    {
        g_lockFd = lock;
        std::snprintf(g_faultLock, sizeof g_faultLock, "%d", lock);
    }

    void serve();
    void end();

private:
    std::string apply(const std::string &line);
    std::string route(const std::string &line);
    bool refreshSplit();
    bool markSockets(const AppSelection::Selection &selection);
    // kLink as the selection wants it: none, for every socket (the empty optional's opposite:
    // false), or for the marked ones alone (true).
    std::optional<bool> linkWanted() const;
    void setLink(std::optional<bool> wanted);
    void unroute();
    std::string confirm();
    std::string holdRequest();
    void remove();
    void registerCore();
    void reapCore();
    std::string batch(const std::vector<std::vector<std::string>> &steps);
    void setCore(int pidfd, pid_t pid);
    bool coreHoldsPorts() const;
    void hold();
    std::string load(bool redirect);

    uid_t m_caller;
    int m_lock;
    int m_listener;
    std::optional<TunnelRules::Request> m_request;
    bool m_routed = false;
    bool m_linked = false;           // kLink and its routes were made
    std::optional<bool> m_linkShape; // as linkWanted() was when kLink was last set
    bool m_redirecting = false;
    int m_core = -1; // pidfd of the core registered for this session
    pid_t m_corePid = 0;
    AppSelection::Selection m_selection;
    TunnelRules::Split m_split;
    AppCgroups::Hierarchy m_cgroups;
    CgroupMarks::Marker m_marks;
    bool m_marking = false; // the selected cgroups' sockets are marked as they are made
    bool m_markingTold = false;
};

void Session::setCore(int pidfd, pid_t pid)
{
    m_core = pidfd;
    m_corePid = pid;
    g_coreFd = pidfd;
    std::snprintf(g_faultCore, sizeof g_faultCore, "%d", pidfd);
}

std::string Session::load(bool redirect)
{
    std::string why;
    refreshSplit();
    // A cgroup found a moment ago may be gone by the time nft looks it up: once more.
    for (int attempt = 0;; ++attempt) {
        // Before the table counts a cgroup as told apart, so that fewer of its sockets are
        // made unmarked.
        m_marks.attach(m_marking ? m_split.cgroups : std::set<AppCgroups::Match>{},
                       [this](const AppCgroups::Match &m) { return m_cgroups.openDir(m); });
        if (run(nft(), {"-f", "-"}, TunnelRules::ruleset(*m_request, redirect, m_split), &why) == 0)
            break;
        if (attempt == 1 || !refreshSplit())
            return "nft: " + why;
    }
    m_redirecting = redirect;
    m_cgroups.release(m_split.cgroups);
    return {};
}

// The cgroups of the selected applications as they are now; true when they changed.
bool Session::refreshSplit()
{
    TunnelRules::Split split{m_selection.mode, {}, m_selection.bypass4, m_marking};
    if (m_selection.splitsApplications())
        split.cgroups = m_cgroups.refresh(m_selection, m_caller, {m_corePid});
    const bool changed = !(split == m_split);
    m_split = split;
    return changed;
}

// Our route device exists only for the speed of redirected connections, and its policy rule
// would take the machine's own connections there whoever makes them. With applications told
// apart it needs their sockets marked as they are made: routing is decided at connect(), before
// any packet shows its socket's cgroup. Without the marks it stays away and their connections
// take the ordinary routes.
std::optional<bool> Session::linkWanted() const
{
    if (!m_selection.splitsApplications())
        return false;
    if (!m_marking)
        return std::nullopt;
    return m_selection.mode == AppSelection::Mode::Only;
}

bool Session::markSockets(const AppSelection::Selection &selection)
{
    if (!selection.splitsApplications()) {
        m_marks.clear();
        return false;
    }
    std::string why;
    const bool only = selection.mode == AppSelection::Mode::Only;
    if (m_marks.load(only ? TunnelRules::kAppLinkMark : TunnelRules::kAppDirectMark, &why))
        return true;
    if (!m_markingTold)
        std::fprintf(stderr,
                     "no cgroup socket marks (bpf: %s): no %s while applications are "
                     "told apart\n",
                     why.c_str(), TunnelRules::kLink);
    m_markingTold = true;
    return false;
}

void Session::setLink(std::optional<bool> wanted)
{
    removeSteps(TunnelRules::linkRemove());
    if (TunnelRules::linkIsOurs(linkDetails()))
        run(ip(), {"link", "del", "dev", TunnelRules::kLink}, {});
    m_linked = false;
    m_linkShape = wanted;
    if (!wanted)
        return;
    // One process for the many routes: each `ip` started costs milliseconds of the connect.
    const std::string why = batch(TunnelRules::linkAdd(*m_request, m_selection.bypass4, *wanted));
    m_linked = why.empty();
    if (!m_linked) {
        std::fprintf(stderr, "no %s (ip: %s); connections keep the card's segment size\n",
                     TunnelRules::kLink, why.c_str());
        removeSteps(TunnelRules::linkRemove());
        if (TunnelRules::linkIsOurs(linkDetails()))
            run(ip(), {"link", "del", "dev", TunnelRules::kLink}, {});
    }
}

std::string Session::route(const std::string &line)
{
    std::string why;
    std::optional<AppSelection::Selection> selection = AppSelection::parseRoute(line, &why);
    if (!selection)
        return "error " + why;
    if (selection->splitsApplications() && !m_cgroups.open(&why))
        return "error " + why;
    const AppSelection::Selection before = m_selection;
    const bool wasMarking = m_marking;
    m_selection = *selection;
    m_marking = markSockets(m_selection);
    if (!m_routed)
        return "ok";
    const std::optional<bool> shape = linkWanted();
    const bool relink = shape != m_linkShape || (shape && before.bypass4 != m_selection.bypass4);
    // Away before the table changes and back after it: without it every socket takes the
    // ordinary routes and the table alone decides, so nothing is routed where it cannot go.
    if (relink)
        setLink(std::nullopt);
    // Replaced in one transaction, so a kill switch that holds never lapses.
    why = load(m_redirecting);
    if (!why.empty()) {
        m_selection = before;
        m_marking = wasMarking && markSockets(m_selection);
        load(m_redirecting);
        if (relink)
            setLink(linkWanted());
        return "error " + why;
    }
    if (relink)
        setLink(shape);
    return "ok";
}

// Every port the rules send traffic to is held by this session's core alone: the core the
// helper started for the caller, or, where the caller started its own (root), the caller's.
bool Session::coreHoldsPorts() const
{
    using namespace PortOwner;
    const std::vector<Socket> tcp = tcpSockets(), udp = udpSockets();
    std::set<unsigned long> inodes;
    if (m_core >= 0)
        inodes = socketsOf(m_corePid);
    const std::set<unsigned long> *of = m_core >= 0 ? &inodes : nullptr;
    const TunnelRules::Request &r = *m_request;
    return heldBy(tcp, r.tcpPort, true, m_caller, of) &&
           heldBy(tcp, r.dnsPort, true, m_caller, of) &&
           heldBy(udp, r.dnsPort, false, m_caller, of) &&
           (r.udpPort == 0 || heldBy(udp, r.udpPort, false, m_caller, of));
}

void Session::hold()
{
    if (m_redirecting && !load(false).empty())
        removeRules(); // better nothing than a redirection to whoever takes the ports
}

// One `ip -4 -batch -` for the steps: each `ip` started costs milliseconds of the connect.
std::string Session::batch(const std::vector<std::vector<std::string>> &steps)
{
    std::string lines, why;
    for (const auto &step : steps) {
        for (const std::string &word : step)
            lines += word + ' ';
        lines.back() = '\n';
    }
    if (lines.empty() || run(ip(), {"-4", "-batch", "-"}, lines, &why) == 0)
        return {};
    return why.empty() ? std::string("failed") : why;
}

std::string Session::apply(const std::string &line)
{
    std::string why;
    const std::optional<TunnelRules::Request> request = TunnelRules::parseApply(line, &why);
    if (!request)
        return "error " + why;
    // A registered core's configuration was checked against the ports it holds; a new set of
    // ports (the last core could not bind them) needs a new core.
    const bool portsChange =
        m_routed && m_request &&
        (request->tcpPort != m_request->tcpPort || request->udpPort != m_request->udpPort ||
         request->dnsPort != m_request->dnsPort);
    if (portsChange && m_core >= 0)
        return "error the session's ports cannot change while its core runs";
    const bool redirect = m_routed && m_redirecting;
    if (m_routed && m_linked && m_request) {
        // Another server (or its name now resolves elsewhere): its way out leaves kLink before
        // the table lets it out; the former server's exception goes.
        why = batch(TunnelRules::serverRoutesMove(*m_request, *request));
        if (!why.empty()) {
            unroute();
            m_request.reset();
            return "error ip: " + why;
        }
    }
    m_request = request;
    if (!m_routed) {
        if (const std::string taken = foreignEntries(); !taken.empty())
            return "error " + taken;
        removeRules(); // whatever an earlier session of ours left
        // The policy route goes in first and comes out last: while it is there, something of
        // ours may be left, and anyone can see it (`ip rule`) without privileges.
        for (const auto &step : TunnelRules::routingAdd()) {
            if (run(ip(), step, {}, &why) != 0) {
                removeRules();
                return "error ip: " + why;
            }
        }
    }
    const bool first = !m_routed;
    m_routed = true;
    // A second apply of a session replaces the table in one transaction and keeps the policy
    // route, so a kill switch that holds never lapses in between.
    why = load(redirect && coreHoldsPorts());
    if (!why.empty()) {
        unroute();
        return "error " + why;
    }
    // After the table and the marks: a socket of an application told apart finds its way.
    if (first && linkWanted())
        setLink(linkWanted());
    return "ok";
}

// Before the session's core is replaced: nothing may reach its ports until the next confirm,
// whoever takes them in between.
std::string Session::holdRequest()
{
    if (!m_routed)
        return "error no tunnel applied";
    const std::string why = load(false);
    if (why.empty())
        return "ok";
    unroute(); // better nothing than a redirection to whoever takes the ports
    m_request.reset();
    return "error " + why;
}

std::string Session::confirm()
{
    if (!m_routed)
        return "error no tunnel applied";
    // The client confirms once its core answers; its other inbounds may take a moment more,
    // and its launcher may still be on its way to register.
    bool held = coreHoldsPorts();
    for (int i = 0; i < 100 && !held && !g_stop; ++i) {
        pollfd wait{m_listener, POLLIN, 0};
        if (poll(&wait, 1, 50) > 0)
            registerCore();
        held = coreHoldsPorts();
    }
    if (!held)
        return "error the tunnel's ports are not held by this session's core";
    const std::string why = load(true);
    return why.empty() ? "ok" : "error " + why;
}

// Everything of ours goes, the marks' links with it; the choice stays for a later apply.
void Session::unroute()
{
    m_marks.attach({}, {});
    removeRules();
    m_routed = m_linked = m_redirecting = false;
    m_linkShape.reset();
}

void Session::remove()
{
    endCore(m_core);
    setCore(-1, 0);
    unroute();
    m_marks.clear();
    CoreLaunch::removeCopies();
    m_request.reset();
    m_selection = {};
    m_split = {};
    m_marking = false;
}

// The session's core ended, or failed to start.
void Session::reapCore()
{
    close(m_core);
    setCore(-1, 0);
    // A launcher that failed as the caller's user could not remove the copy itself.
    CoreLaunch::removeCopies();
    hold();
}

// A launcher (root, started through pkexec for a user) asks to become this session's core.
void Session::registerCore()
{
    const int peer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return;
    std::string line;
    pollfd wait{peer, POLLIN, 0};
    char buffer[64];
    while (line.find('\n') == std::string::npos && line.size() < 64 && poll(&wait, 1, 2000) > 0) {
        const ssize_t n = read(peer, buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, std::size_t(n));
    }
    line = line.substr(0, line.find('\n'));
    ucred who{};
    socklen_t size = sizeof who;
    std::string answer;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0 || who.uid != 0)
        answer = "error not the helper";
    else if (line != "core " + std::to_string(m_caller) || m_caller == 0)
        answer = "error the tunnel session belongs to another user";
    else if (!m_routed)
        answer = "error no tunnel applied";
    else if (m_core >= 0)
        answer = "error the session's core is already running";
    if (answer.empty()) {
        // Held while the launcher waits for this answer, so it is the process that becomes
        // the core.
        const int pidfd = int(syscall(SYS_pidfd_open, who.pid, 0));
        if (pidfd < 0) {
            answer = "error the core's process is gone";
        } else {
            fcntl(pidfd, F_SETFD, FD_CLOEXEC);
            setCore(pidfd, who.pid);
            const TunnelRules::Request &r = *m_request;
            answer = "ok tcp=" + std::to_string(r.tcpPort) + " udp=" + std::to_string(r.udpPort) +
                     " dns=" + std::to_string(r.dnsPort);
        }
    }
    reply(peer, answer);
    close(peer);
}

void Session::serve()
{
    std::string pending;
    std::array<char, 512> buffer{};
    while (!g_stop) {
        pollfd fds[3] = {{0, POLLIN, 0}, {m_listener, POLLIN, 0}, {m_core, POLLIN, 0}};
        // While redirecting, the ports are checked again now and then: a core that is not
        // ours (root's own) may end without our noticing, and its ports must not pass to others.
        // The selected applications' processes and scopes come and go: looked for as often.
        const bool tracking = m_routed && m_selection.splitsApplications();
        const int ready = poll(fds, m_core >= 0 ? 3 : 2, m_redirecting || tracking ? 500 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (m_core >= 0 && fds[2].revents)
            reapCore();
        if (m_redirecting && !coreHoldsPorts())
            hold();
        if (tracking && refreshSplit() && !load(m_redirecting).empty())
            unroute(); // a table that no longer loads: nothing rather than half of it
        if (fds[1].revents)
            registerCore();
        if (!fds[0].revents)
            continue;
        const ssize_t n = read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the client is gone
        pending.append(buffer.data(), std::size_t(n));
        if (pending.size() > 65536 && pending.find('\n') == std::string::npos) {
            reply(1, "error request too long");
            break;
        }
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "remove") {
                remove();
                reply(1, "ok");
            } else if (line == "confirm") {
                reply(1, confirm());
            } else if (line == "hold") {
                reply(1, holdRequest());
            } else if (line.rfind("apply ", 0) == 0) {
                reply(1, apply(line));
            } else if (line.rfind("route ", 0) == 0) {
                reply(1, route(line));
            } else {
                reply(1, "error unknown request");
            }
        }
    }
}

void Session::end()
{
    remove();
    close(m_listener);
    SessionLink::unlock(m_lock);
    g_lockFd = -1;
    SessionLink::removeSocketAndFolder();
}

// PKEXEC_UID names a caller through pkexec; a root caller has none.
std::optional<uid_t> caller()
{
    const char *text = getenv("PKEXEC_UID");
    if (!text)
        return getuid();
    char *end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (!*text || *end || errno || uid > 0xfffffffeUL)
        return std::nullopt;
    return uid_t(uid);
}

std::string readConfig()
{
    std::string config;
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t n = read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || config.size() > CoreConfig::kMaxSize)
            return config;
        config.append(buffer.data(), std::size_t(n));
    }
}

int startCore(int argc, char **argv)
{
    umask(022); // the core's copy is executed by the caller's user
    std::string why;
    const std::optional<CoreLaunch::Launch> launch = CoreLaunch::parse(
        std::vector<std::string>(argv + 2, argv + argc), getenv("PKEXEC_UID"), &why);
    std::optional<CoreConfig::SessionPorts> ports;
    if (launch)
        ports = SessionLink::join(launch->uid, &why);
    if (ports) {
        const std::string config = readConfig();
        why = CoreConfig::check(config, *ports);
        if (why.empty())
            why = CoreLaunch::exec(*launch, config);
    }
    const std::string line = "qarn-tunnel-helper: the core was not started: " + why + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
    return 1;
}

// Executed in place of a helper that faulted: with its lock (and so its session) still held,
// everything of ours goes; without it, nothing is touched.
int afterFault(char **argv)
{
    const int lock = std::atoi(argv[2]);
    const int core = std::atoi(argv[3]);
    if (geteuid() != 0 || !SessionLink::holds(lock))
        return 1;
    endCore(core);
    removeRules();
    CoreLaunch::removeCopies();
    SessionLink::unlock(lock);
    SessionLink::removeSocketAndFolder();
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "core")
        return startCore(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "after-fault")
        return afterFault(argv);
    umask(077);
    if (chdir("/") != 0)
        return 1;
    if (geteuid() != 0) {
        reply(1, "error the tunnel helper must run as root");
        return 1;
    }
    setsid(); // out of the terminal's process group: its signals go to the client
    handleSignals();
    const std::optional<uid_t> uid = caller();
    std::string why;
    if (!uid || !SessionLink::makeFolder(&why)) {
        reply(1, "error " + (uid ? why : std::string("bad PKEXEC_UID")));
        return 1;
    }
    const int lock = SessionLink::lock(&why);
    if (lock < 0) {
        reply(1, "error " + why);
        return 1;
    }
    const int listener = SessionLink::listen(&why);
    if (listener < 0) {
        SessionLink::unlock(lock);
        reply(1, "error " + why);
        return 1;
    }
    Session session(*uid, lock, listener);
    session.serve();
    session.end();
    return 0;
}
