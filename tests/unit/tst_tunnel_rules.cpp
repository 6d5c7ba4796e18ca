// What the root helper accepts and the ruleset it makes of it, and the core configuration the
// client prepares for whole-device mode.
#include "core_config.h"
#include "core_launch.h"
#include "platform/vpncore/links/link_converter.h"
#include "platform/vpncore/routing/device_tunnel.h"
#include "platform/vpncore/routing/tunnel_helper.h"
#include "port_owner.h"
#include "tunnel_rules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestTunnelRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs an apply line with whether parseApply must take it; every refused row starts
    // from the one valid line and changes a single thing, so the refusal can only come from that
    // change.
    void refusesWhatIsNotPlainNumbersAndAddresses_data();
    void refusesWhatIsNotPlainNumbersAndAddresses();
    void clientRequestIsWhatTheHelperReads();
    void rulesetFollowsTheRequest();
    void coreGetsTheTunnelInbounds();
    void serverNameIsResolvedButKeptForTls();
    void coreStartedForAUserIsAKnownCoreOnly_data();
    void coreStartedForAUserIsAKnownCoreOnly();
    void coreKeptFromUsersIsNotCopied();
    void clientAsksForTheCoreTheHelperAccepts();
    void coreRunsOnlyTheClientsShapeOfConfiguration_data();
    void coreRunsOnlyTheClientsShapeOfConfiguration();
    void namesTakenByAnotherProgramAreTold_data();
    void namesTakenByAnotherProgramAreTold();
    void portsCountAsHeldByTheirOwnerAlone_data();
    void portsCountAsHeldByTheirOwnerAlone();
};

void TestTunnelRules::refusesWhatIsNotPlainNumbersAndAddresses_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("accepted");
    // The accepted shape: the verb apply, then tcp, udp, dns, server and kill fields, each
    // separated from the next by one blank.
    const QString ok = "apply tcp=40001 udp=40002 dns=40003 server=198.51.100.1 kill=0";
    QTest::newRow("valid") << ok << true;
    // udp=0 is accepted while tcp=0 is refused; a zero UDP port is the session without transparent
    // UDP, as rulesetFollowsTheRequest shows.
    QTest::newRow("valid, no udp, ipv6 server")
        << "apply tcp=40001 udp=0 dns=40003 server=2001:db8::1 kill=1" << true;
    QTest::newRow("port zero") << QString(ok).replace("tcp=40001", "tcp=0") << false;
    QTest::newRow("port too big") << QString(ok).replace("tcp=40001", "tcp=65536") << false;
    // Only bare digits count as a port, so a leading sign is refused even though the number after
    // it is in range.
    QTest::newRow("signed port") << QString(ok).replace("tcp=40001", "tcp=+4000") << false;
    // Addresses are written into the nft ruleset text (the elements set checked in
    // rulesetFollowsTheRequest), so anything but one bare address is refused, including a set or a
    // prefix.
    QTest::newRow("nft syntax in an address")
        << QString(ok).replace("198.51.100.1", "198.51.100.1;flush") << false;
    QTest::newRow("set syntax in an address")
        << QString(ok).replace("198.51.100.1", "{0.0.0.0/0}") << false;
    QTest::newRow("prefix instead of address")
        << QString(ok).replace("198.51.100.1", "0.0.0.0/0") << false;
    // Separators are exact: a newline or two blanks in place of the single blank makes the whole
    // line invalid.
    QTest::newRow("newline") << QString(ok).replace(" kill=0", "\nkill=0") << false;
    QTest::newRow("double blank") << QString(ok).replace(" kill", "  kill") << false;
    // Each field name may appear once, except server, and no other name is allowed.
    QTest::newRow("repeated field") << ok + " tcp=1" << false;
    QTest::newRow("unknown field") << ok + " table=other" << false;
    QTest::newRow("missing kill") << QString(ok).remove(" kill=0") << false;
    QTest::newRow("no server") << QString(ok).remove(" server=198.51.100.1") << false;
    QTest::newRow("kill not a flag") << QString(ok).replace("kill=0", "kill=yes") << false;
    // The three ports must differ; here dns repeats the tcp port 40001.
    QTest::newRow("same port twice") << QString(ok).replace("dns=40003", "dns=40001") << false;
    // Sixteen more server fields on top of the one in the valid line make seventeen servers, which
    // must be refused.
    QString many = ok;
    for (int i = 0; i < 16; ++i)
        many += QStringLiteral(" server=203.0.113.%1").arg(i + 1);
    QTest::newRow("too many servers") << many << false;
    QTest::newRow("too long") << ok + QString(3000, u'x') << false;
    QTest::newRow("other verb") << QString(ok).replace("apply", "flush") << false;
}

void TestTunnelRules::refusesWhatIsNotPlainNumbersAndAddresses()
{
    QFETCH(QString, line);
    QFETCH(bool, accepted);
    std::string why;
    // parseApply returns an empty optional on refusal and fills why with the reason; the second
    // check makes sure why stays empty exactly when the line is accepted.
    const auto request = TunnelRules::parseApply(line.toStdString(), &why);
    QCOMPARE(request.has_value(), accepted);
    QCOMPARE(why.empty(), accepted);
}

void TestTunnelRules::clientRequestIsWhatTheHelperReads()
{
    // The client's applyLine output is fed to the helper's parser, so both sides are checked
    // against one format; the IPv6 server is given in upper case with a zero group to show it
    // comes back canonical and sorted into servers6.
    const QString line = DeviceTunnel::applyLine(TunnelPorts{40001, 40002, 40003},
                                                 {"198.51.100.1", "2001:DB8:0::1"}, true);
    std::string why;
    const auto request = TunnelRules::parseApply(line.toStdString(), &why);
    QVERIFY2(request, why.c_str());
    QCOMPARE(request->tcpPort, 40001);
    QCOMPARE(request->udpPort, 40002);
    QCOMPARE(request->dnsPort, 40003);
    QCOMPARE(request->servers4, std::vector<std::string>{"198.51.100.1"});
    QCOMPARE(request->servers6, std::vector<std::string>{"2001:db8::1"}); // canonical
    QVERIFY(request->killSwitch);
    // Formatting the parsed request and parsing it again must give an equal request, so
    // formatApply writes nothing parseApply would read differently.
    QCOMPARE(TunnelRules::parseApply(TunnelRules::formatApply(*request), &why), request);
}

void TestTunnelRules::rulesetFollowsTheRequest()
{
    // killSwitch is left at its default here; the check that the final catch-all reject is absent
    // shows that default is off.
    TunnelRules::Request request;
    request.tcpPort = 40001;
    request.udpPort = 40002;
    request.dnsPort = 40003;
    request.servers4 = {"198.51.100.1"};
    // The second argument true builds the ruleset for a session whose core holds its ports; false,
    // further down, builds the one that holds new traffic back.
    const QString full = QString::fromStdString(TunnelRules::ruleset(request, true));
    QVERIFY(full.contains("table inet qarnvpn {"));
    QVERIFY(full.contains("elements = { 198.51.100.1 }"));
    // DNS on port 53 is redirected to dnsPort, TCP to tcpPort, and UDP goes by tproxy to the
    // loopback udpPort.
    QVERIFY(full.contains("th dport 53 redirect to :40003"));
    QVERIFY(full.contains("meta l4proto tcp redirect to :40001"));
    QVERIFY(full.contains("tproxy ip to 127.0.0.1:40002"));
    QVERIFY(full.contains("meta nfproto ipv6 reject"));
    // IPv6 DNS is refused before anything the local network is let out by.
    const qsizetype dns6 =
        full.indexOf("meta nfproto ipv6 meta mark != 20851 meta l4proto { tcp, udp } "
                     "th dport 53 reject with icmpx admin-prohibited");
    // Rules in a chain are evaluated in order, so the IPv6 DNS reject must come before the accept
    // for direct IPv6 addresses, or DNS to such an address would get out; dns6 must also be found
    // at all.
    QVERIFY(dns6 > 0 && dns6 < full.indexOf("ip6 daddr @direct6 accept"));
    // Protocols other than TCP and UDP cannot be redirected, so they are rejected unless the
    // destination is a direct address.
    QVERIFY(full.contains("meta l4proto != { tcp, udp } ip daddr != @direct4 reject"));
    QVERIFY(!full.contains("    reject with icmpx admin-prohibited\n  }")); // no kill switch

    // With no UDP port there is no tproxy rule, and UDP to anything outside the direct set is
    // rejected instead of going out around the tunnel.
    request.udpPort = 0;
    request.killSwitch = true;
    const QString guarded = QString::fromStdString(TunnelRules::ruleset(request, true));
    QVERIFY(!guarded.contains("tproxy"));
    QVERIFY(guarded.contains("meta l4proto udp ip daddr != @direct4 reject"));
    // The kill switch adds the chain's final reject.
    QVERIFY(guarded.contains("    reject with icmpx admin-prohibited\n  }"));

    // Until the session's core holds the ports (and once it is gone) nothing new is redirected
    // to them, whoever listens there: what would go to the core is refused first, after
    // connection tracking and before the redirection, which stays for the connections it made.
    request.udpPort = 40002;
    request.killSwitch = false;
    // In the held ruleset the UDP port does not appear at all, not even in a tproxy rule.
    const QString held = QString::fromStdString(TunnelRules::ruleset(request, false));
    QVERIFY(!held.contains("tproxy"));
    QVERIFY(!held.contains("40002"));
    // The hold_out chain hooks output at priority -150, ahead of the nat output chain at -100
    // checked below. Its first rule reaches UDP flows to port 53 that were already redirected,
    // before the return that lets every other established connection through; the rules after that
    // return apply only to new connections.
    const qsizetype hold =
        held.indexOf("  chain hold_out {\n"
                     "    type filter hook output priority -150; policy accept;\n"
                     "    meta l4proto udp ct direction original ct status dnat ct original "
                     "proto-dst 53 reject with icmpx admin-prohibited\n"
                     "    ct state != new return\n");
    QVERIFY(hold >= 0);
    // The chain's body runs from its header to its closing brace, and only that part is checked
    // for refusals and for the absence of redirect.
    const QString refusing = held.mid(hold, held.indexOf("  }", hold) - hold);
    QVERIFY(refusing.contains("th dport 53 reject with icmpx admin-prohibited"));
    QVERIFY(refusing.contains("meta l4proto tcp reject with icmpx admin-prohibited"));
    QVERIFY(!refusing.contains("redirect"));
    QVERIFY(held.contains("type nat hook output priority -100"));
    QVERIFY(held.contains("    reject with icmpx admin-prohibited\n  }"));
    // Traffic to the listed servers is still accepted while the rest is held.
    QVERIFY(held.contains("ip daddr @servers4 accept"));
    // The hold_out chain exists only in the held ruleset.
    QVERIFY(!full.contains("hold_out"));
}

void TestTunnelRules::coreGetsTheTunnelInbounds()
{
    // The base is a plain link's configuration with local ports 20001 to 20003; the tunnel
    // inbounds are added on top of it.
    const QJsonObject base =
        LinkConverter::convert(
            "vless://6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13@198.51.100.1:443?type=tcp&security=none",
            LocalPorts{20001, 20002, 20003})
            .config;
    for (const bool udp : {true, false}) {
        // A UDP port of 0 leaves out the transparent UDP inbound. That is why the distinct tags
        // number six with UDP and five without.
        const QJsonObject config = DeviceTunnel::withInbounds(
            base, TunnelPorts{30001, udp ? 30002 : 0, 30003}, "203.0.113.10");
        QHash<QString, QJsonObject> byTag;
        for (const QJsonValue &v : config["inbounds"].toArray())
            byTag.insert(v["tag"].toString(), v.toObject());
        QCOMPARE(byTag.size(), udp ? 6 : 5);
        const QJsonObject tcp = byTag.value(DeviceTunnel::kTcpTag);
        QCOMPARE(tcp["listen"].toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(tcp["port"].toInt(), 30001);
        // The TCP inbound follows the redirected destination in redirect mode, matching the nft
        // redirect rule; the UDP inbound uses tproxy mode, matching the tproxy rule.
        QCOMPARE(tcp["settings"]["followRedirect"].toBool(), true);
        QCOMPARE(tcp["streamSettings"]["sockopt"]["tproxy"].toString(), QStringLiteral("redirect"));
        QCOMPARE(byTag.contains(DeviceTunnel::kUdpTag), udp);
        const QJsonObject udpInbound = byTag.value(DeviceTunnel::kUdpTag);
        if (udp)
            QCOMPARE(udpInbound["streamSettings"]["sockopt"]["tproxy"].toString(),
                     QStringLiteral("tproxy"));
        const QJsonObject dns = byTag.value(DeviceTunnel::kDnsTag);
        // The DNS inbound forwards every query, over TCP and UDP, to the resolver address given to
        // withInbounds.
        QCOMPARE(dns["settings"]["address"].toString(), QStringLiteral("203.0.113.10"));
        QCOMPARE(dns["settings"]["network"].toString(), QStringLiteral("tcp,udp"));
        // DNS goes through the proxy whatever the resolver; the rest is untouched.
        QJsonArray rules = config["routing"]["rules"].toArray();
        // The rule for the DNS inbound is put first so it is matched before any of the base's
        // rules. Once it is removed, the rules and outbounds must equal the base's.
        QCOMPARE(rules.first()["inboundTag"][0].toString(), QString(DeviceTunnel::kDnsTag));
        QCOMPARE(rules.first()["outboundTag"].toString(), QStringLiteral("proxy"));
        rules.removeFirst();
        QCOMPARE(rules, base["routing"]["rules"].toArray());
        QCOMPARE(config["outbounds"], base["outbounds"]);
    }
}

void TestTunnelRules::serverNameIsResolvedButKeptForTls()
{
    const QJsonObject base =
        LinkConverter::convert("trojan://secret@vpn.example:443?security=tls&type=ws&path=%2Fw",
                               LocalPorts{20001, 20002, 20003})
            .config;
    QCOMPARE(DeviceTunnel::serverHost(base), QStringLiteral("vpn.example"));
    // Only the outbound's address becomes the resolved IP; the TLS serverName and the WebSocket
    // Host header keep the link's host name.
    const QJsonObject config = DeviceTunnel::withServerAddress(base, "198.51.100.7");
    QCOMPARE(DeviceTunnel::serverHost(config), QStringLiteral("198.51.100.7"));
    const QJsonObject stream = config["outbounds"][0]["streamSettings"].toObject();
    QCOMPARE(stream["tlsSettings"]["serverName"].toString(), QStringLiteral("vpn.example"));
    QCOMPARE(stream["wsSettings"]["headers"]["Host"].toString(), QStringLiteral("vpn.example"));
    // An address already literal is left as it is.
    QCOMPARE(DeviceTunnel::withServerAddress(config, "198.51.100.7"), config);
}

void TestTunnelRules::coreStartedForAUserIsAKnownCoreOnly_data()
{
    // caller is the caller's uid as text, and an empty string is passed as a null pointer.
    QTest::addColumn<QString>("program"); // "link:TARGET" is a link named v2ray in a temp folder
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("caller");
    QTest::addColumn<bool>("accepted");
    const QString core = QStringLiteral("/usr/bin/v2ray");
    // Only two argument forms are accepted, and both read the configuration from stdin; a path in
    // place of stdin: is refused.
    const QStringList v2ray{"-config", "stdin:"};
    QTest::newRow("v2ray") << core << v2ray << "65534" << true;
    QTest::newRow("xray's form") << core << QStringList{"run", "-c", "stdin:"} << "65534" << true;
    // A link resolving to the core is accepted with the canonical path, while a link named v2ray
    // to another program is refused, so the check goes by the resolved target and not by the name.
    QTest::newRow("link to the core") << "link:" + core << v2ray << "65534" << true;
    QTest::newRow("link named v2ray to another program")
        << QStringLiteral("link:/usr/bin/env") << v2ray << "65534" << false;
    QTest::newRow("another program") << "/usr/bin/env" << v2ray << "65534" << false;
    QTest::newRow("relative path") << "v2ray" << v2ray << "65534" << false;
    QTest::newRow("configuration from a file")
        << core << QStringList{"-config", "/etc/shadow"} << "65534" << false;
    QTest::newRow("extra argument") << core << v2ray + QStringList{"-test"} << "65534" << false;
    QTest::newRow("not through pkexec") << core << v2ray << "" << false;
    // The caller must be a plain decimal uid, not 0, and belong to an existing account.
    QTest::newRow("root caller") << core << v2ray << "0" << false;
    QTest::newRow("caller not a number") << core << v2ray << "65534;" << false;
    QTest::newRow("caller without account") << core << v2ray << "4000000000" << false;
}

void TestTunnelRules::coreStartedForAUserIsAKnownCoreOnly()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, caller);
    QFETCH(bool, accepted);
    QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/v2ray")),
             "Debian's v2ray is not in /usr/bin (./qarn setup installs it)");
    QTemporaryDir dir;
    if (program.startsWith(u"link:")) {
        const QString link = dir.path() + QStringLiteral("/v2ray");
        // The five characters of link: are cut off, and a symbolic link to the rest is made inside
        // the temporary folder.
        QVERIFY(QFile::link(program.mid(5), link));
        program = link;
    }
    std::vector<std::string> argv{program.toStdString()};
    for (const QString &arg : std::as_const(args))
        argv.push_back(arg.toStdString());
    std::string why;
    const QByteArray uid = caller.toUtf8();
    // parse reads argv with the program first, followed by its arguments.
    const auto launch = CoreLaunch::parse(argv, caller.isEmpty() ? nullptr : uid.constData(), &why);
    QCOMPARE(launch.has_value(), accepted);
    QCOMPARE(why.empty(), accepted);
    if (accepted) {
        // An accepted launch carries the canonical program path and the caller's uid as a number.
        QCOMPARE(launch->path, std::string("/usr/bin/v2ray"));
        QCOMPARE(launch->uid, uid_t(65534));
    }

    // A copy of the same core where others than root may change it is never trusted.
    if (!program.startsWith(u'/') || !accepted)
        return;
    const QString copy = dir.path() + QStringLiteral("/v2ray");
    // The copy takes the path of any link made above, and QFile::copy does not overwrite, so the
    // link is removed first.
    QFile::remove(copy);
    // The copy lies in a folder the test user owns, so users other than root could change it, and
    // the refusal must say so.
    QVERIFY(QFile::copy(QStringLiteral("/usr/bin/v2ray"), copy));
    argv[0] = copy.toStdString();
    QVERIFY(!CoreLaunch::parse(argv, uid.constData(), &why));
    QVERIFY(why.find("others than root") != std::string::npos);
}

void TestTunnelRules::coreKeptFromUsersIsNotCopied()
{
    // A root-only core (mode 0700) would become readable to the user in its copy.
    if (geteuid() != 0)
        QSKIP("needs root to own the core's file");
    QTemporaryDir dir;
    const QString core = dir.path() + QStringLiteral("/xray");
    // A copy of /bin/true with mode 0700 stands in for a core only its owner may read and run; the
    // test needs root so that owner is root.
    QVERIFY(QFile::copy(QStringLiteral("/bin/true"), core));
    QCOMPARE(::chmod(QFile::encodeName(core).constData(), 0700), 0);
    std::string canonical, why;
    // trustedProgram refuses it, and the reason must name the missing read and execute rights for
    // everyone.
    QVERIFY(!CoreLaunch::trustedProgram(core.toStdString(), &canonical, &why));
    QVERIFY2(why.find("readable and executable by everyone") != std::string::npos, why.c_str());
}

void TestTunnelRules::clientAsksForTheCoreTheHelperAccepts()
{
    // The client's side of the same request: pkexec, the helper, "core", then what parse() reads.
    // A pkexec of the user's first on the path is never taken for the real one.
    QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/v2ray")),
             "Debian's v2ray is not in /usr/bin (./qarn setup installs it)");
    QTemporaryDir dir;
    // An empty executable pkexec in a folder that becomes the only entry on PATH; the command must
    // still name /usr/bin/pkexec, so it cannot come from a PATH lookup.
    const QString pkexec = dir.path() + QStringLiteral("/pkexec");
    QFile file(pkexec);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(pkexec).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", dir.path().toUtf8());
    // The guard puts PATH back on every way out of the test, including an early return from a
    // failed check.
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
    const QString helperPath = QStringLiteral("/usr/libexec/qarnvpn/qarn-tunnel-helper");
    // A fresh TunnelHelper is built on each call, so the forked child asks with its own, changed
    // ids.
    auto coreCommand = [&helperPath] {
        TunnelHelper helper;
        helper.setProgram(helperPath);
        return helper.coreCommand(QStringLiteral("/usr/bin/v2ray"), {"-config", "stdin:"});
    };

    // The command as one line per field, asked as a user who is not root: when this test runs
    // as root, from a child that becomes nobody for good.
    QStringList fields;
    // The command is flattened as program, executable, then arguments, and a missing command
    // becomes an empty list.
    auto asLines = [](const std::optional<TunnelHelper::CoreCommand> &c) {
        return c ? QStringList{c->program, c->executable} + c->arguments : QStringList{};
    };
    if (geteuid() != 0) {
        fields = asLines(coreCommand());
    } else {
        // As root the helper gives no command, so the request is made again from a child.
        QVERIFY(!coreCommand()); // root starts its core itself
        int out[2];
        QCOMPARE(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            // Groups are dropped before the uid changes, because once the uid is not 0 the process
            // can no longer change its groups; any failure exits with 1.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(1);
            const QByteArray text = asLines(coreCommand()).join(u'\n').toUtf8();
            ::_exit(::write(out[1], text.constData(), size_t(text.size())) == text.size() ? 0 : 1);
        }
        ::close(out[1]);
        QFile reader;
        QVERIFY(reader.open(out[0], QIODevice::ReadOnly, QFile::AutoCloseHandle));
        fields = QString::fromUtf8(reader.readAll()).split(u'\n', Qt::SkipEmptyParts);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // A child that died or exited non-zero fails the test even if some fields came through.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    QVERIFY2(fields.size() > 0, "no core command: is /usr/bin/pkexec installed (./qarn setup)?");
    QCOMPARE(fields.at(0), QStringLiteral("/usr/bin/pkexec"));
    QVERIFY2(fields.size() > 4, qPrintable(fields.join(u' ')));
    QCOMPARE(fields.at(1), QStringLiteral("/var/lib/qarnvpn/v2ray"));
    // The fields are pkexec, the executable, the helper, the word core, and from index 4 on the
    // argv that parse reads, beginning with the core's path.
    QCOMPARE(fields.mid(2, 2), QStringList({helperPath, "core"}));
    std::vector<std::string> argv;
    for (const QString &arg : fields.mid(4))
        argv.push_back(arg.toStdString());
    std::string why;
    QVERIFY2(CoreLaunch::parse(argv, "65534", &why), why.c_str());
}

namespace
{

// The configuration the client gives a core it starts through the helper, as JSON.
QJsonObject clientConfig(bool udp)
{
    // The same link and local ports the client uses, turned into the tunnel's configuration; udp
    // selects port 30002 or 0, matching the ports later given to CoreConfig::check.
    const QJsonObject base =
        LinkConverter::convert("vless://"
                               "6f2c1a4e-3b9d-4c7a-9e51-0d8b2f7a6c13@198.51.100.1:443?type=ws&"
                               "security=tls&sni=vpn.example",
                               LocalPorts{20001, 20002, 20003})
            .config;
    return DeviceTunnel::withInbounds(base, TunnelPorts{30001, udp ? 30002 : 0, 30003},
                                      "203.0.113.10");
}

QString text(const QJsonObject &config)
{
    // Rows carry the configuration as compact text, which the row that gives an address twice
    // edits directly.
    return QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
}

// config with `change` applied to the value at path (a dotted list of keys and indexes).
QJsonObject changed(QJsonObject config, const QStringList &path, const QJsonValue &value)
{
    // The lambda calls itself through std::function, copies each level, replaces the child on the
    // path and rebuilds the levels outward. A key that reads as an integer indexes an array; any
    // other key names an object member, and a missing member becomes an empty object. Example:
    // outbounds, 1, sendThrough sets config["outbounds"][1]["sendThrough"].
    std::function<QJsonValue(QJsonValue, int)> at = [&](QJsonValue node, int depth) -> QJsonValue {
        if (depth == path.size())
            return value;
        const QString &key = path.at(depth);
        bool index = false;
        const int i = key.toInt(&index);
        if (index) {
            QJsonArray array = node.toArray();
            array[i] = at(array.at(i), depth + 1);
            return array;
        }
        QJsonObject object = node.toObject();
        object[key] = at(object.value(key), depth + 1);
        return object;
    };
    return at(config, 0).toObject();
}

int inboundIndex(const QJsonObject &config, const char *tag)
{
    // Returns the position of the first inbound with the tag, or -1 when none has it.
    const QJsonArray inbounds = config["inbounds"].toArray();
    for (int i = 0; i < inbounds.size(); ++i) {
        if (inbounds.at(i)["tag"].toString() == QLatin1String(tag))
            return i;
    }
    return -1;
}

} // namespace

void TestTunnelRules::coreRunsOnlyTheClientsShapeOfConfiguration_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("udp"); // the session has a transparent UDP inbound
    QTest::addColumn<bool>("accepted");
    // The inbound positions are looked up instead of written out, so the rows do not depend on the
    // order withInbounds gives.
    const QJsonObject ok = clientConfig(true);
    const QString udpAt = QString::number(inboundIndex(ok, DeviceTunnel::kUdpTag));
    const QString tcpAt = QString::number(inboundIndex(ok, DeviceTunnel::kTcpTag));
    QVERIFY(udpAt != "-1" && tcpAt != "-1");
    const QJsonObject sockopt{{"sockopt", QJsonObject{{"mark", 255}}}};
    QTest::newRow("the client's") << text(ok) << true << true;
    QTest::newRow("the client's without transparent UDP")
        << text(clientConfig(false)) << false << true;
    // The accepted text is refused once the session has no UDP port, so the check compares the
    // inbounds with the ports it is given.
    QTest::newRow("transparent UDP the session has not") << text(ok) << false << false;
    // Going by the row names, outbound 0 is the proxy and outbound 1 is the direct one, and each
    // row changes one value in one of them.
    QTest::newRow("sending from an address not ours")
        << text(changed(ok, {"outbounds", "1", "sendThrough"}, "203.0.113.99")) << true << false;
    QTest::newRow("transparent outbound socket")
        << text(changed(ok, {"outbounds", "1", "streamSettings"},
                        QJsonObject{{"sockopt", QJsonObject{{"tproxy", "tproxy"}}}}))
        << true << false;
    QTest::newRow("firewall mark")
        << text(changed(ok, {"outbounds", "0", "streamSettings", "sockopt"},
                        QJsonObject{{"mark", 255}}))
        << true << false;
    // Bypassed host names: the direct outbound marks its sockets with the one mark the rules let
    // out, and nothing else may carry it or any other.
    const QJsonObject directMark{{"sockopt", QJsonObject{{"mark", DeviceTunnel::kDirectMark}}}};
    // A direct outbound is accepted only with kDirectMark as its single socket option; another
    // mark, an extra option or the same mark on the proxy is refused.
    QTest::newRow("the client's with bypassed names")
        << text(DeviceTunnel::withBypassedHosts(ok, {"bank.example"})) << true << true;
    QTest::newRow("another mark on the direct outbound")
        << text(changed(ok, {"outbounds", "1", "streamSettings"},
                        QJsonObject{{"sockopt", QJsonObject{{"mark", 0x5171}}}}))
        << true << false;
    QTest::newRow("direct mark and more")
        << text(changed(ok, {"outbounds", "1", "streamSettings"},
                        QJsonObject{{"sockopt", QJsonObject{{"mark", DeviceTunnel::kDirectMark},
                                                            {"interface", "eth0"}}}}))
        << true << false;
    QTest::newRow("direct mark on the proxy outbound")
        << text(changed(ok, {"outbounds", "0", "streamSettings"}, directMark)) << true << false;
    QTest::newRow("any setsockopt")
        << text(changed(ok, {"outbounds", "0", "streamSettings", "sockopt"},
                        QJsonObject{{"customSockopt", QJsonArray{QJsonObject{{"opt", "1"}}}}}))
        << true << false;
    QTest::newRow("bound to a device")
        << text(changed(ok, {"outbounds", "1", "streamSettings"},
                        QJsonObject{{"sockopt", QJsonObject{{"interface", "eth0"}}}}))
        << true << false;
    // Tunnel inbounds may not carry a mark either.
    QTest::newRow("mark on a tunnel inbound")
        << text(changed(ok, {"inbounds", tcpAt, "streamSettings", "sockopt", "mark"}, 1)) << true
        << false;
    // Inbounds must listen on loopback at the given port; a foreign address, every address, no
    // address or another port are all refused.
    QTest::newRow("transparent inbound on a foreign address")
        << text(changed(ok, {"inbounds", udpAt, "listen"}, "203.0.113.5")) << true << false;
    QTest::newRow("inbound on every address")
        << text(changed(ok, {"inbounds", "0", "listen"}, "0.0.0.0")) << true << false;
    QTest::newRow("inbound without an address")
        << text(changed(ok, {"inbounds", "0", "listen"}, QJsonValue())) << true << false;
    QTest::newRow("transparent inbound on another port")
        << text(changed(ok, {"inbounds", udpAt, "port"}, 30009)) << true << false;
    QTest::newRow("redirect inbound made transparent")
        << text(changed(ok, {"inbounds", tcpAt, "streamSettings", "sockopt", "tproxy"}, "tproxy"))
        << true << false;
    QTest::newRow("socket option on the SOCKS inbound")
        << text(changed(ok, {"inbounds", "0", "streamSettings"},
                        QJsonObject{{"sockopt", QJsonObject{{"tproxy", "redirect"}}}}))
        << true << false;
    // Keys are not folded: another case, or the Kelvin sign that lower-cases to k, is refused
    // rather than taken for a known key.
    QTest::newRow("key in another case")
        << text(changed(ok, {"outbounds", "1", "SendThrough"}, "203.0.113.99")) << true << false;
    QTest::newRow("key with a Kelvin sign")
        << text(changed(ok, {"outbounds", "0", "streamSettings", "sockopt"},
                        QJsonObject{{QString::fromUtf8("mar\u212a"), 255}}))
        << true << false;
    QString twice = text(ok);
    twice.replace("\"listen\":\"127.0.0.1\"", "\"Listen\":\"0.0.0.0\",\"listen\":\"127.0.0.1\"");
    QTest::newRow("address given twice in two cases") << twice << true << false;
    QTest::newRow("tun inbound") << text(changed(ok, {"inbounds", "0", "protocol"}, "tun")) << true
                                 << false;
    QTest::newRow("wireguard outbound")
        << text(changed(ok, {"outbounds", "1", "protocol"}, "wireguard")) << true << false;
    QTest::newRow("global transport settings")
        << text(changed(ok, {"transport"}, sockopt)) << true << false;
    QTest::newRow("API listening elsewhere")
        << text(changed(ok, {"api", "listen"}, "0.0.0.0:8080")) << true << false;
    QTest::newRow("not JSON") << QStringLiteral("{\"inbounds\": [") << true << false;
    // Two hundred levels of nested arrays must be refused, even inside a harmless key.
    QTest::newRow("nested too deeply")
        << "{\"log\":" + QString(200, u'[') + QString(200, u']') + "}" << true << false;
}

void TestTunnelRules::coreRunsOnlyTheClientsShapeOfConfiguration()
{
    QFETCH(QString, config);
    QFETCH(bool, udp);
    QFETCH(bool, accepted);
    // check returns an empty string on acceptance and otherwise the reason; the ports are tcp, udp
    // (0 without UDP) and dns.
    const std::string why =
        CoreConfig::check(config.toStdString(), {30001, std::uint16_t(udp ? 30002 : 0), 30003});
    QVERIFY2(why.empty() == accepted, why.empty() ? "accepted" : why.c_str());
}

void TestTunnelRules::namesTakenByAnotherProgramAreTold_data()
{
    // Three texts are given: the list of routing rules, the routes of the tunnel's table and the
    // device's link line.
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("routes");
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("taken");
    const QString plain = "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n";
    // The leftover rows carry proto 171 on rules and routes and the alias on the link, and they
    // are not reported; the same rule without proto 171 is reported.
    const QString ours = plain + "5171:\tfrom all fwmark 0x5171 lookup 5171 proto 171\n"
                                 "5172:\tfrom all iif lo lookup 5172 proto 171\n";
    const QString ourRoutes = "local default dev lo proto 171 scope host \n"
                              "throw 10.0.0.0/8 proto 171 \n";
    const QString ourLink = "7: qarn0: <POINTOPOINT,NOARP,UP> mtu 65535 \\    link/none \\    "
                            "tun type tun pi off vnet_hdr off persist on \\    alias qarnvpn\n";
    QTest::newRow("nothing there") << plain << ""
                                   << "" << false;
    QTest::newRow("ours, left by a killed helper") << ours << ourRoutes << ourLink << false;
    QTest::newRow("another program's rule to our table")
        << plain + "5171:\tfrom all fwmark 0x5171 lookup 5171\n"
        << ""
        << "" << true;
    QTest::newRow("another program's rule to table 5172")
        << plain + "100:\tfrom 10.1.0.0/16 lookup 5172\n"
        << ""
        << "" << true;
    // Table 51710 is not mistaken for 5171, so table numbers are compared whole.
    QTest::newRow("another table of a similar number") << plain + "100:\tfrom all lookup 51710\n"
                                                       << ""
                                                       << "" << false;
    QTest::newRow("another program's route in our table")
        << ours << ourRoutes + "10.9.0.0/16 via 192.0.2.1 dev eth0 \n"
        << "" << true;
    QTest::newRow("another program's device of our name")
        << plain << ""
        << "7: qarn0: <BROADCAST,NOARP> mtu 1500 \\    dummy " << true;
    QTest::newRow("another program's tun device of our name")
        << plain << ""
        << "7: qarn0: <POINTOPOINT> mtu 1500 \\    tun type tun pi off" << true;
}

void TestTunnelRules::namesTakenByAnotherProgramAreTold()
{
    QFETCH(QString, rules);
    QFETCH(QString, routes);
    QFETCH(QString, link);
    QFETCH(bool, taken);
    const std::string why =
        TunnelRules::foreignEntries(rules.toStdString(), routes.toStdString(), link.toStdString());
    // An empty reason means no foreign entry was found.
    QVERIFY2(why.empty() != taken, why.c_str());
}

void TestTunnelRules::portsCountAsHeldByTheirOwnerAlone_data()
{
    // Rows are in the text form of /proc/net/tcp, with the heading line first.
    QTest::addColumn<QString>("table"); // rows of /proc/net/tcp
    QTest::addColumn<bool>("held");
    const QString heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n";
    // Port 30001 (0x7531), uid 1000, socket inodes 500 and up.
    const QString core = "   0: 0100007F:7531 00000000:0000 0A 00000000:00000000 00:00000000 "
                         "00000000  1000        0 500 1 0 100 0 0 10 0\n";
    // State 0A is a listening socket; the core's row matches uid 1000 and socket inode 500.
    QTest::newRow("the core's listener") << heading + core << true;
    QTest::newRow("nobody listens") << heading << false;
    // A listener under another uid, or under the same uid but with another inode, does not count
    // as the core's.
    QTest::newRow("another user's listener")
        << heading + QString(core).replace(" 1000 ", " 1001 ") << false;
    QTest::newRow("another process of the same user")
        << heading + QString(core).replace(" 500 ", " 900 ") << false;
    // A second listener on every address at the same port, owned by another user, means the port
    // is not the core's alone.
    QTest::newRow("another user beside it on every address")
        << heading + core +
               "   1: 00000000:7531 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
               "1001        0 501 1 0 100 0 0 10 0\n"
        << false;
    // A connection (state 01) from the port does not count against the core, nor does a listener
    // bound to another specific address.
    QTest::newRow("a connection from that port, not a listener")
        << heading + core +
               "   1: 0100007F:7531 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  "
               "1001        0 0 1 0 100 0 0 10 0\n"
        << true;
    QTest::newRow("another user's listener on another address")
        << heading + core +
               "   1: 0A00020F:7531 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
               "1001        0 502 1 0 100 0 0 10 0\n"
        << true;
}

void TestTunnelRules::portsCountAsHeldByTheirOwnerAlone()
{
    QFETCH(QString, table);
    QFETCH(bool, held);
    // The core's own socket inodes; only a listener among them counts as held.
    const std::set<unsigned long> coreSockets{500};
    const auto sockets = PortOwner::parse(table.toStdString());
    QCOMPARE(PortOwner::heldBy(sockets, 30001, true, 1000, &coreSockets), held);
}

QTEST_GUILESS_MAIN(TestTunnelRules)
#include "tst_tunnel_rules.moc"
