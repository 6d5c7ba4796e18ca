// What the root helper accepts as a choice of applications and ranges around the tunnel, how it
// recognises the desktop's application units, and where the choice enters its ruleset.
#include "app_cgroups.h"
#include "app_selection.h"
#include "tunnel_rules.h"

#include <QTemporaryDir>
#include <QtTest>

using AppSelection::Mode;

// Each slot builds its own inputs and shares no state with the others, so the slots can run in any
// order; Qt runs every `_data` slot first and then its test once for each row.
class TestAppRoutingRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void routeRequestIsCheckedWordByWord_data();
    void routeRequestIsCheckedWordByWord();
    void executablesAreCanonicalFiles();
    void applicationUnitsAreRecognisedByTheirId_data();
    void applicationUnitsAreRecognisedByTheirId();
    void cgroupPathsReachingNftArePlain_data();
    void cgroupPathsReachingNftArePlain();
    void directApplicationsPassBeforeTheTunnelsRules();
    void markedSocketsKeepTheRouteDevice_data();
    void markedSocketsKeepTheRouteDevice();
    void everyPolicyRuleAddedIsRemoved();
};

void TestAppRoutingRules::routeRequestIsCheckedWordByWord_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("bypass"); // canonical ranges when accepted

    // "all" alone is a whole selection with no applications.
    QTest::newRow("all") << "route all" << true << QStringList();
    QTest::newRow("except an app")
        << "route except app=org.mozilla.firefox" << true << QStringList();
    QTest::newRow("only with dashes")
        << "route only app=firefox-esr app=a_b.c" << true << QStringList();
    QTest::newRow("ranges canonical") << "route all bypass=203.0.113.77/24 bypass=198.51.100.1"
                                      << true << QStringList{"203.0.113.0/24", "198.51.100.1/32"};
    // "only" with no applications is still accepted; `executablesAreCanonicalFiles` shows it still
    // counts as splitting applications.
    QTest::newRow("only with nothing") << "route only" << true << QStringList();
    // app= words need an except or only mode; under "all" they are refused.
    QTest::newRow("apps without a mode") << "route all app=firefox" << false << QStringList();
    QTest::newRow("bad mode") << "route some app=firefox" << false << QStringList();
    QTest::newRow("no mode") << "route" << false << QStringList();
    QTest::newRow("quote in id") << "route except app=fire\"fox" << false << QStringList();
    QTest::newRow("slash in id") << "route except app=../../x" << false << QStringList();
    QTest::newRow("leading dot") << "route except app=.hidden" << false << QStringList();
    QTest::newRow("empty id") << "route except app=" << false << QStringList();
    QTest::newRow("relative exe") << "route except exe=bin/sh" << false << QStringList();
    QTest::newRow("missing exe") << "route except exe=/no/such/program" << false << QStringList();
    QTest::newRow("folder as exe") << "route except exe=/usr/bin" << false << QStringList();
    // A range that covers every address is refused even though it is well formed.
    QTest::newRow("everything bypassed") << "route all bypass=0.0.0.0/0" << false << QStringList();
    QTest::newRow("range too long") << "route all bypass=192.0.2.0/33" << false << QStringList();
    QTest::newRow("ipv6 range") << "route all bypass=2001:db8::/32" << false << QStringList();
    QTest::newRow("name as range") << "route all bypass=example.org" << false << QStringList();
    QTest::newRow("unknown field") << "route all nft=flush" << false << QStringList();
    // Words must be separated by exactly one space: a double space, a tab or a newline is refused,
    // so one request line cannot carry a second command.
    QTest::newRow("double space") << "route except  app=a" << false << QStringList();
    QTest::newRow("tab") << "route except\tapp=a" << false << QStringList();
    QTest::newRow("newline smuggled") << "route except app=a\nremove" << false << QStringList();
}

// `parseRoute` returns an empty optional on refusal and writes its reason through the pointer;
// only accepted selections are read further.
void TestAppRoutingRules::routeRequestIsCheckedWordByWord()
{
    QFETCH(QString, line);
    QFETCH(bool, accepted);
    QFETCH(QStringList, bypass);
    std::string why;
    const auto selection = AppSelection::parseRoute(line.toStdString(), &why);
    QCOMPARE(selection.has_value(), accepted);
    if (!accepted) {
        QVERIFY(!why.empty());
        return;
    }
    QStringList ranges;
    // `bypass4` keeps the canonical strings, so their order must match the row's order exactly.
    for (const std::string &r : selection->bypass4)
        ranges << QString::fromStdString(r);
    QCOMPARE(ranges, bypass);
}

// A link to /bin/sh is reached through a "/./" path in a temporary folder, and the parsed
// selection must hold the fully resolved file instead of the path as written.
void TestAppRoutingRules::executablesAreCanonicalFiles()
{
    QTemporaryDir dir;
    // Creates a symbolic link; the test stops here if it cannot be made.
    QVERIFY(QFile::link(QStringLiteral("/bin/sh"), dir.filePath(QStringLiteral("shell"))));
    std::string why;
    const std::string line = "route except exe=" + dir.path().toStdString() + "/./shell";
    const auto selection = AppSelection::parseRoute(line, &why);
    QVERIFY2(selection, why.c_str());
    // What the kernel names as a process's executable: the file itself, not the link to it.
    char resolved[PATH_MAX];
    // /bin/sh may itself be a link on the host, so the expected name comes from realpath as well,
    // not from the literal path.
    QVERIFY(realpath("/bin/sh", resolved));
    QCOMPARE(selection->executables, std::vector<std::string>{resolved});
    QVERIFY(selection->splitsApplications());
    // These two lines are dereferenced directly because both forms are accepted rows above.
    // "except" with nothing splits nothing, while "only" with nothing still does.
    QVERIFY(!AppSelection::parseRoute("route except", &why)->splitsApplications());
    QVERIFY(AppSelection::parseRoute("route only", &why)->splitsApplications());
}

// Each row pairs a unit name with the application id it is tested against. The id is escaped
// before matching, so "firefox-esr" matches only the "\x2d" form of its dash. A launcher word
// before the id is optional, but the id must fill its whole word, must not sit in the launcher
// position, and must be followed by a plain random suffix. Slices and session scopes never match.
void TestAppRoutingRules::applicationUnitsAreRecognisedByTheirId_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("matches");

    QTest::newRow("gnome scope") << "app-gnome-org.mozilla.firefox-4711.scope"
                                 << "org.mozilla.firefox" << true;
    QTest::newRow("scope without launcher") << "app-firefox-4711.scope"
                                            << "firefox" << true;
    // "\x2d" is the escaped dash that `escapedAppId` is expected to produce from "-".
    QTest::newRow("escaped dash") << "app-gnome-firefox\\x2desr-12.scope"
                                  << "firefox-esr" << true;
    QTest::newRow("dash not escaped") << "app-gnome-firefox-esr-12.scope"
                                      << "firefox-esr" << false;
    // Services may carry an @-suffix or none, and may also name a launcher.
    QTest::newRow("service with random") << "app-org.kde.konsole@a1b2c3.service"
                                         << "org.kde.konsole" << true;
    QTest::newRow("launcher service") << "app-flatpak-org.gimp.GIMP@77.service"
                                      << "org.gimp.GIMP" << true;
    QTest::newRow("plain service") << "app-org.kde.konsole.service"
                                   << "org.kde.konsole" << true;
    QTest::newRow("another app") << "app-gnome-org.gnome.Terminal-1.scope"
                                 << "firefox" << false;
    QTest::newRow("id as launcher") << "app-firefox-org.gnome.Terminal-1.scope"
                                    << "firefox" << false;
    QTest::newRow("prefix of id") << "app-gnome-fire-1.scope"
                                  << "firefox" << false;
    QTest::newRow("session scope") << "session-2.scope"
                                   << "firefox" << false;
    QTest::newRow("slice") << "app-firefox.slice"
                           << "firefox" << false;
    // A ";" inside the random suffix makes the unit unrecognised.
    QTest::newRow("odd random") << "app-firefox-1;x.scope"
                                << "firefox" << false;
}

void TestAppRoutingRules::applicationUnitsAreRecognisedByTheirId()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    QFETCH(bool, matches);
    // The raw id is never compared directly; the test always passes the result of `escapedAppId`.
    QCOMPARE(
        AppSelection::isAppUnit(name.toStdString(), AppSelection::escapedAppId(id.toStdString())),
        matches);
}

// Cgroup paths end up between double quotes in the ruleset (see the apps chain below). So a quote,
// a space, a ".." or an empty component is refused, and a backslash is allowed only as the start
// of a complete "\x" escape with two hex digits.
void TestAppRoutingRules::cgroupPathsReachingNftArePlain_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("plain");
    QTest::newRow("user scope")
        << "user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x\\x2dy-1.scope"
        << true;
    QTest::newRow("ours") << "system.slice/cron.service/qarnvpn-app" << true;
    QTest::newRow("quote") << "user.slice/a\"b" << false;
    QTest::newRow("space") << "user.slice/a b" << false;
    QTest::newRow("dot dot") << "user.slice/../x" << false;
    QTest::newRow("empty component") << "user.slice//x" << false;
    QTest::newRow("bare backslash") << "user.slice/a\\b" << false;
    // "\x2" is one hex digit short of a complete escape.
    QTest::newRow("short escape") << "user.slice/a\\x2" << false;
}

void TestAppRoutingRules::cgroupPathsReachingNftArePlain()
{
    QFETCH(QString, path);
    QFETCH(bool, plain);
    QCOMPARE(AppCgroups::plainCgroupPath(path.toStdString()), plain);
}

// Builds one request and changes only the split, then checks where the apps chain is jumped to in
// each chain of the generated text.
void TestAppRoutingRules::directApplicationsPassBeforeTheTunnelsRules()
{
    TunnelRules::Request request;
    request.tcpPort = 40001;
    request.udpPort = 40002;
    request.dnsPort = 40003;
    request.servers4 = {"198.51.100.1"};
    request.killSwitch = true;
    // The fields are the mode, the cgroups with their level (2 here, which appears as "level 2" in
    // the rule), and the bypassed IPv4 ranges.
    TunnelRules::Split split{Mode::Except, {{"unified/a/app-x-1.scope", 2}}, {"203.0.113.0/24"}};

    // Cuts out the text from "  chain name {" up to its closing "\n  }", and returns an empty
    // string when the chain is absent. It relies on the ruleset's two-space indentation.
    const auto chain = [](const std::string &rules, const std::string &name) {
        const std::size_t at = rules.find("  chain " + name + " {");
        return at == std::string::npos ? std::string()
                                       : rules.substr(at, rules.find("\n  }", at) - at);
    };
    // Both strings must be present and the first match of a must come before the first match of b.
    const auto before = [](const std::string &text, const std::string &a, const std::string &b) {
        const std::size_t x = text.find(a), y = text.find(b);
        return x != std::string::npos && y != std::string::npos && x < y;
    };

    const std::string except = TunnelRules::ruleset(request, true, split);
    // In except mode the listed cgroup gets accept in the jumped-to chain, which ends evaluation
    // of the calling chain for those sockets.
    QCOMPARE(chain(except, "apps"), std::string("  chain apps {\n    socket cgroupv2 level 2 "
                                                "\"unified/a/app-x-1.scope\" accept"));
    // DNS stays in the tunnel for everyone; the rest of a direct application's traffic leaves
    // before redirection, marking and the kill switch see it.
    QVERIFY(before(chain(except, "nat_out"), "dport 53 redirect", "jump apps"));
    QVERIFY(before(chain(except, "nat_out"), "jump apps", "meta l4proto tcp redirect"));
    QVERIFY(before(chain(except, "route_out"), "jump apps", "meta mark set"));
    QVERIFY(before(chain(except, "filter_out"), "dport 53 reject", "jump apps"));
    QVERIFY(before(chain(except, "filter_out"), "jump apps", "meta nfproto ipv6 reject"));
    // Bypassed ranges join the ranges that are never tunnelled.
    QVERIFY(except.find("203.0.113.0/24") != std::string::npos);
    QVERIFY(before(except, "set direct4", "203.0.113.0/24"));

    split.mode = Mode::Only;
    const std::string only = TunnelRules::ruleset(request, false, split);
    // In only mode the listed cgroup returns and carries on through the tunnel's rules, while
    // every other socket reaches the final accept.
    QCOMPARE(chain(only, "apps"),
             std::string("  chain apps {\n    socket cgroupv2 level 2 \"unified/a/app-x-1.scope\" "
                         "return\n    accept"));
    QVERIFY(before(chain(only, "filter_out"), "dport 53 reject", "jump apps"));
    QVERIFY(before(chain(only, "filter_out"), "jump apps", "meta nfproto ipv6 reject"));

    // With an empty split, no apps chain and no jump appear anywhere; the whole ruleset is
    // searched for the word.
    split = {};
    const std::string all = TunnelRules::ruleset(request, true, split);
    QVERIFY(all.find("apps") == std::string::npos);

    // The route device's exceptions take the bypassed ranges too.
    bool thrown = false;
    for (const auto &step : TunnelRules::linkAdd(request, {"203.0.113.0/24"}))
        thrown = thrown || (step.size() > 3 && step[1] == "replace" && step[2] == "throw" &&
                            step[3] == "203.0.113.0/24");
    QVERIFY(thrown);
}

// The mode is carried as an int because it is a QTest column. The link rule is the only "rule add"
// step expected, and it is left empty where the steps are not compared.
void TestAppRoutingRules::markedSocketsKeepTheRouteDevice_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("marked");
    QTest::addColumn<bool>("rerouted"); // packets of unmarked sockets are routed again
    QTest::addColumn<QString>("linkRule");
    // The two expected rules differ only by the "fwmark 20853" selector.
    const QString all = "rule add iif lo lookup 5172 priority 5172 protocol 171";
    const QString marked = "rule add fwmark 20853 iif lo lookup 5172 priority 5172 protocol 171";
    // Only except mode with marking gets the rerouting chain. Only mode with marking instead
    // narrows the link rule to the marked sockets.
    QTest::newRow("except, marked") << int(Mode::Except) << true << true << all;
    QTest::newRow("except, unmarked") << int(Mode::Except) << false << false << QString();
    QTest::newRow("only, marked") << int(Mode::Only) << true << false << marked;
    QTest::newRow("only, unmarked") << int(Mode::Only) << false << false << QString();
}

void TestAppRoutingRules::markedSocketsKeepTheRouteDevice()
{
    QFETCH(int, mode);
    QFETCH(bool, marked);
    QFETCH(bool, rerouted);
    QFETCH(QString, linkRule);
    TunnelRules::Request request;
    request.tcpPort = 40001;
    request.udpPort = 40002;
    request.dnsPort = 40003;
    request.servers4 = {"198.51.100.1"};
    const TunnelRules::Split split{
        Mode(mode), {{"unified/a/app-x-1.scope", 2}, {"unified/b/qarnvpn-app", 2}}, {}, marked};
    const QString rules = QString::fromStdString(TunnelRules::ruleset(request, true, split));

    // The unmarked_out chain and the masquerade rule are expected together or not at all.
    QCOMPARE(rules.contains("chain unmarked_out"), rerouted);
    QCOMPARE(rules.contains("masquerade"), rerouted);
    if (rerouted) {
        const qsizetype at = rules.indexOf("chain unmarked_out");
        const QString chain = rules.mid(at, rules.indexOf("\n  }", at) - at);
        // Before route_out marks UDP for the core; only what kLink took, never a connection
        // already redirected to the core, never a socket that carries a mark of its own.
        QVERIFY(chain.contains("type route hook output priority mangle - 1;"));
        QVERIFY(chain.contains("oifname != \"qarn0\" return"));
        QVERIFY(chain.contains("meta mark != 0 return"));
        QVERIFY(chain.contains("ct status dnat return"));
        // Exactly two rules set mark 20852 in this chain, and one of them is for the second
        // cgroup.
        QCOMPARE(chain.count("meta mark set 20852"), 2);
        QVERIFY(chain.contains(
            "socket cgroupv2 level 2 \"unified/b/qarnvpn-app\" meta mark set 20852"));
        // The card's address replaces kLink's for those packets alone: the tunnelled
        // connections keep theirs.
        QVERIFY(rules.contains("ip saddr 169.254.51.71 meta mark 20852 masquerade"));
        // The masquerade shown above is the only one in the whole ruleset.
        QCOMPARE(rules.count("masquerade"), 1);
    }

    QStringList steps;
    // The third argument of `linkAdd` is true only for only mode with marking, which is the row
    // whose expected rule carries the fwmark.
    for (const auto &step : TunnelRules::linkAdd(request, {}, Mode(mode) == Mode::Only && marked)) {
        QStringList words;
        for (const std::string &word : step)
            words << QString::fromStdString(word);
        // Words are joined with single spaces so whole commands compare as text.
        steps << words.join(u' ');
    }
    if (!linkRule.isEmpty())
        QCOMPARE(steps.filter("rule add"), QStringList{linkRule});
}

// The helper removes its policy rules by the same selector it added them with; one left
// behind would route the machine's marked or own traffic after the session.
void TestAppRoutingRules::everyPolicyRuleAddedIsRemoved()
{
    QStringList added, removed;
    // Normalises steps into rule selectors. It drops a leading "-4" when more words follow, keeps
    // only "rule <verb>" steps, strips those two words and joins the rest. For example, "-4 rule
    // add fwmark 20852 ..." becomes "fwmark 20852 ...".
    const auto rules = [](const std::vector<std::vector<std::string>> &steps, const char *verb) {
        QStringList out;
        // The step is taken by value, so erasing words leaves the generated steps untouched.
        for (auto step : steps) {
            if (step.size() > 2 && step[0] == "-4")
                step.erase(step.begin());
            if (step.size() < 2 || step[0] != "rule" || step[1] != verb)
                continue;
            step.erase(step.begin(), step.begin() + 2);
            QStringList words;
            for (const std::string &word : step)
                words << QString::fromStdString(word);
            out << words.join(u' ');
        }
        // Sorting makes the order of adding and of deleting irrelevant within one list.
        out.sort();
        return out;
    };
    TunnelRules::Request request;
    request.servers4 = {"198.51.100.1"};
    // Each half is sorted on its own and the halves are then joined. So the routing rules must
    // match the routing deletions and the link rules the link deletions, including any duplicates.
    const QStringList add =
        rules(TunnelRules::routingAdd(), "add") + rules(TunnelRules::linkAdd(request), "add");
    const QStringList remove =
        rules(TunnelRules::routingRemove(), "del") + rules(TunnelRules::linkRemove(), "del");
    QCOMPARE(remove, add);
    QVERIFY(add.contains("fwmark 20852 lookup main priority 5169 protocol 171"));
    // kLink's rule for marked sockets only is removed by the same deletion (the kernel
    // matches the selectors a deletion names).
    QVERIFY(rules(TunnelRules::linkAdd(request, {}, true), "add")
                .contains("fwmark 20853 iif lo lookup 5172 priority 5172 protocol 171"));
}

// Runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestAppRoutingRules)
#include "tst_app_routing_rules.moc"
