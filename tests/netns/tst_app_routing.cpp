// Per-application routing and bypassed ranges on a real kernel with a real v2ray core: probe
// processes inside an application's cgroup and outside it fetch from the lab's target over TCP
// and send it UDP; the target names who it saw (the core server, or the client directly) and
// the server namespace counts what came straight from the client. Root only; namespaces,
// cgroups, rules and processes are all made and removed here.
#include "support/await_task.h"
#include "support/netns_lab.h"
#include "support/test_env.h"

#include "core/storage.h"
#include "platform/vpncore/driver/process_core.h"
#include "state/vpn_controller.h"

#include <QDirIterator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const QString kHelper = QStringLiteral(QARN_BIN_QARN_TUNNEL_HELPER);
const QString kAppId = QStringLiteral("org.qarnlab.Probe-app");
constexpr char kOurs[] = "qarnvpn-app";

// --- the probe, a process of its own: waits for a line, then reports "tcp PEER" "udp PEER" ---

std::string peerIn(const std::string &reply)
{
    const std::size_t at = reply.find("peer ");
    if (at == std::string::npos)
        return "none";
    const std::string rest = reply.substr(at + 5);
    return rest.substr(0, rest.find_first_of("\r\n"));
}

sockaddr_in target(int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    inet_pton(AF_INET, "203.0.113.10", &to.sin_addr);
    return to;
}

bool readable(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 3000) > 0;
}

unsigned markOf(int fd)
{
    unsigned mark = 0;
    socklen_t size = sizeof mark;
    return ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &size) == 0 ? mark : ~0u;
}

std::string localOf(int fd)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = "none";
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0)
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

// The peer the target names for a datagram sent on `fd` (connected, or to the target).
std::string udpPeer(int fd, bool connected)
{
    const sockaddr_in to = target(7);
    std::string reply;
    const ssize_t sent =
        connected ? ::send(fd, "hello", 5, 0)
                  : ::sendto(fd, "hello", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent == 5 && readable(fd)) {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            reply.assign(buffer, std::size_t(n));
    }
    return peerIn(reply);
}

// Also names the route the connection took (its local address) and the socket's mark.
std::string probeTcp(std::string *local, unsigned *mark)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *mark = markOf(fd);
    const sockaddr_in to = target(80);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        *local = localOf(fd);
        const char request[] = "GET / HTTP/1.1\r\nHost: target\r\n\r\n";
        if (::write(fd, request, sizeof request - 1) > 0) {
            char buffer[512];
            ssize_t n;
            while (readable(fd) && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                reply.append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    return peerIn(reply);
}

std::string probeUdp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string peer = udpPeer(fd, false);
    ::close(fd);
    return peer;
}

bool awaitLine()
{
    for (char byte = 0; byte != '\n';) {
        if (::read(STDIN_FILENO, &byte, 1) != 1)
            return false;
    }
    return true;
}

// "--probe": on a line, "tcp PEER", "local ADDR", "mark N", "udp PEER". "--probe-early": its UDP
// sockets are made (one connected), then "ready"; sent on after the line: "udp PEER" for each.
// "--mark": the mark of a socket made now.
int probeMain(const std::string &mode)
{
    if (mode == "--mark") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::printf("mark %u\n", markOf(fd));
        return 0;
    }
    if (mode == "--probe-early") {
        const int connected = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int unconnected = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = target(7);
        if (::connect(connected, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        if (!awaitLine())
            return 1;
        std::printf("udp %s\n", udpPeer(connected, true).c_str());
        std::printf("udp %s\n", udpPeer(unconnected, false).c_str());
        return 0;
    }
    if (!awaitLine())
        return 1;
    std::string local = "none";
    unsigned mark = 0;
    std::printf("tcp %s\n", probeTcp(&local, &mark).c_str());
    std::printf("local %s\nmark %u\n", local.c_str(), mark);
    std::fflush(stdout);
    std::printf("udp %s\n", probeUdp().c_str());
    std::fflush(stdout);
    return 0;
}

// --- the test's side ---

QString cgroup2Root()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (line.contains(" - cgroup2 ") && fields.size() > 4 && fields[3] == "/" &&
            fields[4].startsWith("/sys/fs/cgroup"))
            return QString::fromLatin1(fields[4]);
    }
    return {};
}

QString cgroupOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("0::"))
            return QString::fromLatin1(line.mid(3));
    }
    return {};
}

// Every cgroup of ours anywhere in the hierarchy.
QStringList oursLeft(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName() == QLatin1String(kOurs))
            found << it.filePath();
    }
    return found;
}

bool tableExists()
{
    QByteArray tables;
    NetnsLab::run(QStringLiteral("nft"), {"list", "tables"}, &tables);
    return tables.contains("table inet qarnvpn");
}

struct Result {
    QString tcp, udp;
    QString local; // the TCP connection's own address: the route it took
    quint32 mark = 0;
    QStringList udps; // every "udp" line
    qint64 directPackets = 0;
};

// One probe process: started (in `cgroup` when given, else where the test is), then let go.
class Probe
{
public:
    Probe(const QString &program, const QString &cgroup,
          const QString &mode = QStringLiteral("--probe"))
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!cgroup.isEmpty()) {
            const QByteArray procs = QFile::encodeName(cgroup + QStringLiteral("/cgroup.procs"));
            m_process.setChildProcessModifier([procs] {
                FILE *file = std::fopen(procs.constData(), "w");
                if (!file || std::fputs("0\n", file) < 0 || std::fclose(file) != 0)
                    _exit(3);
            });
        }
        m_process.start(program, {mode});
        m_process.waitForStarted(5000);
    }
    ~Probe()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    qint64 pid() const { return m_process.processId(); }
    bool saidSomething() { return m_process.waitForReadyRead(10000); }
    Result run(NetnsLab &lab)
    {
        const qint64 before = lab.counters().direct4;
        m_process.write("\n");
        Result result = collect();
        result.directPackets = lab.counters().direct4 - before;
        return result;
    }
    Result collect()
    {
        Result result;
        m_process.waitForFinished(15000);
        for (const QByteArray &line : m_process.readAllStandardOutput().split('\n')) {
            if (line.startsWith("tcp "))
                result.tcp = QString::fromLatin1(line.mid(4));
            if (line.startsWith("udp "))
                result.udps << (result.udp = QString::fromLatin1(line.mid(4)));
            if (line.startsWith("local "))
                result.local = QString::fromLatin1(line.mid(6));
            if (line.startsWith("mark "))
                result.mark = line.mid(5).toUInt();
        }
        return result;
    }

private:
    QProcess m_process;
};

// A request by name to the target's address: only its name (HTTP Host, TLS server name) tells
// the core which it is.
QByteArray fetchByName(const QString &scheme, const QString &host)
{
    const int port = scheme == u"http" ? 80 : 443;
    QByteArray out;
    NetnsLab::run(QStringLiteral("curl"),
                  {"-sk", "--max-time", "5", "--noproxy", "*", "--resolve",
                   QStringLiteral("%1:%2:%3").arg(host).arg(port).arg(NetnsLab::kTarget.toString()),
                   QStringLiteral("%1://%2/").arg(scheme, host)},
                  &out);
    return out;
}

// The mark of a socket made now by a process in `cgroup`.
quint32 markIn(const QString &cgroup)
{
    return Probe(QCoreApplication::applicationFilePath(), cgroup, QStringLiteral("--mark"))
        .collect()
        .mark;
}

bool linkExists()
{
    return NetnsLab::run(QStringLiteral("ip"), {"link", "show", "dev", "qarn0"}) == 0;
}

const QString kLinkAddress = QStringLiteral("169.254.51.71");
constexpr quint32 kDirectAppMark = 0x5174;
constexpr quint32 kLinkAppMark = 0x5175;

enum class Way { Core, Direct, Nothing };

// Where both of a probe's requests went, as the target saw them.
Way wayOf(const Result &r)
{
    const QString client = NetnsLab::kClient.toString();
    const auto one = [&client](const QString &peer) {
        return peer == u"none" || peer.isEmpty() ? Way::Nothing
               : peer == client                  ? Way::Direct
                                                 : Way::Core;
    };
    return one(r.tcp) == one(r.udp) ? one(r.tcp) : Way::Nothing;
}

const char *name(Way way)
{
    return way == Way::Core ? "core" : way == Way::Direct ? "direct" : "nothing/mixed";
}

struct Session {
    ProcessCore core;
    QStringList states;

    Session(bool killSwitch, const AppRoutingChoice &routing)
    {
        core.setTunnelHelper(kHelper);
        core.setTunnelResolver(NetnsLab::kTarget.toString());
        core.setSystemProxy(nullptr);
        core.setTunnelOptions(TunnelOptions{TunnelMode::WholeDevice, killSwitch, routing});
        QObject::connect(&core, &CoreBackend::status, &core,
                         [this](const CoreStatus &s) { states.append(s.state); });
    }
    QString last() const { return states.value(states.size() - 1); }
};

// One request to a helper started by the test itself, as the client sends it: its answer line.
QByteArray askHelper(QProcess &helper, const QByteArray &line)
{
    helper.write(line + '\n');
    return helper.waitForReadyRead(10000) ? helper.readLine().trimmed() : QByteArray();
}

} // namespace

class TestAppRouting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void eachApplicationGoesAsChosen_data();
    void eachApplicationGoesAsChosen();
    void bypassedRangeGoesDirectly();
    void bypassedNameGoesDirectly_data();
    void bypassedNameGoesDirectly();
    void excludedApplicationOutlivesTheKillSwitch();
    void changedChoiceTakesEffectAndLeavesNothing();
    void nameAddedWhileConnectedGoesDirectly();
    void helperEndLeavesNothing_data();
    void helperEndLeavesNothing();
    void marksEndWithTheirCause_data();
    void marksEndWithTheirCause();
    void socketsMadeBeforeTheTunnelStayDirect();

private:
    void connect(Session &session);
    void disconnect(Session &session);
    QString makeScope();
    QString probeProgram();

    std::unique_ptr<NetnsLab> m_lab;
    std::unique_ptr<ScopedDataDir> m_data;
    QTemporaryDir m_bin;
    QString m_root;
    QStringList m_made; // cgroups this test made, deepest last
};

void TestAppRouting::initTestCase()
{
    m_root = cgroup2Root();
    QVERIFY2(!m_root.isEmpty(), "no cgroup v2 hierarchy under /sys/fs/cgroup: applications cannot "
                                "be told apart on this machine, so none of this can be tested");
    m_data = std::make_unique<ScopedDataDir>();
    m_lab = std::make_unique<NetnsLab>();
    QVERIFY2(m_lab->up(), qPrintable(m_lab->error()));
    QVERIFY2(QFile::exists(kHelper), "qarn-tunnel-helper is not built");
    QVERIFY2(oursLeft(m_root).isEmpty(), "cgroups of an earlier run are left");
    // Application A's executable: a copy of this program, which the helper finds by path.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), probeProgram()));
    QVERIFY(QFile::setPermissions(probeProgram(), QFile::ReadOwner | QFile::ExeOwner));
}

void TestAppRouting::cleanup()
{
    QVERIFY2(!tableExists(), "the rules outlived the session");
    QCOMPARE(oursLeft(m_root), QStringList());
}

void TestAppRouting::cleanupTestCase()
{
    for (auto it = m_made.crbegin(); it != m_made.crend(); ++it)
        QDir().rmdir(*it);
    m_lab.reset();
    m_data.reset();
}

QString TestAppRouting::probeProgram()
{
    return m_bin.filePath(QStringLiteral("probe-a"));
}

// A desktop's scope for application A under root's user manager, as systemd would name it.
// Refused where systemd manages the hierarchy: its tree is not ours to add to.
QString TestAppRouting::makeScope()
{
    if (QFile::exists(QStringLiteral("/run/systemd/system")))
        return {};
    QString path = m_root;
    const QString escaped = QString(kAppId).replace(u'-', QStringLiteral("\\x2d"));
    for (const QString &part :
         {QStringLiteral("user.slice"), QStringLiteral("user-0.slice"),
          QStringLiteral("user@0.service"), QStringLiteral("app.slice"),
          QStringLiteral("app-qarnlab-%1-%2.scope").arg(escaped).arg(getpid())}) {
        path += u'/' + part;
        if (!QFileInfo::exists(path)) {
            if (!QDir().mkdir(path))
                return {};
            m_made << path;
        }
    }
    return path;
}

void TestAppRouting::connect(Session &session)
{
    awaitTask(session.core.initialize());
    const QString config = session.core.convert(m_lab->server().link());
    awaitTask(session.core.start(CoreStartRequest{config, {}, "lab", "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(session.last(), QStringLiteral("CONNECTED"), 15000);
    QCOMPARE(session.core.activeMode(), TunnelMode::WholeDevice);
}

void TestAppRouting::disconnect(Session &session)
{
    awaitTask(session.core.stop());
    QCOMPARE(session.last(), QStringLiteral("DISCONNECTED"));
}

void TestAppRouting::eachApplicationGoesAsChosen_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("byScope"); // A by its desktop scope, else by its executable
    QTest::addColumn<int>("wayOfA");
    QTest::addColumn<int>("wayOfOthers");
    QTest::addColumn<bool>("killSwitch");
    using M = AppRoutingMode;
    for (const bool kill : {false, true}) {
        for (const bool scope : {false, true}) {
            const char *by = scope ? "scope" : "executable";
            const char *ks = kill ? ", kill switch" : "";
            QTest::addRow("all, A by %s%s", by, ks)
                << int(M::All) << scope << int(Way::Core) << int(Way::Core) << kill;
            QTest::addRow("except A by %s%s", by, ks)
                << int(M::Except) << scope << int(Way::Direct) << int(Way::Core) << kill;
            QTest::addRow("only A by %s%s", by, ks)
                << int(M::Only) << scope << int(Way::Core) << int(Way::Direct) << kill;
        }
    }
}

void TestAppRouting::eachApplicationGoesAsChosen()
{
    QFETCH(int, mode);
    QFETCH(bool, byScope);
    QFETCH(int, wayOfA);
    QFETCH(int, wayOfOthers);
    QFETCH(bool, killSwitch);
    const QString scope = byScope ? makeScope() : QString();
    if (byScope && scope.isEmpty())
        QSKIP("systemd manages this machine's cgroups: no test scopes beside its own");
    const AppRoutingChoice routing{AppRoutingMode(mode), {byScope ? kAppId : probeProgram()}, {}};

    // A is running before the tunnel comes up: the helper finds it as it is.
    Probe a(byScope ? QCoreApplication::applicationFilePath() : probeProgram(), scope);
    Probe other(QCoreApplication::applicationFilePath(), {});
    Session session(killSwitch, routing);
    connect(session);
    if (!byScope && routing.mode != AppRoutingMode::All)
        QTRY_VERIFY_WITH_TIMEOUT(cgroupOf(a.pid()).endsWith(QLatin1String(kOurs)), 5000);

    const Result ra = a.run(*m_lab);
    const Result ro = other.run(*m_lab);
    QVERIFY2(wayOf(ra) == Way(wayOfA), name(wayOf(ra)));
    QVERIFY2(wayOf(ro) == Way(wayOfOthers), name(wayOf(ro)));
    // Nothing meant for the tunnel left directly, and what was meant to go directly did.
    QCOMPARE(ra.directPackets > 0, Way(wayOfA) == Way::Direct);
    QCOMPARE(ro.directPackets > 0, Way(wayOfOthers) == Way::Direct);
    // The route device takes every tunnelled connection, told apart or not (its address is the
    // connection's own); what goes directly takes the card's.
    const auto local = [](int way) {
        return Way(way) == Way::Core ? kLinkAddress : NetnsLab::kClient.toString();
    };
    QCOMPARE(ra.local, local(wayOfA));
    QCOMPARE(ro.local, local(wayOfOthers));
    const AppRoutingMode m = AppRoutingMode(mode);
    QCOMPARE(ra.mark, m == AppRoutingMode::Except ? kDirectAppMark
                      : m == AppRoutingMode::Only ? kLinkAppMark
                                                  : 0u);
    QCOMPARE(ro.mark, 0u);
    disconnect(session);
}

void TestAppRouting::bypassedRangeGoesDirectly()
{
    // The target's range around the tunnel, for everyone, with no application told apart.
    Probe other(QCoreApplication::applicationFilePath(), {});
    Session session(true, AppRoutingChoice{AppRoutingMode::All, {}, {"203.0.113.0/24"}});
    connect(session);
    const Result r = other.run(*m_lab);
    QVERIFY2(wayOf(r) == Way::Direct, name(wayOf(r)));
    QVERIFY(r.directPackets > 0);
    disconnect(session);
}

void TestAppRouting::bypassedNameGoesDirectly_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("direct");
    QTest::newRow("http, listed") << "http"
                                  << "site.target.example" << true;
    QTest::newRow("tls, listed") << "https"
                                 << "site.target.example" << true;
    QTest::newRow("http, subdomain of listed") << "http"
                                               << "www.site.target.example" << true;
    QTest::newRow("http, not listed") << "http"
                                      << "other.target.example" << false;
    QTest::newRow("tls, not listed") << "https"
                                     << "other.target.example" << false;
}

void TestAppRouting::bypassedNameGoesDirectly()
{
    QFETCH(QString, scheme);
    QFETCH(QString, host);
    QFETCH(bool, direct);
    Session session(true, AppRoutingChoice{AppRoutingMode::All, {}, {"site.target.example"}});
    connect(session);
    // The connection goes to the target's address; only its name (HTTP Host, TLS server name)
    // tells the core which it is, and the core finds the address again through the tunnel.
    const NetnsLab::Counters before = m_lab->counters();
    const QByteArray out = fetchByName(scheme, host);
    const NetnsLab::Counters after = m_lab->counters();
    // The target has no TLS: a direct attempt shows in the counter, one through the core in
    // the core server's.
    QCOMPARE(after.direct4 > before.direct4, direct);
    if (scheme == u"http" && direct)
        QCOMPARE(out.trimmed(), "peer " + NetnsLab::kClient.toString().toLatin1());
    if (!direct)
        QVERIFY(after.server > before.server);
    disconnect(session);
}

void TestAppRouting::excludedApplicationOutlivesTheKillSwitch()
{
    Probe a(probeProgram(), {});
    Probe other(QCoreApplication::applicationFilePath(), {});
    Session session(true, AppRoutingChoice{AppRoutingMode::Except, {probeProgram()}, {}});
    connect(session);
    QTRY_VERIFY_WITH_TIMEOUT(cgroupOf(a.pid()).endsWith(QLatin1String(kOurs)), 5000);
    const qint64 core = session.core.corePid();
    QVERIFY(core > 0);
    ::kill(pid_t(core), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(session.last(), QStringLiteral("DISCONNECTED"), 10000);
    QVERIFY2(tableExists(), "the kill switch must hold after the core died");

    const Result ra = a.run(*m_lab);
    const Result ro = other.run(*m_lab);
    QVERIFY2(wayOf(ra) == Way::Direct, name(wayOf(ra)));
    QVERIFY2(wayOf(ro) == Way::Nothing, name(wayOf(ro)));
    QCOMPARE(ro.directPackets, 0);
    awaitTask(session.core.stop());
}

void TestAppRouting::changedChoiceTakesEffectAndLeavesNothing()
{
    Probe first(probeProgram(), {});
    const QString home = cgroupOf(first.pid());
    Session session(true, AppRoutingChoice{AppRoutingMode::Except, {probeProgram()}, {}});
    connect(session);
    QTRY_VERIFY_WITH_TIMEOUT(cgroupOf(first.pid()).endsWith(QLatin1String(kOurs)), 5000);

    // Started while connected: found within a moment too.
    Probe later(probeProgram(), {});
    QTRY_VERIFY_WITH_TIMEOUT(cgroupOf(later.pid()).endsWith(QLatin1String(kOurs)), 5000);
    const Result rl = later.run(*m_lab);
    QVERIFY2(wayOf(rl) == Way::Direct, name(wayOf(rl)));

    // Back to everything through the tunnel, in place: the process returns to its own cgroup,
    // ours goes, and its traffic takes the tunnel.
    QCOMPARE(awaitTask(session.core.changeRouting(AppRoutingChoice{})).refusal, QString());
    QCOMPARE(cgroupOf(first.pid()), home);
    QCOMPARE(oursLeft(m_root), QStringList());
    const Result rf = first.run(*m_lab);
    QVERIFY2(wayOf(rf) == Way::Core, name(wayOf(rf)));
    QCOMPARE(rf.directPackets, 0);

    // A choice the helper refuses leaves the running one as it was.
    QVERIFY(!awaitTask(session.core.changeRouting(
                           AppRoutingChoice{AppRoutingMode::Except, {"/no/such/program"}, {}}))
                 .refusal.isEmpty());
    QVERIFY(tableExists());
    disconnect(session);
}

// A bypassed name added on the settings' side while connected: the controller has the core
// replaced behind the rules (kill switch on), and meanwhile a program that keeps sending to
// the target over TCP and UDP never gets a packet out directly.
void TestAppRouting::nameAddedWhileConnectedGoesDirectly()
{
    const QString site = QStringLiteral("site.target.example");
    Storage storage;
    awaitTask(storage.init());
    // Recovery's own check that a new core carries, answered by the target through the tunnel.
    qputenv("QARN_PROBE_URL",
            QStringLiteral("http://%1/").arg(NetnsLab::kTarget.toString()).toUtf8());
    auto unset = qScopeGuard([] { qunsetenv("QARN_PROBE_URL"); });
    VpnController vpn;
    vpn.setStorage(&storage);
    vpn.setQuitFunction([] {});
    auto *core = new ProcessCore;
    core->setTunnelHelper(kHelper);
    core->setTunnelResolver(NetnsLab::kTarget.toString());
    core->setSystemProxy(nullptr);
    vpn.setBackend(core);
    vpn.keeper()->setWatching(false); // the lab's own changes are no network change
    awaitTask(vpn.setKillSwitch(true));
    QCOMPARE(awaitTask(vpn.connect(m_lab->server().link(), "lab")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(vpn.state(), VpnController::VpnState::Connected, 15000);
    QCOMPARE(core->activeMode(), TunnelMode::WholeDevice);
    QVERIFY(m_lab->counters().direct4 >= 0);
    const auto peer = [](const QByteArray &reply) {
        return QString::fromStdString(peerIn(reply.toStdString()));
    };
    const QString client = NetnsLab::kClient.toString();
    const QString before = peer(fetchByName("http", site));
    QVERIFY2(before != client && before != u"none", qPrintable(before));

    QProcess sender; // TCP and UDP to the target without a pause, all through the change
    sender.start(
        QStringLiteral("bash"),
        {"-c", QStringLiteral("while :; do curl -s --max-time 1 --noproxy '*' -o /dev/null "
                              "http://%1/; echo x >/dev/udp/%1/7; done")
                   .arg(NetnsLab::kTarget.toString())});
    QVERIFY(sender.waitForStarted(5000));
    auto stopSender = qScopeGuard([&sender] {
        sender.kill();
        sender.waitForFinished(5000);
    });
    const qint64 directBefore = m_lab->counters().direct4;
    const qint64 first = core->corePid();
    QList<VpnController::VpnState> states;
    bool reconnected = false;
    QObject::connect(&vpn, &VpnController::changed, &vpn, [&] {
        states.append(vpn.state());
        reconnected = reconnected || vpn.reconnecting();
    });
    QCOMPARE(awaitTask(vpn.setRoutingChoice(VpnController::AppRouting::All, {}, {site})),
             QString());
    QTRY_VERIFY_WITH_TIMEOUT(reconnected && !vpn.reconnecting(), 20000);
    QVERIFY(core->corePid() != first);
    stopSender.dismiss();
    sender.kill();
    sender.waitForFinished(5000);
    QCOMPARE(m_lab->counters().direct4, directBefore);
    for (const VpnController::VpnState state : std::as_const(states))
        QCOMPARE(state, VpnController::VpnState::Connected);

    // The new core has the name: it goes directly, a name not listed still through the tunnel.
    QCOMPARE(peer(fetchByName("http", site)), client);
    QVERIFY(m_lab->counters().direct4 > directBefore);
    // A name not listed goes to the server (by its name, as sniffed: see README), never directly.
    const NetnsLab::Counters beforeOther = m_lab->counters();
    fetchByName("http", "other.target.example");
    const NetnsLab::Counters afterOther = m_lab->counters();
    QCOMPARE(afterOther.direct4, beforeOther.direct4);
    QVERIFY(afterOther.server > beforeOther.server);
    awaitTask(vpn.disconnect());
    QCOMPARE(vpn.state(), VpnController::VpnState::Disconnected);
}

void TestAppRouting::helperEndLeavesNothing_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("client gone") << false;
    QTest::newRow("helper killed, next one cleans up") << true;
}

// The helper on its own, as a client that crashed leaves it: its input closes. Killed outright,
// nothing of it can clean up, so the next helper's start does.
void TestAppRouting::helperEndLeavesNothing()
{
    QFETCH(bool, killed);
    Probe a(probeProgram(), {});
    const QString home = cgroupOf(a.pid());
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(kHelper, {});
    QVERIFY(helper.waitForStarted(5000));
    const auto ask = [&helper](const QByteArray &line) { return askHelper(helper, line); };
    QCOMPARE(ask("route except exe=" + QFile::encodeName(probeProgram())), "ok");
    QCOMPARE(ask("apply tcp=1 udp=0 dns=2 server=198.51.100.1 kill=1"), "ok");
    QVERIFY(cgroupOf(a.pid()).endsWith(QLatin1String(kOurs)));
    if (killed) {
        helper.kill();
        QVERIFY(helper.waitForFinished(5000));
        QVERIFY(!oursLeft(m_root).isEmpty());
        helper.start(kHelper, {});
        QVERIFY(helper.waitForStarted(5000));
        QCOMPARE(ask("remove"), "ok");
    }
    helper.closeWriteChannel();
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(cgroupOf(a.pid()), home);
    QVERIFY(!tableExists());
    // cleanup() checks that no cgroup of ours is left anywhere.
}

void TestAppRouting::marksEndWithTheirCause_data()
{
    QTest::addColumn<QByteArray>("end");
    QTest::newRow("removed") << QByteArray("remove");
    QTest::newRow("helper killed") << QByteArray();
    QTest::newRow("choice changed") << QByteArray("route all");
}

// The marks of an excluded application's new sockets last exactly as long as the exclusion:
// not past its removal, a change of choice, or the helper's death with nothing to clean up.
void TestAppRouting::marksEndWithTheirCause()
{
    QFETCH(QByteArray, end);
    const QString scope = makeScope();
    if (scope.isEmpty())
        QSKIP("systemd manages this machine's cgroups: no test scopes beside its own");
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(kHelper, {});
    QVERIFY(helper.waitForStarted(5000));
    const auto ask = [&helper](const QByteArray &line) { return askHelper(helper, line); };
    QCOMPARE(markIn(scope), 0u);
    QCOMPARE(ask("route except app=" + kAppId.toUtf8()), "ok");
    QCOMPARE(ask("apply tcp=1 udp=0 dns=2 server=198.51.100.1 kill=1"), "ok");
    QCOMPARE(markIn(scope), kDirectAppMark);
    QVERIFY2(linkExists(), "the route device stays with an exclusion");
    if (end.isEmpty()) {
        helper.kill();
        QVERIFY(helper.waitForFinished(5000));
        QTRY_COMPARE_WITH_TIMEOUT(markIn(scope), 0u, 5000);
        helper.start(kHelper, {});
        QVERIFY(helper.waitForStarted(5000));
        QCOMPARE(ask("remove"), "ok");
    } else {
        QCOMPARE(ask(end), "ok");
        QCOMPARE(markIn(scope), 0u);
        QVERIFY(linkExists() == (end != "remove"));
    }
    helper.closeWriteChannel();
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(markIn(scope), 0u);
    QVERIFY(!linkExists());
}

// Sockets of an excluded application made before the tunnel, so before any mark (a socket
// belongs to the cgroup it was made in: this is the desktop's scope, which the application is
// in from its start). One connected then is routed again to the card under its old address; one
// that picks its address as it sends, which the route device's would be, leaves under the
// card's. Both reach the target directly rather than vanish into the route device.
void TestAppRouting::socketsMadeBeforeTheTunnelStayDirect()
{
    const QString scope = makeScope();
    if (scope.isEmpty())
        QSKIP("systemd manages this machine's cgroups: no test scopes beside its own");
    Probe a(QCoreApplication::applicationFilePath(), scope, QStringLiteral("--probe-early"));
    QVERIFY2(a.saidSomething(), "the probe made no sockets");
    Session session(true, AppRoutingChoice{AppRoutingMode::Except, {kAppId}, {}});
    connect(session);
    QVERIFY2(linkExists(), "the route device stays with an exclusion");
    const Result r = a.run(*m_lab);
    const QString client = NetnsLab::kClient.toString();
    QCOMPARE(r.udps, QStringList({client, client}));
    QVERIFY(r.directPackets > 0);
    disconnect(session);
}

int main(int argc, char **argv)
{
    for (const char *mode : {"--probe", "--probe-early", "--mark"}) {
        if (argc > 1 && std::strcmp(argv[1], mode) == 0)
            return probeMain(mode);
    }
    QCoreApplication app(argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "NOT RUN: %s\n", qPrintable(NetnsLab::unavailable()));
        return 77;
    }
    TestAppRouting test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app_routing.moc"
