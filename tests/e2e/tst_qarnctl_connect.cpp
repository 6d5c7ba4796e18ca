// `qarnctl connect` as a script runs it: a real v2ray server on loopback, the program in the
// foreground with a stand-in gsettings, ended by a signal; refused links and bad arguments; the
// server killed and started again while connected: no signal, then carrying again by itself.
// Only the system-proxy mode runs here: whole-device mode would take the machine's own traffic.
#include "support/core_processes.h"
#include "support/core_server.h"
#include "support/fake_gsettings.h"
#include "support/proc_status.h"
#include "support/speed_server.h"
#include "support/test_env.h"
#include "support/tunnel_asker.h"

#include "platform/vpncore/driver/session_marker.h"
#include "platform/vpncore/links/link_converter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>

namespace
{

const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");

QString qarnctl()
{
#ifdef QARN_BIN_QARNCTL
    return QStringLiteral(QARN_BIN_QARNCTL);
#else
    return {};
#endif
}

// A qarnctl run whose standard output is read line by line as it comes.
class Run
{
public:
    explicit Run(const QStringList &args)
    {
        m_process.start(qarnctl(), args);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine())
                m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
        });
    }
    ~Run()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess &process() { return m_process; }
    const QStringList &lines() const { return m_lines; }
    bool saw(const QString &line) const { return m_lines.contains(line); }
    // Speed lines whose download rate is more than nothing.
    bool sawTraffic() const
    {
        static const QRegularExpression moving(QStringLiteral("^speed: down [1-9]"));
        return std::any_of(m_lines.cbegin(), m_lines.cend(),
                           [](const QString &l) { return moving.match(l).hasMatch(); });
    }
    bool finish(int msec = 30000) { return m_process.waitForFinished(msec); }

private:
    QProcess m_process;
    QStringList m_lines;
};

// Runs qarnctl to its end; its exit status, standard output and standard error.
int runToEnd(const QStringList &args, QByteArray *out = nullptr, QByteArray *err = nullptr)
{
    QProcess p;
    p.start(qarnctl(), args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

class TestQarnctlConnect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void runsUntilASignal_data();
    void runsUntilASignal();
    void cleansWhatACrashedRunLeft();
    void killedRunTakesItsCoreAlong();
    void refusesWhatCheckRefuses_data();
    void refusesWhatCheckRefuses();
    void badArguments_data();
    void badArguments();
    void recoversWhenTheServerComesBack();

private:
    SpeedServer m_http;
};

void TestQarnctlConnect::initTestCase()
{
    QVERIFY2(!qarnctl().isEmpty(), "qarnctl is not part of this build");
    QVERIFY2(!CoreServer::corePath().isEmpty(),
             "v2ray is not installed (./qarn setup installs it)");
}

void TestQarnctlConnect::runsUntilASignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestQarnctlConnect::runsUntilASignal()
{
    QFETCH(int, signal);
    ScopedDataDir data;
    FakeGsettings gsettings;
    QVERIFY(gsettings.ok());
    gsettings.set(kProxySchema, "mode", "'auto'");
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));

    Run run({"connect", server.link(), "--mode", "proxy"});
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("state: CONNECTED"), 20000);
    QVERIFY(run.saw("state: CONNECTING"));
    QVERIFY(run.lines().indexOf("state: CONNECTING") < run.lines().indexOf("state: CONNECTED"));
    const qint64 pid = run.process().processId();
    const QList<qint64> cores = CoreProcesses::childrenOf(pid);
    QCOMPARE(cores.size(), 1);
    const QString marker = QDir(data.path()).filePath("vpn-session.json");
    QVERIFY(QFile::exists(marker)); // in the folder the application uses

    // The desktop proxy points at the core; traffic through it shows in the speed lines.
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));
    const int socks = gsettings.get(kProxySchema + ".socks", "port").toInt();
    const int http = gsettings.get(kProxySchema + ".http", "port").toInt();
    QVERIFY(socks > 0 && http > 0);
    // The same ports are named for programs that are given a proxy.
    QVERIFY(run.saw(
        QStringLiteral("proxy: socks5 127.0.0.1:%1, http 127.0.0.1:%2").arg(socks).arg(http)));
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", quint16(socks)));
    // A host name: literal private addresses are routed around the tunnel.
    QNetworkReply *reply =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://localhost:%1/__down?bytes=%2")
                                             .arg(m_http.url().port())
                                             .arg(8 * 1024 * 1024))));
    QSignalSpy done(reply, &QNetworkReply::finished);
    QVERIFY(done.wait(30000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll().size(), 8 * 1024 * 1024);
    reply->deleteLater();
    QTRY_VERIFY_WITH_TIMEOUT(run.sawTraffic(), 10000);

    ::kill(pid_t(pid), signal);
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);
    QVERIFY(run.saw("state: DISCONNECTED"));
    // Everything put back: no core, the previous proxy setting, no marker.
    for (qint64 core : cores)
        QVERIFY2(!processAlive(core), qPrintable(QStringLiteral("core %1 left running").arg(core)));
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
    QVERIFY(!QFile::exists(marker));
}

void TestQarnctlConnect::cleansWhatACrashedRunLeft()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Shadowsocks), qPrintable(server.error()));

    // A core of an earlier run that died, started the way the driver starts it, and its marker.
    const qint64 leftover = CoreProcesses::startOrphan(
        CoreServer::corePath(), LinkConverter::convert(server.link()).text, data.path());
    QVERIFY(leftover > 0);
    QTRY_VERIFY_WITH_TIMEOUT(LeftoverProcess::isOurCore(leftover, CoreServer::corePath()), 5000);
    gsettings.set(kProxySchema, "mode", "'manual'");
    SessionMarker marker;
    QVERIFY(marker.write(QJsonObject{
        {"pid", leftover},
        {"core", CoreServer::corePath()},
        {"proxy", QJsonObject{{"kind", "gnome"},
                              {"previous", QJsonObject{{kProxySchema + "/mode", "'auto'"}}}}}}));

    Run run({"connect", server.link(), "--mode=proxy"});
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("state: CONNECTED"), 20000);
    QVERIFY(!processAlive(leftover) ||
            !LeftoverProcess::isOurCore(leftover, CoreServer::corePath()));
    ::kill(pid_t(run.process().processId()), SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitCode(), 0);
    // The proxy setting the crashed run replaced is the one put back in the end.
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
    QVERIFY(!marker.read().has_value());
}

void TestQarnctlConnect::killedRunTakesItsCoreAlong()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));

    Run run({"connect", server.link(), "--mode", "proxy"});
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("state: CONNECTED"), 20000);
    const QList<qint64> cores = CoreProcesses::childrenOf(run.process().processId());
    QCOMPARE(cores.size(), 1);

    // No orderly stop: the core must not keep serving the proxy ports on its own.
    ::kill(pid_t(run.process().processId()), SIGKILL);
    QVERIFY(run.finish());
    // Ended, or a zombie that whoever inherited it has not reaped yet.
    const auto ended = [core = cores.first()] {
        const QByteArray state = procStatusLine(core, "State");
        return state.isEmpty() || state.startsWith('Z');
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        ended(), qPrintable(QStringLiteral("core %1 outlived its client").arg(cores.first())),
        10000);
}

void TestQarnctlConnect::refusesWhatCheckRefuses_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("reason"); // a word of the message
    QTest::newRow("reality on v2ray")
        << "vless://6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13@127.0.0.1:9?security=reality&pbk=abc"
           "&flow=xtls-rprx-vision#r"
        << "v2ray";
    QTest::newRow("unknown scheme") << "gopher://h.example"
                                    << "scheme";
}

void TestQarnctlConnect::refusesWhatCheckRefuses()
{
    QFETCH(QString, link);
    QFETCH(QString, reason);
    ScopedDataDir data;
    FakeGsettings gsettings;
    gsettings.set(kProxySchema, "mode", "'auto'");
    QByteArray checkErr, out, err;
    QCOMPARE(runToEnd({"check", link}, nullptr, &checkErr), 2);
    QVERIFY(checkErr.contains(reason.toUtf8()));
    for (const QString &mode : {QStringLiteral("proxy"), QStringLiteral("full")}) {
        QCOMPARE(runToEnd({"connect", link, "--mode", mode, "--kill-switch"}, &out, &err), 2);
        QCOMPARE(err, checkErr); // word for word
        QVERIFY(!out.contains("state:"));
    }
    QVERIFY(!QFile::exists(QDir(data.path()).filePath("vpn-session.json")));
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'auto'"));
}

void TestQarnctlConnect::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message"); // what standard error says
    const QString usage =
        QStringLiteral("qarnctl connect '<link>' [--mode full|proxy] [--kill-switch]");
    const QStringList link{"connect", "ss://x@h:1"};
    QTest::newRow("no link") << QStringList{"connect"} << usage;
    QTest::newRow("no link, options") << QStringList{"connect", "--kill-switch"} << usage;
    QTest::newRow("unknown mode") << link + QStringList{"--mode", "tun"} << usage;
    QTest::newRow("mode without value") << link + QStringList{"--mode"} << usage;
    QTest::newRow("unknown option") << link + QStringList{"--fast"} << usage;
    QTest::newRow("two links") << QStringList{"connect", "ss://x@h:1", "ss://y@h:2"} << usage;
    // Choices of what goes around the tunnel: refused with the reason, before anything starts.
    QTest::newRow("only and except mixed")
        << link + QStringList{"--except", "firefox", "--only", "/bin/sh"} << "cannot be mixed";
    QTest::newRow("no application")
        << link + QStringList{"--except=fire fox"} << "neither an application";
    QTest::newRow("relative program")
        << link + QStringList{"--only", "bin/../sh"} << "neither an application";
    QTest::newRow("ipv6 range") << link + QStringList{"--bypass", "2001:db8::/32"} << "IPv6";
    QTest::newRow("everything bypassed")
        << link + QStringList{"--bypass", "0.0.0.0/0"} << "everything";
    QTest::newRow("bypass without value") << link + QStringList{"--bypass"} << "needs a value";
}

void TestQarnctlConnect::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QByteArray out, err;
    QCOMPARE(runToEnd(args, &out, &err), 64);
    QVERIFY2(err.contains(message.toUtf8()), err.constData());
    QVERIFY(out.isEmpty());
}

void TestQarnctlConnect::recoversWhenTheServerComesBack()
{
    ScopedDataDir data;
    FakeGsettings gsettings;
    QVERIFY(gsettings.ok());
    CoreServer server;
    QVERIFY2(server.start(CoreServer::Protocol::Vless), qPrintable(server.error()));
    // The health check asks through the tunnel: a host name, so the core sends it to the server.
    const QString probe = QStringLiteral("http://localhost:%1/").arg(m_http.url().port());
    qputenv("QARN_PROBE_URL", probe.toUtf8());
    Run run({"connect", server.link(), "--mode", "proxy"});
    qunsetenv("QARN_PROBE_URL");
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("state: CONNECTED"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("health: good"), 5000);
    const int socks = gsettings.get(kProxySchema + ".socks", "port").toInt();
    QVERIFY(socks > 0);

    // An application keeps asking through the tunnel, once every half second.
    TunnelAsker app(quint16(socks),
                    QUrl(QStringLiteral("http://localhost:%1/__down?bytes=200000").arg(m_http.url().port())),
                    200000);
    app.start();
    QTRY_VERIFY_WITH_TIMEOUT(app.carried() >= 2, 10000);

    // The server goes away without a word: the client sees no signal and restarts on its own.
    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("health: no signal"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(run.saw("state: reconnecting"), 10000);
    const QStringList before = run.lines();
    QVERIFY(!before.contains("state: DISCONNECTED")); // a restart is no disconnect
    QCOMPARE(run.process().state(), QProcess::Running);

    // Back at the same address: traffic flows again without anything done on the client.
    QVERIFY2(server.startAgain(), qPrintable(server.error()));
    const int carriedBefore = app.carried();
    QTRY_VERIFY_WITH_TIMEOUT(run.lines().lastIndexOf("health: good") >
                                 run.lines().indexOf("health: no signal"),
                             60000);
    QTRY_VERIFY_WITH_TIMEOUT(app.carried() >= carriedBefore + 2, 15000);
    app.stop();
    // Each health change is one line, in order; the proxy setting still points at the core.
    const QStringList lines = run.lines();
    QVERIFY(lines.indexOf("health: no signal") < lines.indexOf("state: reconnecting"));
    QCOMPARE(gsettings.get(kProxySchema, "mode"), QStringLiteral("'manual'"));
    QCOMPARE(gsettings.get(kProxySchema + ".socks", "port").toInt(), socks);

    ::kill(pid_t(run.process().processId()), SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.process().exitCode(), 0);
    QVERIFY(run.saw("state: DISCONNECTED"));
}

QTEST_GUILESS_MAIN(TestQarnctlConnect)
#include "tst_qarnctl_connect.moc"
