// Whole-device mode on a real kernel: a client namespace whose every kind of traffic must reach
// the target through a real v2ray core (the target answers with the address it saw), while the
// server namespace counts what arrives from the client straight to the target. Root only; the
// namespaces, the rules and the processes are all made and removed here.
#include "support/await_task.h"
#include "support/logind_standin.h"
#include "support/netns_lab.h"
#include "support/proc_status.h"
#include "support/real_polkit.h"
#include "support/test_env.h"

#include "core/storage.h"
#include "platform/health/sleep_watcher.h"
#include "platform/vpncore/driver/process_core.h"
#include "state/vpn_controller.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString kHelper = QStringLiteral(QARN_BIN_QARN_TUNNEL_HELPER);
const QHostAddress kStub(QStringLiteral("127.0.0.53"));

enum class Probe { Tcp, Udp, DnsStub, DnsTcp, Ipv6, CurlNoProxy, Ping };

// The target's "peer ADDR" answer, or nullopt when the request failed.
std::optional<QString> peerFrom(const QByteArray &reply)
{
    const qsizetype at = reply.indexOf("peer ");
    if (at < 0)
        return std::nullopt;
    return QString::fromLatin1(reply.mid(at + 5).split('\n').value(0).trimmed());
}

// A TCP connection straight to address:port as a program that knows no proxy makes it.
std::unique_ptr<QTcpSocket> connectTo(const QHostAddress &address, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->connectToHost(address, port);
    if (!socket->waitForConnected(3000))
        return nullptr;
    return socket;
}

std::optional<QString> httpGet(const QHostAddress &address)
{
    const std::unique_ptr<QTcpSocket> socket = connectTo(address, 80);
    if (!socket)
        return std::nullopt;
    socket->write("GET / HTTP/1.1\r\nHost: target\r\n\r\n");
    QByteArray reply;
    while (socket->waitForReadyRead(3000))
        reply += socket->readAll();
    reply += socket->readAll();
    return peerFrom(reply);
}

QByteArray dnsQuery()
{
    // id 0x5171, recursion desired, one question: lab.example A IN
    return QByteArray::fromHex("517101000001000000000000") +
           "\x03"
           "lab"
           "\x07"
           "example" +
           QByteArray("\x00\x00\x01\x00\x01", 5);
}

std::optional<QString> dnsAnswerAddress(const QByteArray &answer)
{
    if (answer.size() < 16 || answer.left(2) != QByteArray::fromHex("5171") ||
        qFromBigEndian<quint16>(answer.constData() + 6) != 1)
        return std::nullopt;
    const quint32 ip = qFromBigEndian<quint32>(answer.constData() + answer.size() - 4);
    return QHostAddress(ip).toString();
}

std::optional<QString> dnsOverUdp(const QHostAddress &server)
{
    QUdpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.writeDatagram(dnsQuery(), server, 53);
    if (!socket.waitForReadyRead(3000))
        return std::nullopt;
    QByteArray answer(int(socket.pendingDatagramSize()), 0);
    socket.readDatagram(answer.data(), answer.size());
    return dnsAnswerAddress(answer);
}

std::optional<QString> dnsOverTcp(const QHostAddress &server)
{
    const std::unique_ptr<QTcpSocket> socket = connectTo(server, 53);
    if (!socket)
        return std::nullopt;
    const QByteArray query = dnsQuery();
    char size[2];
    qToBigEndian(quint16(query.size()), size);
    socket->write(QByteArray(size, 2) + query);
    QByteArray reply;
    while (reply.size() < 2 + 16 && socket->waitForReadyRead(3000))
        reply += socket->readAll();
    return dnsAnswerAddress(reply.mid(2));
}

std::optional<QString> udpEcho()
{
    QUdpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.writeDatagram("hello", NetnsLab::kTarget, 7);
    if (!socket.waitForReadyRead(3000))
        return std::nullopt;
    QByteArray reply(int(socket.pendingDatagramSize()), 0);
    socket.readDatagram(reply.data(), reply.size());
    return peerFrom(reply);
}

std::optional<QString> curlNoProxy()
{
    // A proxy in the environment, which curl is told to ignore, as most programs do anyway.
    qputenv("http_proxy", "http://127.0.0.1:9");
    QByteArray out;
    const int rc = NetnsLab::run(
        QStringLiteral("curl"),
        {"-s", "--max-time", "5", "--noproxy", "*", "http://" + NetnsLab::kTarget.toString() + "/"},
        &out);
    qunsetenv("http_proxy");
    return rc == 0 ? peerFrom(out) : std::nullopt;
}

enum class PingAnswer { Reply, Refused, Nothing };

// An ICMP echo to the target and what came of it: its reply, a refusal on the way out (the
// rules' reject), or nothing (sent, but lost somewhere).
PingAnswer pingTarget()
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return PingAnswer::Nothing;
    unsigned char echo[16] = {8, 0, 0, 0, 0x51, 0x71, 0, 1, 'q', 'a', 'r', 'n', 'p', 'i', 'n', 'g'};
    quint32 sum = 0;
    for (std::size_t i = 0; i < sizeof echo; i += 2)
        sum += quint32(echo[i] << 8 | echo[i + 1]);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = ~(sum + (sum >> 16)) & 0xffff;
    echo[2] = quint8(sum >> 8);
    echo[3] = quint8(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = qToBigEndian(NetnsLab::kTarget.toIPv4Address());
    PingAnswer answer = PingAnswer::Nothing;
    const ssize_t sent =
        ::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < 0 && errno == EPERM)
        answer = PingAnswer::Refused; // the rules stopped it on its way out
    if (sent > 0) {
        QDeadlineTimer deadline(2000);
        pollfd wait{fd, POLLIN, 0};
        while (answer == PingAnswer::Nothing &&
               ::poll(&wait, 1, int(deadline.remainingTime())) > 0) {
            unsigned char reply[128];
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            const std::size_t header = n > 0 ? std::size_t(reply[0] & 0xf) * 4 : 0;
            if (n < ssize_t(header + 8))
                continue;
            // The IP header comes first on a raw socket.
            const unsigned char *icmp = reply + header;
            if (icmp[0] == 0 && icmp[4] == 0x51 && icmp[5] == 0x71)
                answer = PingAnswer::Reply;
        }
    }
    ::close(fd);
    return answer;
}

// The client's own address when the target answered: an echo can only ever go straight.
std::optional<QString> ping()
{
    if (pingTarget() == PingAnswer::Reply)
        return NetnsLab::kClient.toString();
    return std::nullopt;
}

std::optional<QString> probe(Probe kind)
{
    switch (kind) {
    case Probe::Tcp:
        return httpGet(NetnsLab::kTarget);
    case Probe::Udp:
        return udpEcho();
    case Probe::DnsStub:
        return dnsOverUdp(kStub);
    case Probe::DnsTcp:
        return dnsOverTcp(NetnsLab::kTarget);
    case Probe::Ipv6:
        return httpGet(NetnsLab::kTarget6);
    case Probe::CurlNoProxy:
        return curlNoProxy();
    case Probe::Ping:
        return ping();
    }
    return std::nullopt;
}

// Reached the target straight from the client (under any address of its network), as it does
// without the tunnel.
bool direct(const std::optional<QString> &peer)
{
    const QHostAddress address(peer.value_or(QString()));
    return peer && (address.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("192.0.2.0/24"))) ||
                    address.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("2001:db8:1::/64"))));
}

// Reached the target through the core: the target saw the core server's side, not the client.
bool throughCore(const std::optional<QString> &peer)
{
    return peer && !direct(peer);
}

bool tableExists()
{
    QByteArray tables;
    NetnsLab::run(QStringLiteral("nft"), {"list", "tables"}, &tables);
    return tables.contains("table inet qarnvpn");
}

// Any of our policy rules, or the tunnel's route device.
bool policyRouteExists()
{
    QByteArray rules, link;
    NetnsLab::run(QStringLiteral("ip"), {"-4", "rule", "show"}, &rules);
    const int linked = NetnsLab::run(QStringLiteral("ip"), {"link", "show", "dev", "qarn0"}, &link);
    return rules.contains("lookup 5171") || rules.contains("lookup 5172") || linked == 0;
}

// The segment size a new connection to the target settles on.
int segmentSize()
{
    const std::unique_ptr<QTcpSocket> socket = connectTo(NetnsLab::kTarget, 80);
    int mss = 0;
    socklen_t size = sizeof mss;
    if (!socket ||
        getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_MAXSEG, &mss, &size) != 0)
        return -1;
    return mss;
}

// Running, not merely a zombie that its new parent has not reaped yet.
bool running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

struct Session {
    ProcessCore core;
    QStringList states;
    int drops = 0;
    QStringList unavailable;

    Session(bool killSwitch)
    {
        core.setTunnelHelper(kHelper);
        core.setTunnelResolver(NetnsLab::kTarget.toString());
        core.setSystemProxy(nullptr);
        core.setTunnelOptions(TunnelOptions{TunnelMode::WholeDevice, killSwitch});
        QObject::connect(&core, &CoreBackend::status, &core,
                         [this](const CoreStatus &s) { states.append(s.state); });
        QObject::connect(&core, &CoreBackend::dropped, &core, [this] { ++drops; });
        QObject::connect(&core, &CoreBackend::wholeDeviceUnavailable, &core,
                         [this](const QString &why) { unavailable.append(why); });
    }
    QString last() const { return states.value(states.size() - 1); }
};

// A client of its own process, connected in whole-device mode until it is killed or, when
// its input closes, disconnected. With the kill switch for the crash test; without it, and as
// an ordinary user, for the test of a client that is not root.
int labClient(const QString &link, bool killSwitch, const QString &launcher, const QString &helper,
              bool waitForGo)
{
    Session session(killSwitch);
    if (!launcher.isEmpty())
        session.core.setTunnelLauncher(launcher);
    if (!helper.isEmpty())
        session.core.setTunnelHelper(helper);
    // Until the test has its password agent registered for this process.
    for (char byte = 0; waitForGo && byte != '\n';) {
        if (::read(STDIN_FILENO, &byte, 1) != 1)
            return 1;
    }
    // "connected PID" once for each core that connects.
    qint64 told = 0;
    QObject::connect(&session.core, &CoreBackend::status, &session.core,
                     [&session, &told](const CoreStatus &s) {
                         const qint64 pid = session.core.corePid();
                         if (s.state == u"CONNECTED" && session.drops == 0 && pid != told) {
                             told = pid;
                             std::printf("connected %lld\n", pid);
                             std::fflush(stdout);
                         }
                     });
    // "replace LINK" switches the server while connected; the input's end disconnects.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray line;
    QObject::connect(&input, &QSocketNotifier::activated, &session.core, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) > 0) {
            if (byte != '\n') {
                line += byte;
                return;
            }
            if (line.startsWith("replace ")) {
                const QString next = QString::fromUtf8(line.mid(8));
                try {
                    awaitTask(session.core.replace(CoreStartRequest{
                        session.core.convert(next), {}, "lab", "Disconnect", {}, false}));
                } catch (const CoreError &e) {
                    std::printf("replace failed: %s\n", qPrintable(e.reason()));
                    std::fflush(stdout);
                }
            }
            line.clear();
            return;
        }
        input.setEnabled(false);
        awaitTask(session.core.stop());
        QCoreApplication::exit(session.last() == u"DISCONNECTED" ? 0 : 1);
    });
    try {
        awaitTask(session.core.initialize());
        awaitTask(session.core.start(
            CoreStartRequest{session.core.convert(link), {}, "lab", "Disconnect", {}, false}));
    } catch (const CoreError &e) {
        std::fprintf(stderr, "lab client: %s\n", qPrintable(e.reason()));
        return 1;
    }
    if (!session.unavailable.isEmpty()) {
        std::printf("unavailable %s\n", qPrintable(session.unavailable.join(u' ')));
        std::fflush(stdout);
    }
    return QCoreApplication::exec();
}

// Becomes uid (and its group) for good; false when that failed.
bool becomeUser(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// A folder for a client running as kUser: the pkexec stand-in (set-user-ID root, reachable by
// root and kUser's group only), a copy of this test program it can execute, and its data.
constexpr uid_t kUser = 65534;
class UserClientFolder
{
public:
    explicit UserClientFolder(uid_t uid = kUser, gid_t gid = kUser) : m_uid(uid), m_gid(gid) {}
    bool make()
    {
        const QString dir = m_dir.path();
        const QByteArray path = QFile::encodeName(dir);
        m_pkexec = dir + QStringLiteral("/pkexec");
        m_program = dir + QStringLiteral("/client");
        m_data = dir + QStringLiteral("/data");
        return m_dir.isValid() && QFile::copy(QStringLiteral(QARN_PKEXEC_STANDIN), m_pkexec) &&
               QFile::copy(QCoreApplication::applicationFilePath(), m_program) &&
               QDir().mkdir(m_data) && ::chown(path.constData(), 0, m_gid) == 0 &&
               ::chmod(path.constData(), 0750) == 0 &&
               ::chmod(QFile::encodeName(m_pkexec).constData(), 04755) == 0 &&
               ::chmod(QFile::encodeName(m_program).constData(), 0755) == 0 &&
               ::chown(QFile::encodeName(m_data).constData(), m_uid, m_gid) == 0;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
        env.insert(QStringLiteral("QARN_DATA_DIR"), m_data);
        env.insert(QStringLiteral("HOME"), m_data);
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh")); // pkexec checks it
        return env;
    }
    QString program() const { return m_program; }
    QString pkexec() const { return m_pkexec; }

private:
    uid_t m_uid;
    gid_t m_gid;
    QTemporaryDir m_dir;
    QString m_pkexec, m_program, m_data;
};

// The lab client as the throw-away user, through the real pkexec and the helper where the
// package installs it: "connected PID" once connected, and before it the reason whole-device
// mode was refused, if it was.
struct PolkitClient {
    UserClientFolder folder;
    QProcess process;
    QByteArray unavailable;
    qint64 corePid = 0;

    explicit PolkitClient(const RealPolkit &polkit)
        : folder(polkit.uid(),
                 getpwuid(polkit.uid()) ? getpwuid(polkit.uid())->pw_gid : polkit.uid())
    {
    }
    ~PolkitClient()
    {
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(15000))
                process.kill();
            process.waitForFinished(5000);
        }
        if (corePid > 0 && running(corePid))
            ::kill(pid_t(corePid), SIGKILL);
    }
    bool start(const QString &link, uid_t uid, bool wait)
    {
        if (!folder.make())
            return false;
        process.setProcessEnvironment(folder.environment());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{"--lab-client",       link,       "--as-user",
                         QString::number(uid), "--helper", RealPolkit::kHelper};
        if (wait)
            args << "--wait";
        process.start(folder.program(), args);
        return process.waitForStarted(5000);
    }
    // Reads the client's lines until it says it is connected, answering the agent meanwhile.
    bool connected(PasswordAgent *agent = nullptr)
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if (agent)
                agent->prompts();
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("unavailable "))
                    unavailable = line.mid(12);
                if (line.startsWith("connected ")) {
                    corePid = line.mid(10).toLongLong();
                    return true;
                }
            }
            if (process.state() != QProcess::Running)
                return false;
            process.waitForReadyRead(100);
        }
        return false;
    }
    bool stop()
    {
        process.closeWriteChannel();
        return process.waitForFinished(15000) && process.exitCode() == 0;
    }
};

// Every kind of traffic a program makes, straight to the target, over and over while it runs: what
// the rules let out directly in any gap shows on the lab's counters.
class Chatter
{
public:
    bool start()
    {
        const QString target = NetnsLab::kTarget.toString();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("/bin/bash"),
                        {"-c", QStringLiteral("while :; do "
                                              "curl -s --noproxy '*' --max-time 1 http://%1/; "
                                              "echo chat 2>/dev/null >/dev/udp/%1/7; "
                                              "echo chat 2>/dev/null >/dev/udp/%1/53; "
                                              "done")
                                   .arg(target)});
        return m_process.waitForStarted(5000);
    }
    ~Chatter()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

int inServerNamespace(const NetnsLab &lab, const QStringList &args)
{
    return NetnsLab::run(QStringLiteral("ip"), QStringList{"-n", lab.serverNamespace()} + args);
}

enum class Outage {
    ServerCoreRestarted,
    ServerLinkDownUp,
    ClientNetworkChanged,
    ServerSwitched,
    SleptAndWoke
};

// The application's controller in whole-device mode with the kill switch, on the same driver as
// the sessions above, and every value its state, health and reconnecting properties took.
struct ControllerSession {
    Storage storage;
    VpnController vpn;
    ProcessCore *core = new ProcessCore;
    QList<VpnController::VpnState> states;
    QList<VpnController::Health> healths;
    QList<bool> reconnecting;
    QString coreState; // the driver's own, which the controller's state hides while it recovers

    ControllerSession()
    {
        core->setTunnelHelper(kHelper);
        core->setTunnelResolver(NetnsLab::kTarget.toString());
        core->setSystemProxy(nullptr);
        vpn.setStorage(&storage);
        vpn.setQuitFunction([] {});
        vpn.setBackend(core);
        QObject::connect(core, &CoreBackend::status, &vpn,
                         [this](const CoreStatus &status) { coreState = status.state; });
        QObject::connect(&vpn, &VpnController::changed, &vpn, [this] {
            if (states.value(states.size() - 1, VpnController::VpnState::Unknown) != vpn.state())
                states.append(vpn.state());
            if (healths.isEmpty() || healths.constLast() != vpn.health())
                healths.append(vpn.health());
            if (reconnecting.isEmpty() || reconnecting.constLast() != vpn.reconnecting())
                reconnecting.append(vpn.reconnecting());
        });
    }
    // What the properties went through from here on.
    void forget()
    {
        states = {vpn.state()};
        healths = {vpn.health()};
        reconnecting = {vpn.reconnecting()};
    }
    bool settled() const
    {
        return vpn.state() == VpnController::VpnState::Connected && !vpn.reconnecting() &&
               vpn.health() == VpnController::Health::Good && coreState == u"CONNECTED";
    }
};

// An address the probes can reach only through the core (not one of its direct ranges): the
// lab's target, which answers any request.
const QByteArray kLabProbeUrl = "http://203.0.113.10/";

const QString kSecondServer = QStringLiteral("198.51.100.2");

} // namespace

class TestTunnelLeaks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void connectedCarriesEverything_data();
    void connectedCarriesEverything();
    void killSwitchHoldsAfterCoreDied_data();
    void killSwitchHoldsAfterCoreDied();
    void withoutKillSwitchTrafficReturns_data();
    void withoutKillSwitchTrafficReturns();
    void killedClientLeavesNothing();
    void tunnelledConnectionsUseLoopbackSegments();
    void unprivilegedClientCarriesEverything_data();
    void unprivilegedClientCarriesEverything();
    void realPkexecCarriesEverything_data();
    void realPkexecCarriesEverything();
    void realPkexecRefusalKeepsTheProxy_data();
    void realPkexecRefusalKeepsTheProxy();
    void realPkexecAsksOnceAConnect();
    void realPkexecReplacedCoreAsksNothing();
    void outageEndsInTheTunnelWithoutDirectPackets_data();
    void outageEndsInTheTunnelWithoutDirectPackets();
    void desktopUserSwitchesServerWhileConnected();
    void answeredDnsFlowReachesNobodyWhileHeld();

private:
    bool startSecondServer(CoreServer &server);
    RealPolkit *realPolkit();
    void expectNothingOfTheHelperLeft(qint64 corePid);
    void rows();
    void bringUp(Session &session);
    void killCore(Session &session);
    void expectCarried(Probe row);
    LogindStandin *logind();

    std::unique_ptr<NetnsLab> m_lab;
    std::unique_ptr<ScopedDataDir> m_data;
    std::unique_ptr<RealPolkit> m_polkit;
    std::unique_ptr<LogindStandin> m_logind;
};

void TestTunnelLeaks::initTestCase()
{
    m_data = std::make_unique<ScopedDataDir>();
    m_lab = std::make_unique<NetnsLab>();
    QVERIFY2(m_lab->up(), qPrintable(m_lab->error()));
    QVERIFY2(QFile::exists(kHelper), "qarn-tunnel-helper is not built");
}

void TestTunnelLeaks::cleanupTestCase()
{
    m_polkit.reset();
    m_logind.reset();
    m_lab.reset();
    m_data.reset();
}

void TestTunnelLeaks::rows()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("tcp by address") << int(Probe::Tcp);
    QTest::newRow("udp") << int(Probe::Udp);
    QTest::newRow("dns to the local stub") << int(Probe::DnsStub);
    QTest::newRow("dns over tcp") << int(Probe::DnsTcp);
    QTest::newRow("ipv6") << int(Probe::Ipv6);
    QTest::newRow("curl ignoring proxies") << int(Probe::CurlNoProxy);
    QTest::newRow("ping") << int(Probe::Ping);
}

void TestTunnelLeaks::bringUp(Session &session)
{
    awaitTask(session.core.initialize());
    const QString config = session.core.convert(m_lab->server().link());
    awaitTask(session.core.start(CoreStartRequest{config, {}, "lab", "Disconnect", {}, false}));
    QTRY_COMPARE_WITH_TIMEOUT(session.last(), QStringLiteral("CONNECTED"), 15000);
    QVERIFY2(session.unavailable.isEmpty(), qPrintable(session.unavailable.join(u'\n')));
    QCOMPARE(session.core.activeMode(), TunnelMode::WholeDevice);
    QVERIFY(tableExists());
}

void TestTunnelLeaks::killCore(Session &session)
{
    const qint64 pid = session.core.corePid();
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(session.last(), QStringLiteral("DISCONNECTED"), 10000);
}

// The row reaches the target through the core (IPv6 and ping: not at all), and nothing of it
// leaves straight to the target.
void TestTunnelLeaks::expectCarried(Probe row)
{
    const NetnsLab::Counters before = m_lab->counters();
    const std::optional<QString> peer = probe(row);
    const NetnsLab::Counters after = m_lab->counters();
    if (row == Probe::Ipv6)
        QVERIFY2(!peer, "IPv6 must be refused while the IPv4 tunnel holds");
    else if (row == Probe::Ping)
        QVERIFY2(!peer, "the core carries no ICMP: it must not go out beside the tunnel");
    else
        QVERIFY2(throughCore(peer), qPrintable(peer.value_or("no answer")));
    QCOMPARE(after.direct4, before.direct4);
    QCOMPARE(after.direct6, before.direct6);
    QVERIFY(after.direct4 >= 0);
    // Refused on its way out by the rules, not merely lost where it happened to be routed.
    if (row == Probe::Ping)
        QVERIFY(pingTarget() == PingAnswer::Refused);
}

void TestTunnelLeaks::connectedCarriesEverything_data()
{
    rows();
}

void TestTunnelLeaks::connectedCarriesEverything()
{
    QFETCH(int, kind);
    const Probe row = Probe(kind);
    // Without the tunnel the lab lets the row straight through (the stub has no resolver).
    if (row != Probe::DnsStub)
        QVERIFY(direct(probe(row)));

    Session session(false);
    bringUp(session);
    expectCarried(row);

    awaitTask(session.core.stop());
    QCOMPARE(session.last(), QStringLiteral("DISCONNECTED"));
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
    QCOMPARE(session.drops, 0);
}

void TestTunnelLeaks::killSwitchHoldsAfterCoreDied_data()
{
    rows();
}

void TestTunnelLeaks::killSwitchHoldsAfterCoreDied()
{
    QFETCH(int, kind);
    const Probe row = Probe(kind);
    Session session(true);
    bringUp(session);
    killCore(session);
    QCOMPARE(session.drops, 1);
    QVERIFY(tableExists());

    const NetnsLab::Counters before = m_lab->counters();
    const std::optional<QString> peer = probe(row);
    const NetnsLab::Counters after = m_lab->counters();
    QVERIFY2(!peer, qPrintable(peer.value_or(QString())));
    QCOMPARE(after.direct4, before.direct4);
    QCOMPARE(after.direct6, before.direct6);

    // Only a stop lifts it; then the row goes straight through again.
    awaitTask(session.core.stop());
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
    if (row != Probe::DnsStub)
        QVERIFY(direct(probe(row)));
}

void TestTunnelLeaks::withoutKillSwitchTrafficReturns_data()
{
    rows();
}

void TestTunnelLeaks::withoutKillSwitchTrafficReturns()
{
    QFETCH(int, kind);
    const Probe row = Probe(kind);
    Session session(false);
    bringUp(session);
    killCore(session);
    QCOMPARE(session.drops, 0);
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
    if (row != Probe::DnsStub)
        QVERIFY(direct(probe(row)));
}

void TestTunnelLeaks::killedClientLeavesNothing()
{
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QCoreApplication::applicationFilePath(),
                 {"--lab-client", m_lab->server().link(), "--kill-switch"});
    QVERIFY(client.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine() || client.waitForReadyRead(100), 20000);
    const QByteArray line = client.readLine();
    QVERIFY2(line.startsWith("connected "), line.constData());
    const qint64 corePid = line.mid(10).trimmed().toLongLong();
    QVERIFY(running(corePid));
    QVERIFY(tableExists());
    QVERIFY(policyRouteExists());
    QVERIFY(throughCore(probe(Probe::Tcp)));

    ::kill(pid_t(client.processId()), SIGKILL);
    QVERIFY(client.waitForFinished(5000));
    // The helper saw its client go and took every rule away.
    QTRY_VERIFY_WITH_TIMEOUT(!tableExists() && !policyRouteExists(), 10000);
    QVERIFY(direct(probe(Probe::Tcp)));

    // The next start finds the core the client left and nothing else.
    QVERIFY(SessionMarker().read().has_value());
    ProcessCore next;
    next.setTunnelHelper(kHelper);
    awaitTask(next.initialize());
    awaitTask(next.stop());
    QTRY_VERIFY_WITH_TIMEOUT(!running(corePid), 5000);
    QVERIFY(!SessionMarker().read().has_value());
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
}

void TestTunnelLeaks::tunnelledConnectionsUseLoopbackSegments()
{
    // Sized for the network card (1448 bytes here), a redirected connection crosses loopback
    // into the core in small segments and loses a tenth of its throughput.
    QFile tun(QStringLiteral("/dev/net/tun"));
    QVERIFY2(tun.open(QIODevice::ReadWrite),
             "no /dev/net/tun: the helper cannot make the tunnel's route device here");
    tun.close();
    QVERIFY(segmentSize() <= 1460);
    Session session(false);
    bringUp(session);
    const int tunnelled = segmentSize();
    QVERIFY2(tunnelled > 9000, qPrintable(QString::number(tunnelled)));
    awaitTask(session.core.stop());
    QVERIFY(!policyRouteExists());
    QVERIFY(segmentSize() <= 1460);
}

void TestTunnelLeaks::unprivilegedClientCarriesEverything_data()
{
    rows();
}

void TestTunnelLeaks::unprivilegedClientCarriesEverything()
{
    // A desktop user's client: the helper's rules and its core through pkexec, UDP included.
    QFETCH(int, kind);
    const Probe row = Probe(kind);
    UserClientFolder folder;
    QVERIFY(folder.make());
    QProcess client;
    client.setProcessEnvironment(folder.environment());
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(folder.program(), {"--lab-client", m_lab->server().link(), "--as-user",
                                    QString::number(kUser), "--launcher", folder.pkexec()});
    QVERIFY(client.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine() || client.waitForReadyRead(100), 20000);
    const QByteArray line = client.readLine();
    QVERIFY2(line.startsWith("connected "), line.constData());
    const qint64 corePid = line.mid(10).trimmed().toLongLong();
    // A failed check leaves no client and no core behind for the next rows.
    const auto leaveNothing = qScopeGuard([&] {
        client.closeWriteChannel();
        if (!client.waitForFinished(15000))
            client.kill();
        if (corePid > 0 && running(corePid))
            ::kill(pid_t(corePid), SIGKILL);
    });
    QVERIFY(tableExists());

    // The core runs as the user, with nothing but what its transparent sockets need.
    QCOMPARE(procStatusLine(corePid, "Uid").split(' ').value(0), QByteArray::number(kUser));
    QCOMPARE(procStatusLine(corePid, "CapEff"), QByteArray("0000000000001000"));

    expectCarried(row);

    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(15000));
    QCOMPARE(client.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!running(corePid), 5000);
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/var/lib/qarnvpn")));
    if (row != Probe::DnsStub)
        QVERIFY(direct(probe(row)));
}

// Started on first use, for the rest of the run.
RealPolkit *TestTunnelLeaks::realPolkit()
{
    if (!m_polkit) {
        m_polkit = std::make_unique<RealPolkit>();
        if (!m_polkit->up(kHelper,
                          QStringLiteral(QARN_SOURCE_DIR
                                         "/packaging/linux/org.qarnvpn.tunnel-helper.policy"))) {
            qWarning().noquote() << "real polkit:" << m_polkit->error();
            m_polkit.reset();
        }
    }
    return m_polkit.get();
}

void TestTunnelLeaks::expectNothingOfTheHelperLeft(qint64 corePid)
{
    QTRY_VERIFY_WITH_TIMEOUT(corePid <= 0 || !running(corePid), 5000);
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/var/lib/qarnvpn")));
}

void TestTunnelLeaks::realPkexecCarriesEverything_data()
{
    rows();
}

void TestTunnelLeaks::realPkexecCarriesEverything()
{
    // Authorised by a polkit rule: no session, agent or terminal involved.
    QFETCH(int, kind);
    const Probe row = Probe(kind);
    RealPolkit *polkit = realPolkit();
    QVERIFY2(polkit, "the real pkexec and polkitd could not be set up (see the warning above)");
    QVERIFY2(polkit->setResult(true), qPrintable(polkit->error()));
    PolkitClient client(*polkit);
    QVERIFY(client.start(m_lab->server().link(), polkit->uid(), false));
    QVERIFY2(client.connected(), "the client did not connect");
    QVERIFY2(client.unavailable.isEmpty(), client.unavailable.constData());
    QVERIFY(tableExists());
    // pkexec ran the helper as root and, through it, the core as the user with its one right.
    QCOMPARE(procStatusLine(client.corePid, "Uid").split(' ').value(0),
             QByteArray::number(polkit->uid()));
    QCOMPARE(procStatusLine(client.corePid, "CapEff"), QByteArray("0000000000001000"));
    expectCarried(row);
    QVERIFY(client.stop());
    expectNothingOfTheHelperLeft(client.corePid);
    if (row != Probe::DnsStub)
        QVERIFY(direct(probe(row)));
}

void TestTunnelLeaks::realPkexecRefusalKeepsTheProxy_data()
{
    QTest::addColumn<bool>("byRule"); // a polkit rule's NO, else a wrong password
    QTest::newRow("polkit rule says no") << true;
    QTest::newRow("wrong password") << false;
}

void TestTunnelLeaks::realPkexecRefusalKeepsTheProxy()
{
    QFETCH(bool, byRule);
    RealPolkit *polkit = realPolkit();
    QVERIFY2(polkit, "the real pkexec and polkitd could not be set up (see the warning above)");
    QVERIFY2(polkit->setResult(byRule ? std::optional<bool>(false) : std::nullopt),
             qPrintable(polkit->error()));
    PolkitClient client(*polkit);
    QVERIFY(client.start(m_lab->server().link(), polkit->uid(), !byRule));
    PasswordAgent agent;
    if (!byRule) {
        QVERIFY2(agent.start(client.process.processId(), polkit->password() + "-wrong"),
                 "pkttyagent did not register");
        client.process.write("go\n");
    }
    QVERIFY2(client.connected(byRule ? nullptr : &agent), agent.transcript().constData());
    // pkexec's 127 (refused, or a wrong password), told as such; the session runs as a proxy.
    QVERIFY2(client.unavailable.contains("not authorised to change the network"),
             client.unavailable.constData());
    if (!byRule)
        QVERIFY2(agent.prompts() >= 1, agent.transcript().constData());
    QVERIFY(!tableExists());
    QVERIFY(direct(probe(Probe::Tcp)));
    QVERIFY(client.stop());
    expectNothingOfTheHelperLeft(client.corePid);
}

void TestTunnelLeaks::realPkexecAsksOnceAConnect()
{
    // Two pkexec calls per connect (the helper, then the core): one password.
    RealPolkit *polkit = realPolkit();
    QVERIFY2(polkit, "the real pkexec and polkitd could not be set up (see the warning above)");
    QVERIFY2(polkit->setResult(std::nullopt), qPrintable(polkit->error()));
    PolkitClient client(*polkit);
    QVERIFY(client.start(m_lab->server().link(), polkit->uid(), true));
    PasswordAgent agent;
    QVERIFY2(agent.start(client.process.processId(), polkit->password()),
             "pkttyagent did not register");
    client.process.write("go\n");
    QVERIFY2(client.connected(&agent), agent.transcript().constData());
    QVERIFY2(client.unavailable.isEmpty(), client.unavailable.constData());
    QCOMPARE(agent.prompts(), 1);
    QVERIFY(tableExists());
    QVERIFY(throughCore(probe(Probe::Udp)));
    QVERIFY(client.stop());
    expectNothingOfTheHelperLeft(client.corePid);
}

bool TestTunnelLeaks::startSecondServer(CoreServer &server)
{
    if (inServerNamespace(*m_lab, {"addr", "replace", kSecondServer + "/32", "dev", "lo"}) != 0)
        return false;
    server.runIn(m_lab->serverNamespace(), kSecondServer);
    return server.start(CoreServer::Protocol::Vless);
}

// Started on first use, for the rest of the run: this process's system bus from then on (Qt
// connects to it once); the programs it starts keep the machine's own.
LogindStandin *TestTunnelLeaks::logind()
{
    if (m_logind)
        return m_logind.get();
    auto standin = std::make_unique<LogindStandin>();
    if (!standin->start() || !standin->claimName()) {
        qWarning().noquote() << "logind stand-in:" << standin->error();
        return nullptr;
    }
    const QByteArray before = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", standin->address().toUtf8());
    const QDBusConnection bus = QDBusConnection::systemBus();
    const bool ours = bus.isConnected() && bus.interface() &&
                      bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"));
    if (before.isNull())
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", before);
    if (!ours) {
        qWarning() << "this process was connected to another system bus before";
        return nullptr;
    }
    m_logind = std::move(standin);
    return m_logind.get();
}

void TestTunnelLeaks::outageEndsInTheTunnelWithoutDirectPackets_data()
{
    QTest::addColumn<int>("outage");
    // The driver's core replaced by the test itself, as recovery or a server change does it;
    // else the application's controller, which must find out and recover by itself.
    QTest::addColumn<bool>("byController");
    QTest::newRow("server's core killed, then started again")
        << int(Outage::ServerCoreRestarted) << false;
    QTest::newRow("server's link down, then up") << int(Outage::ServerLinkDownUp) << false;
    QTest::newRow("client's address and default route replaced")
        << int(Outage::ClientNetworkChanged) << false;
    QTest::newRow("server switched while connected") << int(Outage::ServerSwitched) << false;
    QTest::newRow("controller: server's core killed, then started again")
        << int(Outage::ServerCoreRestarted) << true;
    QTest::newRow("controller: server's link down, then up")
        << int(Outage::ServerLinkDownUp) << true;
    QTest::newRow("controller: client's address and default route replaced")
        << int(Outage::ClientNetworkChanged) << true;
    QTest::newRow("controller: PrepareForSleep(true), then (false)")
        << int(Outage::SleptAndWoke) << true;
    QTest::newRow("controller: server switched while connected")
        << int(Outage::ServerSwitched) << true;
}

void TestTunnelLeaks::outageEndsInTheTunnelWithoutDirectPackets()
{
    // The kill switch on, traffic of every kind all along. The core alone is replaced: by the
    // test, as the client's recovery or its server change does, or by the controller's own
    // recovery, which alone tells whether the tunnel carries.
    QFETCH(int, outage);
    QFETCH(bool, byController);
    CoreServer second;
    const auto restore = qScopeGuard([this] {
        inServerNamespace(*m_lab, {"link", "set", "qs0", "up"});
        inServerNamespace(*m_lab, {"-6", "route", "replace", "2001:db8:1::/64", "dev", "qs0"});
        NetnsLab::run("ip", {"addr", "del", "192.0.2.3/24", "dev", "qc0"});
        NetnsLab::run("ip", {"addr", "replace", "192.0.2.2/24", "dev", "qc0"});
        NetnsLab::run("ip", {"route", "replace", "default", "via", "192.0.2.1", "dev", "qc0"});
        inServerNamespace(*m_lab, {"addr", "del", kSecondServer + "/32", "dev", "lo"});
        if (m_lab->server().pid() <= 0)
            m_lab->server().restart();
    });
    std::optional<Session> session;
    std::optional<ControllerSession> controller;
    LogindStandin *standin = nullptr;
    if (byController) {
        standin = logind();
        QVERIFY2(standin, "no logind stand-in on a bus of the test's own (see the warning above)");
        qputenv("QARN_PROBE_URL", kLabProbeUrl);
        const auto unset = qScopeGuard([] { qunsetenv("QARN_PROBE_URL"); });
        controller.emplace();
        awaitTask(controller->storage.init());
        awaitTask(controller->vpn.setTunnelMode(TunnelMode::WholeDevice));
        awaitTask(controller->vpn.setKillSwitch(true));
        QCOMPARE(awaitTask(controller->vpn.connect(m_lab->server().link(), "Lab")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(controller->settled(), 15000);
        QCOMPARE(controller->core->activeMode(), TunnelMode::WholeDevice);
        QVERIFY(tableExists());
        // The controller listens to logind on the test's bus.
        QTRY_VERIFY(controller->vpn.keeper()->sleepWatcher()->hearsLogind());
    } else {
        session.emplace(true);
        bringUp(*session);
    }
    ProcessCore &core = session ? session->core : *controller->core;
    const auto corePid = [&core] { return core.corePid(); };
    const NetnsLab::Counters start = m_lab->counters();
    QVERIFY(start.direct4 >= 0);
    QVERIFY(throughCore(probe(Probe::Tcp)));
    Chatter chatter;
    QVERIFY(chatter.start());
    const qint64 oldCore = corePid();
    if (controller)
        controller->forget();

    // Until the end of an outage that lasts, the controller says so.
    const auto noSignal = [&] {
        if (!controller)
            return;
        QTRY_COMPARE_WITH_TIMEOUT(controller->vpn.health(), VpnController::Health::NoSignal, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(controller->vpn.reconnecting(), 10000);
    };
    QString link = m_lab->server().link();
    switch (Outage(outage)) {
    case Outage::ServerCoreRestarted:
        m_lab->server().kill();
        QVERIFY(!probe(Probe::Tcp));
        noSignal();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_lab->server().restart(), qPrintable(m_lab->server().error()));
        break;
    case Outage::ServerLinkDownUp:
        QCOMPARE(inServerNamespace(*m_lab, {"link", "set", "qs0", "down"}), 0);
        QVERIFY(!probe(Probe::Tcp));
        noSignal();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(inServerNamespace(*m_lab, {"link", "set", "qs0", "up"}), 0);
        break;
    case Outage::ClientNetworkChanged:
        // The old address goes (and its default route with it), another comes.
        QCOMPARE(NetnsLab::run("ip", {"addr", "del", "192.0.2.2/24", "dev", "qc0"}), 0);
        QVERIFY(!probe(Probe::Tcp));
        QCOMPARE(NetnsLab::run("ip", {"addr", "add", "192.0.2.3/24", "dev", "qc0"}), 0);
        QCOMPARE(NetnsLab::run("ip", {"route", "replace", "default", "via", "192.0.2.1", "dev", "qc0"}), 0);
        break;
    case Outage::ServerSwitched:
        QVERIFY2(startSecondServer(second), qPrintable(second.error()));
        link = second.link();
        // The user's choice, not an outage: the controller moves the tunnel.
        if (controller)
            QCOMPARE(awaitTask(controller->vpn.switchServer(link, "Second")), QString());
        break;
    case Outage::SleptAndWoke:
        // Asleep, the machine lost its way to the server for a while; awake, it has it again,
        // but what the core held before the sleep is not to be trusted.
        QVERIFY(standin->sendPrepareForSleep(true));
        QCOMPARE(inServerNamespace(*m_lab, {"link", "set", "qs0", "down"}), 0);
        QVERIFY(!probe(Probe::Tcp));
        QCOMPARE(inServerNamespace(*m_lab, {"link", "set", "qs0", "up"}), 0);
        QVERIFY(standin->sendPrepareForSleep(false));
        break;
    }
    if (session) {
        const qsizetype before = session->states.size();
        awaitTask(session->core.replace(
            CoreStartRequest{session->core.convert(link), {}, "lab", "Disconnect", {}, false}));
        QTRY_COMPARE_WITH_TIMEOUT(session->last(), QStringLiteral("CONNECTED"), 15000);
        const QStringList during = session->states.mid(before);
        QVERIFY2(!during.contains(QStringLiteral("DISCONNECTED")), qPrintable(during.join(u' ')));
        QVERIFY(during.contains(QStringLiteral("CONNECTING")));
        QCOMPARE(session->drops, 0);
    } else {
        // Nothing done on the client: a new core, carrying, and for the user connected all along.
        QTRY_VERIFY_WITH_TIMEOUT(corePid() != oldCore && controller->settled(), 60000);
        QCOMPARE(controller->states, QList{VpnController::VpnState::Connected});
        if (Outage(outage) != Outage::ServerSwitched) {
            QVERIFY2(controller->reconnecting.contains(true),
                     "the controller never said it reconnects");
        }
        QVERIFY(!controller->vpn.dropped());
    }
    QVERIFY(corePid() != oldCore);
    QVERIFY(core.tunnelPorts().tcp > 0);

    // (Other UDP is not carried with the kill switch on, before any outage either: see the
    // README's known problems.)
    for (Probe row : {Probe::Tcp, Probe::DnsStub, Probe::DnsTcp})
        QVERIFY2(throughCore(probe(row)), qPrintable(QString::number(int(row))));
    if (Outage(outage) == Outage::ServerSwitched) {
        // Carried by the new server alone: the old one can go.
        m_lab->server().kill();
        QVERIFY(throughCore(probe(Probe::Tcp)));
        QVERIFY(throughCore(probe(Probe::DnsStub)));
        // Recovery after that returns to the server chosen last, not to the first.
        if (controller) {
            const qint64 switched = corePid();
            QCOMPARE(::kill(pid_t(switched), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(
                corePid() > 0 && corePid() != switched && controller->settled(), 30000);
            QVERIFY(throughCore(probe(Probe::Tcp)));
        }
    }
    const NetnsLab::Counters end = m_lab->counters();
    QCOMPARE(end.direct4, start.direct4);
    QCOMPARE(end.direct6, start.direct6);

    if (controller) {
        awaitTask(controller->vpn.disconnect());
        QCOMPARE(controller->vpn.state(), VpnController::VpnState::Disconnected);
    } else {
        awaitTask(session->core.stop());
    }
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
}

void TestTunnelLeaks::desktopUserSwitchesServerWhileConnected()
{
    // The core started for a user through the helper (pkexec's stand-in) is replaced by another
    // core for the same session: the rules, the kill switch and the helper stay.
    CoreServer second;
    const auto restore = qScopeGuard(
        [this] { inServerNamespace(*m_lab, {"addr", "del", kSecondServer + "/32", "dev", "lo"}); });
    QVERIFY2(startSecondServer(second), qPrintable(second.error()));
    UserClientFolder folder;
    QVERIFY(folder.make());
    QProcess client;
    client.setProcessEnvironment(folder.environment());
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(folder.program(),
                 {"--lab-client", m_lab->server().link(), "--kill-switch", "--as-user",
                  QString::number(kUser), "--launcher", folder.pkexec()});
    QVERIFY(client.waitForStarted(5000));
    qint64 firstCore = 0, secondCore = 0;
    const auto leaveNothing = qScopeGuard([&] {
        client.closeWriteChannel();
        if (!client.waitForFinished(15000))
            client.kill();
        for (qint64 pid : {firstCore, secondCore}) {
            if (pid > 0 && running(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    });
    const auto nextLine = [&client] {
        QDeadlineTimer deadline(20000);
        while (!client.canReadLine() && !deadline.hasExpired() &&
               client.state() == QProcess::Running)
            client.waitForReadyRead(100);
        return client.readLine().trimmed();
    };
    QByteArray line = nextLine();
    QVERIFY2(line.startsWith("connected "), line.constData());
    firstCore = line.mid(10).toLongLong();
    const NetnsLab::Counters start = m_lab->counters();
    Chatter chatter;
    QVERIFY(chatter.start());

    client.write("replace " + second.link().toUtf8() + "\n");
    line = nextLine();
    QVERIFY2(line.startsWith("connected "), line.constData());
    secondCore = line.mid(10).toLongLong();
    QVERIFY(secondCore != firstCore);
    QTRY_VERIFY_WITH_TIMEOUT(!running(firstCore), 5000);
    QCOMPARE(procStatusLine(secondCore, "Uid").split(' ').value(0), QByteArray::number(kUser));
    QCOMPARE(procStatusLine(secondCore, "CapEff"), QByteArray("0000000000001000"));
    m_lab->server().kill();
    const auto serverBack = qScopeGuard([this] { m_lab->server().restart(); });
    expectCarried(Probe::Tcp);
    expectCarried(Probe::DnsStub);
    const NetnsLab::Counters end = m_lab->counters();
    QCOMPARE(end.direct4, start.direct4);
    QCOMPARE(end.direct6, start.direct6);

    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(15000));
    QCOMPARE(client.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!running(secondCore), 5000);
    QVERIFY(!tableExists());
    QVERIFY(!policyRouteExists());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/var/lib/qarnvpn")));
}

void TestTunnelLeaks::realPkexecReplacedCoreAsksNothing()
{
    // One password at connect; the core replaced long after (polkitd has forgotten what it
    // kept, and the agent is gone with it) starts without a second one.
    RealPolkit *polkit = realPolkit();
    QVERIFY2(polkit, "the real pkexec and polkitd could not be set up (see the warning above)");
    QVERIFY2(polkit->setResult(std::nullopt), qPrintable(polkit->error()));
    CoreServer second;
    const auto restore = qScopeGuard(
        [this] { inServerNamespace(*m_lab, {"addr", "del", kSecondServer + "/32", "dev", "lo"}); });
    QVERIFY2(startSecondServer(second), qPrintable(second.error()));
    PolkitClient client(*polkit);
    QVERIFY(client.start(m_lab->server().link(), polkit->uid(), true));
    PasswordAgent agent;
    QVERIFY2(agent.start(client.process.processId(), polkit->password()),
             "pkttyagent did not register");
    client.process.write("go\n");
    QVERIFY2(client.connected(&agent), agent.transcript().constData());
    QVERIFY2(client.unavailable.isEmpty(), client.unavailable.constData());
    QCOMPARE(agent.prompts(), 1);
    const qint64 first = client.corePid;

    QVERIFY2(polkit->forgetAuthorisations(), qPrintable(polkit->error()));
    client.process.write("replace " + second.link().toUtf8() + "\n");
    QVERIFY2(client.connected(), "the replaced core did not connect");
    QVERIFY(client.corePid != first);
    QCOMPARE(agent.prompts(), 1);
    QCOMPARE(procStatusLine(client.corePid, "CapEff"), QByteArray("0000000000001000"));
    QVERIFY(throughCore(probe(Probe::Udp)));
    QVERIFY(client.stop());
    expectNothingOfTheHelperLeft(client.corePid);
}

void TestTunnelLeaks::answeredDnsFlowReachesNobodyWhileHeld()
{
    // A resolver's socket that asked through the core and was answered: its flow is known to
    // connection tracking, with the core's resolver port as its translation.
    Session session(true);
    bringUp(session);
    QUdpSocket flow;
    flow.setProxy(QNetworkProxy::NoProxy);
    QVERIFY(flow.bind(QHostAddress::AnyIPv4, 0));
    flow.writeDatagram(dnsQuery(), NetnsLab::kTarget, 53);
    QVERIFY2(flow.waitForReadyRead(5000), "the core's resolver did not answer");
    while (flow.hasPendingDatagrams())
        flow.receiveDatagram();
    QByteArray rules;
    NetnsLab::run(QStringLiteral("nft"), {"list", "table", "inet", "qarnvpn"}, &rules);
    const QByteArray marker = "th dport 53 redirect to :";
    const qsizetype at = rules.indexOf(marker);
    QVERIFY(at > 0);
    const int port = rules.mid(at + marker.size(), 6).split('\n').value(0).toInt();
    QVERIFY(port > 0);

    // The core dies and the kill switch holds at once; another user takes its resolver port. The
    // flow's next query reaches neither that program nor anything outside.
    killCore(session);
    QVERIFY(tableExists());
    QProcess squatter;
    squatter.setProcessChannelMode(QProcess::MergedChannels);
    squatter.start("setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups",
                               "/usr/bin/python3", "-c",
                               QStringLiteral("import socket\n"
                                              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                              "s.bind(('127.0.0.1',%1));print('up',flush=True)\n"
                                              "s.recvfrom(512);print('got',flush=True)\n")
                                   .arg(port)});
    const auto endSquatter = qScopeGuard([&] {
        squatter.kill();
        squatter.waitForFinished(5000);
    });
    QVERIFY(squatter.waitForReadyRead(20000));
    QByteArray heard = squatter.readAll();
    QVERIFY2(heard.startsWith("up"), heard.constData());
    const NetnsLab::Counters before = m_lab->counters();
    flow.writeDatagram(dnsQuery(), NetnsLab::kTarget, 53);
    // Refused: the socket may take the refusal as an error and leave its bound state.
    flow.waitForReadyRead(1000);
    QVERIFY(flow.state() != QAbstractSocket::BoundState || !flow.hasPendingDatagrams());
    squatter.waitForReadyRead(500);
    heard += squatter.readAll();
    QVERIFY2(!heard.contains("got"), heard.constData());
    QCOMPARE(m_lab->counters().direct4, before.direct4);
    awaitTask(session.core.stop());
}

int main(int argc, char **argv)
{
    const QStringList args = [&] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    if (args.value(1) == u"--lab-client") {
        const qsizetype as = args.indexOf(QStringLiteral("--as-user"));
        if (as > 0 && !becomeUser(uid_t(args.value(as + 1).toUInt()))) {
            std::perror("lab client");
            return 1;
        }
        QCoreApplication app(argc, argv);
        auto option = [&args](const char *name) {
            const qsizetype at = args.indexOf(QLatin1String(name));
            return at > 0 ? args.value(at + 1) : QString();
        };
        return labClient(args.value(2), args.contains(QStringLiteral("--kill-switch")),
                         option("--launcher"), option("--helper"),
                         args.contains(QStringLiteral("--wait")));
    }
    QCoreApplication app(argc, argv);
    // Not root: reported by ctest as not run (SKIP_RETURN_CODE), never as passed.
    if (geteuid() != 0) {
        std::fprintf(stderr, "NOT RUN: %s\n", qPrintable(NetnsLab::unavailable()));
        return 77;
    }
    TestTunnelLeaks test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tunnel_leaks.moc"

