// bench_memory [updates]: resident memory a user lives with. The program signs up a new account
// through the captcha page against qarn-service, confirms it and reaches the home tab; once the
// web engine's page is gone it reads its resident memory (and that of any web engine helper
// still running). Then the home tab takes `updates` live speed updates (default 3600: an hour's
// worth at one a second), each drawn, and the memory is read again. Prints `name: value` lines.
#include "app/startup.h"
#include "core/launch.h"
#include "core/storage.h"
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

constexpr double kTargetMb = 160;
constexpr int kStepMs = 60000;

void print(const char *name, double value)
{
    std::printf("%s: %.3f\n", name, value);
    std::fflush(stdout);
}

// VmRSS of a process in MB, 0 when it is gone.
double rssMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
}

// The web engine's helper processes (children of this one) still running, and their memory.
double helpersRssMb(int *count)
{
    double total = 0;
    *count = 0;
    const qint64 self = QCoreApplication::applicationPid();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1).toLongLong() != self || fields.at(0) == "Z")
            continue;
        if (!QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().contains(
                QLatin1String("WebEngine")))
            continue;
        ++*count;
        total += rssMb(pid);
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

int run(int updates)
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

    // Beside it, the same program before the web engine has ever started.
    ui.settle(3000);
    print("signin_before_webengine_rss_mb", rssMb(QCoreApplication::applicationPid()));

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

    // The captcha page and its web view are gone; give the engine time to let its page go.
    QTest::qWaitFor([&] { return !app.item("captchaScreen"); }, 10000);
    ui.settle(5000);
    int helpers = 0;
    const double home = rssMb(QCoreApplication::applicationPid());
    const double helperMb = helpersRssMb(&helpers);
    print("home_after_signup_rss_mb", home);
    print("home_after_signup_vs_target_160mb", home / kTargetMb);
    print("webengine_helpers_running", helpers);
    print("webengine_helpers_rss_mb", helperMb);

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
    print("home_after_hour_vs_target_160mb", later / kTargetMb);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    const int updates = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3600;
    return run(updates > 0 ? updates : 3600);
}
