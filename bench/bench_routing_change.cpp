// bench_routing_change <link> <rounds>: the time from a change on the settings page of what goes
// around the tunnel (RoutingController, as the page calls it) to that change in force for a
// running program, in whole-device mode through the application's own controller and driver.
// Run by bench-tunnel.sh as root inside the client namespace of its lab, entered for the network
// only (the helper finds programs in the machine's cgroup hierarchy).
//   applications: a program that fetches from the lab's target without a pause is checked
//     (`except`, by its path) and unchecked again; the figure ends at the start of its first
//     fetch that went the new way (directly, then through the core again);
//   sites: the name that program sends is added to the bypassed destinations and removed
//     again, which replaces the core behind the rules.
// Medians of `rounds` changes each way. A change that does not take effect within 20 s is said
// and fails the run; no figure is made up.
#include "support/await_task.h"

#include "core/storage.h"
#include "platform/vpncore/driver/process_core.h"
#include "screens/settings/routing_controller.h"
#include "state/vpn_controller.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The addresses of tools/netns-lab.sh.
constexpr char kTarget[] = "203.0.113.10";
constexpr char kClient[] = "192.0.2.2";
constexpr char kSite[] = "site.target.example";
constexpr qint64 kLimitNs = 20'000'000'000;

qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool answered(const std::string &reply)
{
    const std::size_t at = reply.find("peer ");
    return at != std::string::npos && reply.find_first_of("\r\n", at) != std::string::npos;
}

// One HTTP request to the target naming `host`: the address the target saw, or "none".
std::string fetch(const char *host)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    inet_pton(AF_INET, kTarget, &to.sin_addr);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        const std::string request = std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buffer[512];
            ssize_t n;
            // Done at the answer's line, not at the connection's end: through the core the
            // end comes only after the core's own linger once the target has closed.
            while (!answered(reply) && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                reply.append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    const std::size_t at = reply.find("peer ");
    if (at == std::string::npos)
        return "none";
    const std::string rest = reply.substr(at + 5);
    return rest.substr(0, rest.find_first_of("\r\n"));
}

// The probe: fetches without a pause and says when each fetch began and who the target saw.
int probeMain(const char *host)
{
    for (;;) {
        const qint64 start = nowNs();
        const std::string peer = fetch(host);
        std::printf("%lld %s\n", static_cast<long long>(start), peer.c_str());
        if (std::fflush(stdout) != 0)
            return 0;
    }
}

class Probe
{
public:
    Probe(const QString &program, const char *host)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, {QStringLiteral("--probe"), QString::fromLatin1(host)});
        m_process.waitForStarted(5000);
    }
    ~Probe()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Nanoseconds from `since` to the start of the first fetch begun after it that went the
    // wanted way (directly, or through the core); -1 when none did within the limit.
    qint64 waitFor(qint64 since, bool direct)
    {
        while (nowNs() - since < kLimitNs && m_process.state() == QProcess::Running) {
            while (m_process.canReadLine()) {
                const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
                if (words.size() != 2 || words[0].toLongLong() < since)
                    continue;
                const bool wasDirect = words[1] == kClient;
                if (words[1] != "none" && wasDirect == direct)
                    return words[0].toLongLong() - since;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            m_process.waitForReadyRead(5);
        }
        return -1;
    }

private:
    QProcess m_process;
};

double medianMs(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at((values.size() - 1) / 2) / 1e6;
}

int notMeasured(const QString &why)
{
    std::printf("settings change to rules in force, applications ms: not measured (%s)\n",
                qPrintable(why));
    std::printf("settings change to rules in force, sites ms: not measured (%s)\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--probe") == 0)
        return probeMain(argv[2]);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: bench_routing_change <link> <rounds>\n");
        return 64;
    }
    const int rounds = args.at(2).toInt();

    Storage storage;
    awaitTask(storage.init());
    VpnController *vpn = VpnController::instance(); // the one the settings page drives
    vpn->setStorage(&storage);
    vpn->setQuitFunction([] {});
    auto *core = new ProcessCore;
    core->setSystemProxy(nullptr); // no desktop in the lab
    core->setTunnelResolver(QString::fromLatin1(kTarget));
    vpn->setBackend(core);
    vpn->keeper()->setWatching(false);

    // The probe under a path of its own: the choice selects its program by that path.
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("probe"));
    if (!QFile::copy(QCoreApplication::applicationFilePath(), program) ||
        !QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner))
        return notMeasured(QStringLiteral("the probe program could not be copied"));

    awaitTask(vpn->setRoutingChoice(VpnController::AppRouting::Except, {}, {}));
    const QString failed = awaitTask(vpn->connect(args.at(1), QStringLiteral("bench")));
    const qint64 asked = nowNs();
    while (failed.isEmpty() && vpn->state() != VpnController::VpnState::Connected &&
           nowNs() - asked < kLimitNs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (vpn->state() != VpnController::VpnState::Connected ||
        core->activeMode() != TunnelMode::WholeDevice) {
        awaitTask(vpn->disconnect());
        return notMeasured(QStringLiteral("no whole-device session: ") + failed);
    }

    RoutingController page;
    page.setInstalled({});
    QList<qint64> appTimes, siteTimes;
    QString error;
    {
        Probe probe(program, kTarget);
        for (int round = 0; round < rounds && error.isEmpty(); ++round) {
            for (const bool checked : {true, false}) {
                const qint64 since = nowNs();
                page.setChecked(program, checked);
                const qint64 took = probe.waitFor(since, checked);
                if (took < 0) {
                    error = QStringLiteral("the program did not go %1 within 20 s")
                                .arg(checked ? "directly" : "through the core");
                    break;
                }
                appTimes << took;
            }
        }
    }
    if (error.isEmpty()) {
        Probe probe(QCoreApplication::applicationFilePath(), kSite);
        for (int round = 0; round < rounds && error.isEmpty(); ++round) {
            for (const bool listed : {true, false}) {
                const qint64 since = nowNs();
                if (listed)
                    page.addDestination(QString::fromLatin1(kSite));
                else
                    page.removeDestination(0);
                const qint64 took = probe.waitFor(since, listed);
                if (took < 0) {
                    error = QStringLiteral("the site did not go %1 within 20 s")
                                .arg(listed ? "directly" : "through the core");
                    break;
                }
                siteTimes << took;
            }
        }
    }
    awaitTask(vpn->disconnect());
    if (!error.isEmpty())
        return notMeasured(error);
    std::printf("settings change to rules in force, applications ms (median of %lld changes): "
                "%.1f\n",
                static_cast<long long>(appTimes.size()), medianMs(appTimes));
    // Each change as well: one that waited out a fetch in flight shows as about 2 s.
    const auto each = [](const char *what, const QList<qint64> &times) {
        QStringList all;
        for (qint64 ns : times)
            all << QString::number(double(ns) / 1e6, 'f', 1);
        std::printf("settings change to rules in force, %s ms each: %s\n", what,
                    qPrintable(all.join(u' ')));
    };
    each("applications (checked, unchecked, ...)", appTimes);
    each("sites (added, removed, ...)", siteTimes);
    std::printf("settings change to rules in force, sites ms (median of %lld changes, each a "
                "replaced core): %.1f\n",
                static_cast<long long>(siteTimes.size()), medianMs(siteTimes));
    return 0;
}
