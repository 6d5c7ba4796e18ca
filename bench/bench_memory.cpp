// bench_memory [updates]: resident memory a user lives with. The program signs up a new account
// through the captcha page against qarn-service, confirms it and reaches the home tab; once the
// captcha page has closed it reads its resident memory (and that of any process of the page
// still running). Then the home tab takes `updates` live speed updates (default 3600: an hour's
// worth at one a second), each drawn, and the memory is read again. Prints `name: value` lines.
// With `--sign-in` it signs in to the demo account instead and reads the home tab's memory only:
// the same screen for a program that never started the captcha page.
#include "app/startup.h"
#include "core/launch.h"
#include "core/storage.h"
#include "figures.h"
#include "runner/window_host.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/scripted_core.h"
#include "support/service_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdio>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

constexpr int kStepMs = 60000;

// A resident figure of a process's status (`VmRSS:` by default) in MB, 0 when it is gone.
double rssMb(qint64 pid, const QByteArray &field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
}

// Processes under this one, however deep (the captcha page's program and its web engine helpers),
// still running, and their memory.
double descendantsRssMb(int *count)
{
    QHash<qint64, qint64> parentOf;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() >= 2 && fields.at(0) != "Z")
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    const qint64 self = QCoreApplication::applicationPid();
    double total = 0;
    *count = 0;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        qint64 up = it.value();
        for (int depth = 0; depth < 8 && up > 1 && up != self; ++depth)
            up = parentOf.value(up);
        // The service this benchmark started is not the client's.
        if (up != self || QFileInfo(QStringLiteral("/proc/%1/exe").arg(it.key()))
                              .symLinkTarget()
                              .endsWith(QLatin1String("qarn-service")))
            continue;
        ++*count;
        total += rssMb(it.key());
    }
    return total;
}

class Driver
{
public:
    explicit Driver(QmlHarness &ui) : m_ui(ui) {}

    bool reach(AppState::Stage stage)
    {
        return QTest::qWaitFor([&] { return AppState::instance()->stage() == stage; }, kStepMs);
    }
    QQuickItem *item(const char *name) { return quick::visible(m_ui, QString::fromLatin1(name)); }
    bool waitFor(const char *name, int timeoutMs = kStepMs)
    {
        return QTest::qWaitFor([&] { return item(name) != nullptr; }, timeoutMs);
    }
    bool press(const char *name)
    {
        if (!waitFor(name, 10000))
            return false;
        m_ui.settle(600); // pages slide in
        return quick::click(m_ui, item(name));
    }
    bool type(const char *name, const QString &text)
    {
        return waitFor(name, 10000) && item(name)->setProperty("text", text);
    }

private:
    QmlHarness &m_ui;
};

int fail(const char *step, const ServiceProcess &service)
{
    std::fprintf(stderr, "failed at: %s\n%s\n", step, qPrintable(service.output().right(2000)));
    return 1;
}

int run(int updates, bool signInOnly)
{
    const QString binary = qEnvironmentVariable("QARN_SERVICE");
    if (!QFileInfo(binary).isExecutable()) {
        std::fprintf(stderr, "QARN_SERVICE must name the qarn-service binary\n");
        return 1;
    }
    ScopedDataDir data;
    ServiceProcess service(binary);
    if (!service.start({QStringLiteral("--captcha"), QStringLiteral("auto")}))
        return fail("service start", service);
    qputenv("QARN_API_BASE", service.baseUrl().toString().toUtf8());
    qputenv("QARN_SPEEDTEST_BASE", service.baseUrl().toString().toUtf8());
    testing::wait(Storage::instance()->init());
    testing::wait(Storage::instance()->setString(QStringLiteral("lang"), QStringLiteral("en")));

    // The core is scripted: the figure is the interface's, and the updates come when told.
    auto *core = new ScriptedCore;
    core->followCalls = false;
    VpnController::instance()->setBackend(core);

    QmlHarness ui;
    Driver app(ui);
    qarn::installFailureHook();
    qarn::launch(qarn::startUp());
    if (!ui.loadApp() || !app.reach(AppState::Stage::Auth))
        return fail("sign-in screen", service);

    // Beside it, the same program on the sign-in screen.
    ui.settle(3000);
    print("signin_rss_mb", rssMb(QCoreApplication::applicationPid()));

    if (signInOnly) {
        if (!app.type("emailField", service.demoEmail()) ||
            !app.type("passwordField", service.demoPassword()) || !app.press("submitButton") ||
            !app.reach(AppState::Stage::Home) || !app.waitFor("homeTab"))
            return fail("sign-in", service);
        ui.settle(5000);
        const double home = rssMb(QCoreApplication::applicationPid());
        print("home_after_signin_rss_mb", home);
        print("home_after_signin_rss_anon_mb",
              rssMb(QCoreApplication::applicationPid(), "RssAnon:"));
        return 0;
    }

    const QString email = QStringLiteral("memory.bench@example.org");
    if (!app.press("tabRegister") || !app.type("emailField", email) ||
        !app.type("emailConfirmField", email) ||
        !app.type("passwordField", QStringLiteral("memory-bench-4471")) ||
        !app.press("submitButton"))
        return fail("sign-up form", service);
    if (!app.waitFor("captchaScreen", 20000) || !app.reach(AppState::Stage::Verify))
        return fail("captcha page", service);
    if (!app.type("codeField", service.latestCode(email)) || !app.press("verifyButton") ||
        !app.reach(AppState::Stage::Home) || !app.waitFor("homeTab"))
        return fail("verification", service);

    // The captcha page is gone; give its program time to end.
    (void)QTest::qWaitFor([&] { return !app.item("captchaScreen"); }, 10000);
    ui.settle(5000);
    int others = 0;
    const double home = rssMb(QCoreApplication::applicationPid());
    const double othersMb = descendantsRssMb(&others);
    print("home_after_signup_rss_mb", home);
    print("home_after_signup_rss_anon_mb", rssMb(QCoreApplication::applicationPid(), "RssAnon:"));
    print("page_processes_running", others);
    print("page_processes_rss_mb", othersMb);

    // An hour of live speeds, fast: one status event a second of connected time, each drawn.
    quint32 seed = 7;
    for (int second = 1; second <= updates; ++second) {
        seed = seed * 1664525u + 1013904223u;
        core->report(QStringLiteral("CONNECTED"), second, 20000 + (seed >> 12) % 900000,
                     100000 + (seed >> 8) % 9000000);
        ui.waitForFrame(2000);
    }
    ui.settle(2000);
    const double later = rssMb(QCoreApplication::applicationPid());
    print("home_after_hour_rss_mb", later);
    print("home_after_hour_vs_after_signup", later / home);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool signInOnly = args.contains(QStringLiteral("--sign-in"));
    const int updates = !args.isEmpty() && !signInOnly ? args.first().toInt() : 3600;
    return run(updates > 0 ? updates : 3600, signInOnly);
}
