// The root helper as a second user or a stray signal meets it, on a real kernel: this process
// moves into a network namespace of its own (loopback only) and a mount namespace whose /run is
// a noexec tmpfs, as a normal Debian boot mounts it. Root only; the helper's state folder is the
// machine's (/var/lib/qarnvpn) and is left as it was found: absent.
#include "support/proc_status.h"

#include "platform/vpncore/routing/device_tunnel.h"
#include "platform/vpncore/links/link_converter.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString kHelper = QStringLiteral(QARN_BIN_QARN_TUNNEL_HELPER);
const QString kState = QStringLiteral("/var/lib/qarnvpn");
constexpr uid_t kUser = 65534;

QByteArray tool(const QString &program, const QStringList &args, int *code = nullptr)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(15000);
    if (code)
        *code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput() + process.readAllStandardError();
}

QByteArray table()
{
    int code = 0;
    const QByteArray text = tool("nft", {"list", "table", "inet", "qarnvpn"}, &code);
    return code == 0 ? text : QByteArray();
}

// What would go to the core is refused: the rules exist, new connections are not redirected.
bool held()
{
    return table().contains("chain hold_out");
}

bool redirectsTo(int port)
{
    const QByteArray rules = table();
    return !rules.contains("chain hold_out") &&
           rules.contains("redirect to :" + QByteArray::number(port));
}

QByteArray rules()
{
    return tool("ip", {"-4", "rule", "show"});
}

bool linkExists()
{
    int code = 0;
    tool("ip", {"link", "show", "dev", "qarn0"}, &code);
    return code == 0;
}

// Nothing of ours anywhere: table, policy rules, device, state folder.
bool nothingLeft()
{
    return table().isEmpty() && !rules().contains("lookup 517") && !linkExists() &&
           !QFileInfo::exists(kState);
}

// One helper, as pkexec runs it for caller (or as root's own when caller is empty).
class Helper
{
public:
    explicit Helper(const QString &caller = QString::number(kUser))
    {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        if (!caller.isEmpty())
            env.insert("PKEXEC_UID", caller);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(kHelper, {});
        m_process.waitForStarted(5000);
    }
    ~Helper()
    {
        if (m_process.state() == QProcess::Running) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
        }
    }
    // The answer line to one request.
    QByteArray request(const QByteArray &line)
    {
        m_process.write(line + '\n');
        return answer();
    }
    QByteArray answer()
    {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(15000)) {
        }
        return m_process.readLine().trimmed();
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

QByteArray applyLine(const TunnelPorts &ports, bool kill = false)
{
    return DeviceTunnel::applyLine(ports, {"198.51.100.1"}, kill).toLatin1();
}

TunnelPorts somePorts(bool udp = true)
{
    return TunnelPorts{31001, udp ? 31002 : 0, 31003};
}

// What the client would give a core for these tunnel ports.
QByteArray clientConfig(const TunnelPorts &ports)
{
    const QJsonObject base =
        LinkConverter::convert(
            "vless://6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13@198.51.100.1:443?type=tcp&security=none",
            LocalPorts{31011, 31012, 31013})
            .config;
    return QJsonDocument(DeviceTunnel::withInbounds(base, ports, "203.0.113.10")).toJson();
}

// The launcher as pkexec runs it for the user: it becomes the core, or ends with its reason.
struct Launcher {
    QProcess process;
    Launcher(const QByteArray &config, const QString &caller = QString::number(kUser))
    {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        env.insert("PKEXEC_UID", caller);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kHelper, {"core", "/usr/bin/v2ray", "-config", "stdin:"});
        process.waitForStarted(5000);
        process.write(config);
        process.waitForBytesWritten(5000); // the test does not wait in the event loop
        process.closeWriteChannel();
    }
    ~Launcher()
    {
        if (process.state() == QProcess::Running) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// A listener of another user on a loopback port, as a program of that user would hold it.
struct ForeignListener {
    QProcess process;
    QByteArray said; // what it printed before (or instead of) "up", for the failure message
    explicit ForeignListener(int port, bool udp = false)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        const QString tcp = QStringLiteral("import socket,sys\n"
                                           "s=socket.socket();s.bind(('127.0.0.1',%1));"
                                           "s.listen();print('up',flush=True)\n"
                                           "c,_=s.accept();print('got',flush=True)\n");
        const QString datagrams =
            QStringLiteral("import socket,sys\n"
                           "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                           "s.bind(('127.0.0.1',%1));print('up',flush=True)\n"
                           "s.recvfrom(512);print('got',flush=True)\n");
        process.start("setpriv", {"--reuid=65533", "--regid=65533", "--clear-groups",
                                  "/usr/bin/python3", "-c", (udp ? datagrams : tcp).arg(port)});
    }
    // A loaded machine can take seconds to start Python; a failed bind ends it with a traceback.
    bool up()
    {
        QDeadlineTimer deadline(20000);
        while (!said.contains('\n') && !deadline.hasExpired()) {
            if (!process.waitForReadyRead(int(deadline.remainingTime())) &&
                process.state() == QProcess::NotRunning)
                break;
            said += process.readAll();
        }
        said += process.readAll();
        return said.startsWith("up\n");
    }
    ~ForeignListener()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

class TestTunnelHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void secondHelperIsRefusedAndTheFirstKeepsItsRules();
    void everyEndButSigkillRemovesTheRules_data();
    void everyEndButSigkillRemovesTheRules();
    void anotherProgramsRoutesAndDeviceAreLeftAlone_data();
    void anotherProgramsRoutesAndDeviceAreLeftAlone();
    void coreStartsOnlyForTheCallersLiveSession();
    void trafficGoesOnlyToTheSessionsCore();
    void coreCopyIsRemovedWhenItsStartFails();
    void replacedCoreKeepsTheSessionAndFollowsTheServer();
    void heldRulesEndTheCoresConnectionsAndRefuseNewOnes();
    void dnsOverIpv6StaysInTheLocalNetworkOnlyWithoutTheTunnel();
};

void TestTunnelHelper::initTestCase()
{
    QVERIFY2(QFile::exists(kHelper), "qarn-tunnel-helper is not built");
    QVERIFY2(QFileInfo::exists("/usr/bin/v2ray"), "v2ray is not installed (./qarn setup)");
    QVERIFY2(!QFileInfo::exists(kState),
             "/var/lib/qarnvpn exists: a tunnel session is running on this machine");
    QCOMPARE(table(), QByteArray());
}

void TestTunnelHelper::cleanup()
{
    // A failed check leaves nothing for the next case.
    if (!nothingLeft()) {
        tool("nft", {"delete", "table", "inet", "qarnvpn"});
        tool("ip", {"link", "del", "dev", "qarn0"});
        for (const char *t : {"5171", "5172"}) {
            tool("ip", {"-4", "route", "flush", "table", t});
            for (int i = 0; i < 4; ++i)
                tool("ip", {"-4", "rule", "del", "lookup", t});
        }
        QDir(kState).removeRecursively();
    }
}

void TestTunnelHelper::secondHelperIsRefusedAndTheFirstKeepsItsRules()
{
    Helper first;
    QCOMPARE(first.request(applyLine(somePorts(), true)), QByteArray("ok"));
    const QByteArray held = table();
    QVERIFY(held.contains("reject"));

    // Root's qarnctl beside the desktop client: refused at once, with the reason.
    Helper second{QString()};
    const QByteArray refusal = second.answer();
    QVERIFY2(refusal.startsWith("error busy: another tunnel helper"), refusal.constData());
    QVERIFY(second.process().waitForFinished(5000));
    QCOMPARE(second.process().exitCode(), 1);
    // Another user's client, which also asks to remove everything.
    Helper third(QStringLiteral("65533"));
    QVERIFY(third.request("remove").startsWith("error busy:"));
    QVERIFY(third.process().waitForFinished(5000));

    QCOMPARE(table(), held);
    QVERIFY(rules().contains("lookup 5171"));
    first.process().closeWriteChannel();
    QVERIFY(first.process().waitForFinished(10000));
    QVERIFY(nothingLeft());
}

void TestTunnelHelper::everyEndButSigkillRemovesTheRules_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGQUIT (Ctrl+\\ on a terminal)") << int(SIGQUIT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGUSR1") << int(SIGUSR1);
    QTest::newRow("SIGALRM") << int(SIGALRM);
    QTest::newRow("real-time signal") << int(SIGRTMIN + 3);
    QTest::newRow("SIGSEGV (a fault)") << int(SIGSEGV);
    QTest::newRow("SIGABRT") << int(SIGABRT);
}

void TestTunnelHelper::everyEndButSigkillRemovesTheRules()
{
    QFETCH(int, signal);
    Helper helper;
    QCOMPARE(helper.request(applyLine(somePorts(), true)), QByteArray("ok"));
    QVERIFY(!table().isEmpty());
    const qint64 pid = helper.process().processId();
    // In a session of its own: a terminal's signals go to its client, not to it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    const QList<QByteArray> fields = stat.readAll().split(')').value(1).split(' ');
    QCOMPARE(fields.value(4).toLongLong(), pid); // session id

    ::kill(pid_t(pid), signal);
    QVERIFY(helper.process().waitForFinished(15000));
    QVERIFY2(nothingLeft(), table().constData());
}

void TestTunnelHelper::anotherProgramsRoutesAndDeviceAreLeftAlone_data()
{
    QTest::addColumn<QStringList>("foreign"); // an `ip` command of another program
    QTest::addColumn<QStringList>("check");   // `ip` arguments whose output shows it still there
    QTest::addColumn<QByteArray>("shows");
    QTest::newRow("route in table 5171")
        << QStringList{"-4", "route", "add", "192.0.2.0/24", "dev", "lo", "table", "5171"}
        << QStringList{"-4", "route", "show", "table", "5171"} << QByteArray("192.0.2.0/24");
    QTest::newRow("route in table 5172")
        << QStringList{"-4", "route", "add", "unreachable", "198.51.100.0/24", "table", "5172"}
        << QStringList{"-4", "route", "show", "table", "5172"} << QByteArray("198.51.100.0/24");
    QTest::newRow("rule to table 5171")
        << QStringList{"-4",     "rule", "add",      "from", "192.0.2.7",
                       "lookup", "5171", "priority", "900"}
        << QStringList{"-4", "rule", "show"} << QByteArray("from 192.0.2.7 lookup 5171");
    QTest::newRow("tap device named qarn0")
        << QStringList{"tuntap", "add", "dev", "qarn0", "mode", "tap"}
        << QStringList{"-d", "link", "show", "dev", "qarn0"} << QByteArray("tun type tap");
    QTest::newRow("another program's tun device named qarn0")
        << QStringList{"tuntap", "add", "dev", "qarn0", "mode", "tun"}
        << QStringList{"-d", "link", "show", "dev", "qarn0"} << QByteArray("tun type tun");
}

void TestTunnelHelper::anotherProgramsRoutesAndDeviceAreLeftAlone()
{
    QFETCH(QStringList, foreign);
    QFETCH(QStringList, check);
    QFETCH(QByteArray, shows);
    // Taken before the session starts: refused, and removal leaves it.
    int code = 0;
    tool("ip", foreign, &code);
    QCOMPARE(code, 0);
    {
        Helper helper;
        const QByteArray refusal = helper.request(applyLine(somePorts()));
        QVERIFY2(refusal.startsWith("error another program's"), refusal.constData());
        QCOMPARE(helper.request("remove"), QByteArray("ok"));
    }
    QVERIFY(tool("ip", check).contains(shows));
    QVERIFY(table().isEmpty());
    // Added while the session runs: its end takes only its own entries.
    const QStringList undo = QStringList(foreign).replaceInStrings("add", "del");
    tool("ip", undo);
    if (foreign.contains("qarn0")) // our device has the name while we run
        return;
    {
        Helper helper;
        QCOMPARE(helper.request(applyLine(somePorts())), QByteArray("ok"));
        tool("ip", foreign, &code);
        QCOMPARE(code, 0);
    }
    QVERIFY(tool("ip", check).contains(shows));
    tool("ip", undo);
    QVERIFY(nothingLeft());
}

void TestTunnelHelper::coreStartsOnlyForTheCallersLiveSession()
{
    const TunnelPorts ports = somePorts();
    const QByteArray config = clientConfig(ports);
    {
        Launcher alone(config);
        QVERIFY(alone.process.waitForFinished(10000));
        QVERIFY(alone.process.readAll().contains("no tunnel session of this user is active"));
    }
    Helper helper;
    QTRY_VERIFY(QFileInfo::exists(kState + "/session"));
    {
        Launcher early(config); // the session has applied nothing yet
        QVERIFY(early.process.waitForFinished(10000));
        QVERIFY(early.process.readAll().contains("no tunnel applied"));
    }
    QCOMPARE(helper.request(applyLine(ports)), QByteArray("ok"));
    {
        Launcher other(config, QStringLiteral("1")); // another user with an account
        QVERIFY(other.process.waitForFinished(10000));
        QVERIFY(other.process.readAll().contains("belongs to another user"));
    }
    {
        QJsonObject bad = QJsonDocument::fromJson(config).object();
        QJsonArray outbounds = bad["outbounds"].toArray();
        QJsonObject direct = outbounds[1].toObject();
        direct["sendThrough"] = "203.0.113.99";
        outbounds[1] = direct;
        bad["outbounds"] = outbounds;
        Launcher refused(QJsonDocument(bad).toJson());
        QVERIFY(refused.process.waitForFinished(10000));
        QVERIFY(refused.process.readAll().contains("\"sendThrough\" is not allowed"));
    }

    // The caller's own: runs as the caller with CAP_NET_ADMIN alone, from the copy (this
    // namespace's /run is noexec), and ends with the session.
    Launcher core(config);
    const qint64 pid = core.process.processId();
    // The helper drops to the caller before it executes the copy: wait for the copy itself.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(),
                              QStringLiteral("/var/lib/qarnvpn/v2ray"), 10000);
    QVERIFY(procStatusLine(pid, "Uid").startsWith("65534"));
    QCOMPARE(procStatusLine(pid, "CapEff"), QByteArray("0000000000001000"));
    {
        Launcher second(config);
        QVERIFY(second.process.waitForFinished(10000));
        QVERIFY(second.process.readAll().contains("already running"));
    }
    QCOMPARE(helper.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(31001));
    helper.process().closeWriteChannel();
    QVERIFY(helper.process().waitForFinished(15000));
    QVERIFY(core.process.waitForFinished(5000));
    QVERIFY(nothingLeft());
}

void TestTunnelHelper::trafficGoesOnlyToTheSessionsCore()
{
    // Root's session, a listener of another user on its TCP port before root's core is up.
    const TunnelPorts ports = somePorts(false);
    ForeignListener squatter(ports.tcp);
    QVERIFY2(squatter.up(), squatter.said.constData());
    Helper helper{QString()};
    QCOMPARE(helper.request(applyLine(ports)), QByteArray("ok"));
    QVERIFY(held());
    QVERIFY(helper.request("confirm").contains("not held by this session's core"));
    QVERIFY(held());
    // Nothing of the machine's TCP reaches it.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress("203.0.113.10"), 80);
    socket.waitForConnected(2000);
    QVERIFY(socket.state() != QAbstractSocket::ConnectedState);
    squatter.process.waitForReadyRead(500);
    const QByteArray heard = squatter.process.readAll();
    QVERIFY2(!heard.contains("got"), heard.constData());

    // The user's session: redirected only once its core holds the ports, held again when the
    // core is gone, so whoever takes the ports then gets nothing either.
    squatter.process.kill();
    squatter.process.waitForFinished(5000);
    helper.process().closeWriteChannel();
    QVERIFY(helper.process().waitForFinished(10000));
    const TunnelPorts user = somePorts();
    Helper session;
    QCOMPARE(session.request(applyLine(user)), QByteArray("ok"));
    Launcher core(clientConfig(user));
    QCOMPARE(session.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(31001));
    QVERIFY(table().contains("tproxy ip to 127.0.0.1:31002"));
    core.process.kill();
    core.process.waitForFinished(5000);
    QTRY_VERIFY_WITH_TIMEOUT(held(), 5000);
    QVERIFY(table().contains("reject with icmpx admin-prohibited"));
    ForeignListener late(user.tcp);
    QVERIFY2(late.up(), late.said.constData());
    QVERIFY(session.request("confirm").startsWith("error"));
    QVERIFY(held());
}

void TestTunnelHelper::coreCopyIsRemovedWhenItsStartFails()
{
    // The state folder on a noexec file system, as /run is: the copy is made, its execution
    // fails, and the copy must not stay behind.
    QVERIFY(QDir().mkpath(kState));
    QCOMPARE(::chmod("/var/lib/qarnvpn", 0700), 0);
    const auto unmount = qScopeGuard([] {
        ::umount2("/var/lib/qarnvpn", MNT_DETACH);
        ::rmdir("/var/lib/qarnvpn");
    });
    QCOMPARE(::mount("tmpfs", "/var/lib/qarnvpn", "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV,
                     "mode=0700"),
             0);
    const TunnelPorts ports = somePorts();
    Helper helper;
    QCOMPARE(helper.request(applyLine(ports)), QByteArray("ok"));
    Launcher core(clientConfig(ports));
    QVERIFY(core.process.waitForFinished(10000));
    const QByteArray said = core.process.readAll();
    QVERIFY2(said.contains("execve: Permission denied"), said.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(kState + "/v2ray"), 5000);
    QVERIFY(QDir(kState)
                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)
                .filter("core")
                .isEmpty());
}

void TestTunnelHelper::replacedCoreKeepsTheSessionAndFollowsTheServer()
{
    const auto linkRoutes = [] { return tool("ip", {"-4", "route", "show", "table", "5172"}); };
    const TunnelPorts ports = somePorts();
    Helper session;
    QCOMPARE(session.request(applyLine(ports, true)), QByteArray("ok"));
    QVERIFY2(linkExists(), "no qarn0 here: the server's exclusion from it cannot be checked");
    auto first = std::make_unique<Launcher>(clientConfig(ports));
    QCOMPARE(session.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(31001));
    QVERIFY(linkRoutes().contains("throw 198.51.100.1 "));

    // Held before the core goes; the new server's way out leaves qarn0 and the kill switch lets
    // it out, the old server's exception goes. A running core keeps its ports.
    QCOMPARE(session.request("hold"), QByteArray("ok"));
    QVERIFY(held());
    const QByteArray moved = session.request(applyLine(TunnelPorts{31004, 31005, 31006}, true));
    QVERIFY2(moved.startsWith("error the session's ports cannot change"), moved.constData());
    QCOMPARE(session.request(DeviceTunnel::applyLine(ports, {"198.51.100.2"}, true).toLatin1()),
             QByteArray("ok"));
    QVERIFY(held());
    QVERIFY(table().contains("198.51.100.2"));
    QVERIFY(!table().contains("198.51.100.1"));
    const QByteArray routes = linkRoutes();
    QVERIFY2(routes.contains("throw 198.51.100.2 ") && !routes.contains("198.51.100.1"),
             routes.constData());

    // The next core joins the same session without another authorisation of the helper.
    first.reset();
    Launcher second(clientConfig(ports));
    QCOMPARE(session.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(31001));
    QVERIFY(rules().contains("lookup 5171"));

    // Once no core runs, other ports (the last ones were taken): held until confirmed.
    second.process.kill();
    second.process.waitForFinished(5000);
    QTRY_VERIFY_WITH_TIMEOUT(held(), 5000);
    const TunnelPorts other{31004, 31005, 31006};
    QCOMPARE(session.request(DeviceTunnel::applyLine(other, {"198.51.100.2"}, true).toLatin1()),
             QByteArray("ok"));
    QVERIFY(held());
    Launcher third(clientConfig(other));
    QCOMPARE(session.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(31004));

    session.process().closeWriteChannel();
    QVERIFY(session.process().waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(nothingLeft(), 5000);
}

void TestTunnelHelper::heldRulesEndTheCoresConnectionsAndRefuseNewOnes()
{
    // The VPN server answers at its address here and keeps the core's connection open, so the
    // application's connection to the core stays open too; a resolver in the local network
    // listens beside it.
    tool("ip", {"addr", "add", "198.51.100.1/32", "dev", "lo"});
    tool("ip", {"addr", "add", "192.168.77.53/32", "dev", "lo"});
    const auto addresses = qScopeGuard([] {
        tool("ip", {"addr", "del", "198.51.100.1/32", "dev", "lo"});
        tool("ip", {"addr", "del", "192.168.77.53/32", "dev", "lo"});
    });
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress("198.51.100.1"), 443));
    QUdpSocket resolver;
    QVERIFY(resolver.bind(QHostAddress("192.168.77.53"), 53));

    const TunnelPorts ports = somePorts();
    Helper session;
    QCOMPARE(session.request(applyLine(ports, true)), QByteArray("ok"));
    Launcher core(clientConfig(ports));
    QCOMPARE(session.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(ports.tcp));
    QTcpSocket application;
    application.connectToHost(QHostAddress("203.0.113.10"), 80);
    QVERIFY(application.waitForConnected(5000));
    application.write("GET / HTTP/1.0\r\n\r\n");
    QVERIFY2(server.waitForNewConnection(10000), "the core never reached the server");
    QVERIFY(!application.waitForDisconnected(300));
    // A resolver's socket whose query went to the core's resolver.
    const QByteArray question("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    QUdpSocket flow;
    QVERIFY(flow.bind(QHostAddress::AnyIPv4, 0));
    QCOMPARE(flow.writeDatagram(question, QHostAddress("203.0.113.10"), 53), qint64(12));

    // Held, then the core goes: its connection ends at once, not at the application's own
    // timeout (the redirection's translation must outlive the redirection of new connections).
    QCOMPARE(session.request("hold"), QByteArray("ok"));
    QVERIFY(held());
    QElapsedTimer clock;
    clock.start();
    core.process.kill();
    QVERIFY(core.process.waitForFinished(5000));
    QVERIFY2(application.state() == QAbstractSocket::UnconnectedState ||
                 application.waitForDisconnected(3000),
             "the core's connection stayed open after the core ended");
    qInfo("the connection ended %lld ms after the core was killed", clock.elapsed());

    // Nothing new leaves meanwhile: TCP is refused at once, DNS to the local network's
    // resolver (which would ask outside beside the tunnel) never reaches it.
    QTcpSocket late;
    late.connectToHost(QHostAddress("203.0.113.10"), 80);
    QVERIFY(!late.waitForConnected(2000));
    QUdpSocket query;
    query.writeDatagram(question, QHostAddress("192.168.77.53"), 53);
    QVERIFY(!resolver.waitForReadyRead(1000));
    // Another user takes the core's resolver port: the earlier flow's next query does not
    // reach it (UDP needs no handshake, so its translation alone would deliver it).
    ForeignListener squatter(ports.dns, true);
    QVERIFY2(squatter.up(), squatter.said.constData());
    flow.writeDatagram(question, QHostAddress("203.0.113.10"), 53);
    squatter.process.waitForReadyRead(1000);
    const QByteArray heard = squatter.process.readAll();
    QVERIFY2(!heard.contains("got"), heard.constData());
    QVERIFY(held());
}

void TestTunnelHelper::dnsOverIpv6StaysInTheLocalNetworkOnlyWithoutTheTunnel()
{
    // A resolver in the local network at its link-local address, in a namespace of its own
    // behind a veth pair: what reaches it left this machine.
    const QString lan = QStringLiteral("qarn-lan6");
    QCOMPARE(tool("ip", {"netns", "add", lan}), QByteArray());
    const auto removeLan = qScopeGuard([&] { tool("ip", {"netns", "del", lan}); });
    QCOMPARE(tool("ip", {"link", "add", "qarn-l0", "type", "veth", "peer", "name", "qarn-l1",
                         "netns", lan}),
             QByteArray());
    tool("ip", {"addr", "add", "fe80::51:1/64", "dev", "qarn-l0", "nodad"});
    tool("ip", {"link", "set", "qarn-l0", "up"});
    tool("ip", {"-n", lan, "addr", "add", "fe80::51:2/64", "dev", "qarn-l1", "nodad"});
    tool("ip", {"-n", lan, "link", "set", "qarn-l1", "up"});
    QProcess resolver;
    resolver.setProcessChannelMode(QProcess::MergedChannels);
    resolver.start("ip", {"netns", "exec", lan, "/usr/bin/python3", "-c",
                          "import socket\n"
                          "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
                          "s.bind(('fe80::51:2',53,0,socket.if_nametoindex('qarn-l1')))\n"
                          "print('up',flush=True)\n"
                          "while True:\n"
                          "    print('got',s.recvfrom(512)[0][:2].hex(),flush=True)\n"});
    const auto endResolver = qScopeGuard([&] {
        resolver.kill();
        resolver.waitForFinished(5000);
    });
    QVERIFY(resolver.waitForReadyRead(20000));
    QCOMPARE(resolver.readLine().trimmed(), QByteArray("up"));
    QHostAddress address(QStringLiteral("fe80::51:2"));
    address.setScopeId(QStringLiteral("qarn-l0"));
    // Each query with an id of its own: a late answer to an earlier one proves nothing.
    quint16 id = 0x5100;
    QByteArray heard;
    const auto ask = [&] {
        ++id;
        QByteArray message("\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
        message[0] = char(id >> 8);
        message[1] = char(id & 0xff);
        QUdpSocket query;
        query.writeDatagram(message, address, 53);
        const QByteArray expected = "got " + message.left(2).toHex();
        QDeadlineTimer deadline(1500);
        while (!heard.contains(expected) &&
               resolver.waitForReadyRead(int(deadline.remainingTime())))
            heard += resolver.readAll();
        return heard.contains(expected);
    };
    QVERIFY2(QTest::qWaitFor(ask, 10000), "without the tunnel the query must reach the resolver");

    const TunnelPorts ports = somePorts();
    Helper session;
    QCOMPARE(session.request(applyLine(ports)), QByteArray("ok"));
    QVERIFY(held());
    QVERIFY(!ask());
    Launcher core(clientConfig(ports));
    QCOMPARE(session.request("confirm"), QByteArray("ok"));
    QVERIFY(redirectsTo(ports.tcp));
    QVERIFY(!ask());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "NOT RUN: the helper's namespace tests need root\n");
        return 77;
    }
    // Loopback only, and /run as a normal boot mounts it: noexec.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("namespaces");
        return 1;
    }
    QProcess::execute("ip", {"link", "set", "lo", "up"});
    TestTunnelHelper test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tunnel_helper.moc"
