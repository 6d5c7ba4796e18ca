/*
 * Starts a private session bus and a gnome-keyring-daemon serving only the secrets component, both
 * as forked children inside a temporary home folder. start prepares that folder, then startBus and
 * startDaemon run in that order, because the daemon needs the bus address. check waits until the
 * secrets service is on the bus and confirms the default collection is locked or unlocked as the
 * options require. supervise aborts the run if either child later ends. runWithKeyring puts these
 * steps in order around the application and the QTest run, and the destructor stops both children,
 * restores the bus address variable and removes the folder.
 */
#include "support/private_keyring.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process environment, copied into each child's envp before fork.
extern char **environ;

namespace
{

// The limit, in milliseconds, for waiting on the bus address, the service's appearance and each
// D-Bus call.
constexpr int kStartMs = 30000;
const char kSecrets[] = "org.freedesktop.secrets";

// argv/envp for execve, built before fork: the child may only call async-signal-safe functions.
struct Exec {
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    // The pointers refer into the strings held in args and env, so seal must run after both are
    // complete and neither may change afterwards.
    void seal()
    {
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// The child's side after fork: `in` becomes standard input, `keep` stays open, stdout goes to
// `out` (or is left alone when -1).
[[noreturn]] void execChild(Exec &e, int in, int out, int keep)
{
    // dup2 leaves the new descriptor without FD_CLOEXEC, so the redirected stdin and stdout
    // survive execve.
    if (in >= 0 && in != STDIN_FILENO)
        dup2(in, STDIN_FILENO);
    if (out >= 0 && out != STDOUT_FILENO)
        dup2(out, STDOUT_FILENO);
    // The pipe was opened with O_CLOEXEC; clearing the flag on `keep` alone lets the bus write its
    // address to that one descriptor.
    if (keep >= 0)
        fcntl(keep, F_SETFD, 0);
    execve(e.argv[0], e.argv.data(), e.envp.data());
    // Reached only when execve fails; _exit avoids running the parent's atexit handlers and
    // flushing its stdio buffers in the child.
    _exit(127);
}

bool alive(pid_t pid, int *status = nullptr)
{
    if (pid <= 0)
        return false;
    int s = 0;
    // WNOHANG returns 0 while the child runs; a child that has ended is reaped here and its status
    // is stored.
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid && status)
        *status = s;
    // A reaped child, a bad pid and an error all count as not alive.
    return r == 0;
}

QString statusText(int status)
{
    // For example, a child that called exit(1) reads "exit status 1", and one killed by SIGKILL
    // reads "signal 9".
    if (WIFEXITED(status))
        return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("signal %1").arg(WTERMSIG(status));
    return QStringLiteral("status %1").arg(status);
}

QString busConfig(const QString &runtime, const QString &services)
{
    // No <standard_session_servicedirs/>: only what the test asked for can be started.
    return QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                          "Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <listen>unix:dir=%1</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <servicedir>%2</servicedir>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n")
        .arg(runtime, services);
}

// Set only while an instance has put its address into DBUS_SESSION_BUS_ADDRESS.
PrivateKeyring *g_exported = nullptr;

} // namespace

PrivateKeyring *PrivateKeyring::exported()
{
    return g_exported;
}

PrivateKeyring::PrivateKeyring() : PrivateKeyring(Options()) {}

PrivateKeyring::PrivateKeyring(Options options) : m_options(std::move(options)) {}

PrivateKeyring::~PrivateKeyring()
{
    // The daemon is stopped before the bus it is connected to.
    stopChild(m_daemon);
    stopChild(m_bus);
    if (g_exported == this)
        g_exported = nullptr;
    // Restores the bus address variable to its earlier value, or removes it if it was unset
    // before.
    if (m_options.exportAddress && !m_address.isEmpty()) {
        if (m_previousAddress.isEmpty())
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            setenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress.constData(), 1);
    }
    if (!m_home.isEmpty())
        QDir(m_home).removeRecursively();
}

bool PrivateKeyring::start()
{
    const QByteArray tmp = qgetenv("TMPDIR").isEmpty() ? QByteArray("/tmp") : qgetenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, so templ holds the created folder's path afterwards.
    QByteArray templ = tmp + "/qarn-keyring.XXXXXX";
    if (!mkdtemp(templ.data())) {
        m_error = QStringLiteral("cannot make a folder for the test's keyring under ") +
                  QString::fromLocal8Bit(tmp);
        return false;
    }
    m_home = QString::fromLocal8Bit(templ);
    QDir home(m_home);
    if (!home.mkpath(QStringLiteral("runtime")) || !home.mkpath(QStringLiteral("share/keyrings")) ||
        !home.mkpath(QStringLiteral("services"))) {
        m_error = QStringLiteral("cannot fill ") + m_home;
        return false;
    }
    // The runtime folder is limited to its owner, mode 0700.
    QFile::setPermissions(m_home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString &name : m_options.services) {
        const QString file = name + QStringLiteral(".service");
        // Only the listed service files are offered, so the bus can start only those services.
        if (!QFile::copy(QStringLiteral("/usr/share/dbus-1/services/") + file,
                         m_home + QStringLiteral("/services/") + file)) {
            m_error = QStringLiteral("no session service ") + name + QStringLiteral(" to offer");
            return false;
        }
    }
    if (!m_options.loginKeyringFile.isEmpty() &&
        !QFile::copy(m_options.loginKeyringFile,
                     m_home + QStringLiteral("/share/keyrings/login.keyring"))) {
        m_error = QStringLiteral("cannot copy ") + m_options.loginKeyringFile;
        return false;
    }
    QFile conf(m_home + QStringLiteral("/bus.conf"));
    if (!conf.open(QIODevice::WriteOnly) ||
        conf.write(
            busConfig(m_home + QStringLiteral("/runtime"), m_home + QStringLiteral("/services"))
                .toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write ") + conf.fileName();
        return false;
    }
    conf.close();
    // startDaemon runs only if startBus succeeded, because the daemon is given the bus address.
    return startBus() && startDaemon();
}

bool PrivateKeyring::startBus()
{
    int pipeFds[2];
    // Both ends are close-on-exec, and the child then clears the flag on the write end alone.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    Exec e;
    // --print-address takes the pipe's write end as a descriptor number and writes the address
    // there.
    e.args = {"/usr/bin/dbus-daemon", "--nofork", "--nosyslog",
              "--config-file=" + (m_home + QStringLiteral("/bus.conf")).toStdString(),
              "--print-address=" + std::to_string(pipeFds[1])};
    // What the bus starts (the accessibility bus) keeps its files in this keyring's runtime
    // folder: the desktop's accessibility bus has its socket in the desktop's.
    for (char **v = environ; *v; ++v)
        if (std::string(*v).rfind("XDG_RUNTIME_DIR=", 0) != 0)
            e.env.emplace_back(*v);
    // The inherited XDG_RUNTIME_DIR was filtered out above, so this is the only value the bus
    // sees.
    e.env.push_back("XDG_RUNTIME_DIR=" + m_home.toStdString() + "/runtime");
    e.seal();
    m_bus = fork();
    if (m_bus == 0)
        execChild(e, -1, -1, pipeFds[1]);
    // The parent closes its copy of the write end, so a read returns 0 (end of input) if the bus
    // exits without printing.
    close(pipeFds[1]);
    if (m_bus < 0) {
        close(pipeFds[0]);
        m_error = QStringLiteral("cannot start dbus-daemon");
        return false;
    }
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    // Reads in 200 ms polls until a full line arrives, the pipe reaches end of input, or 30 s
    // pass.
    while (!line.contains('\n') && clock.elapsed() < kStartMs) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, int(n));
    }
    close(pipeFds[0]);
    m_address = QString::fromUtf8(line.trimmed());
    if (m_address.isEmpty()) {
        m_error = QStringLiteral("the test's dbus-daemon reported no address");
        return false;
    }
    if (m_options.exportAddress) {
        m_previousAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        // Also points this process's own later session-bus users at the private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", line.trimmed().constData(), 1);
        // Nothing of this process may find a keyring daemon but this one.
        unsetenv("GNOME_KEYRING_CONTROL");
        // From here on, exported() returns this instance.
        g_exported = this;
    }
    return true;
}

bool PrivateKeyring::startDaemon()
{
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: ") + QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    // The daemon's stdout goes to /dev/null; if opening it fails, out is -1 and stdout is left as
    // it is.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // An empty password means the keyring is left locked, and check then expects it locked.
    const bool unlock = !m_options.password.isEmpty();
    Exec e;
    e.args = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock)
        e.args.emplace_back("--unlock");
    // These variables are dropped from the inherited environment and replaced below, so each
    // appears only once.
    const auto replaced = [](const std::string &var) {
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS=", "HOME=", "XDG_RUNTIME_DIR=",
                                 "XDG_DATA_HOME=", "GNOME_KEYRING_CONTROL="})
            if (var.rfind(name, 0) == 0)
                return true;
        return false;
    };
    for (char **v = environ; *v; ++v)
        if (!replaced(*v))
            e.env.emplace_back(*v);
    e.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_address.toStdString());
    e.env.push_back("HOME=" + m_home.toStdString());
    e.env.push_back("XDG_RUNTIME_DIR=" + m_home.toStdString() + "/runtime");
    e.env.push_back("XDG_DATA_HOME=" + m_home.toStdString() + "/share");
    e.seal();
    // Its output is the environment it would have a shell export; its errors stay visible.
    m_daemon = fork();
    if (m_daemon == 0)
        execChild(e, in[0], devNull, -1);
    // The parent keeps only the write end of stdin.
    close(in[0]);
    if (devNull >= 0)
        close(devNull);
    if (m_daemon < 0) {
        close(in[1]);
        m_error = QStringLiteral("cannot start gnome-keyring-daemon");
        return false;
    }
    // --unlock reads the password up to the end of its input.
    const QByteArray password = m_options.password.toUtf8();
    const bool written = !unlock || write(in[1], password.constData(), size_t(password.size())) ==
                                        ssize_t(password.size());
    // Closing the write end marks the end of input, which --unlock waits for before it reads the
    // password.
    close(in[1]);
    if (!written) {
        m_error = QStringLiteral("cannot hand the keyring daemon its password");
        return false;
    }
    return true;
}

QString PrivateKeyring::check()
{
    if (m_address.isEmpty())
        return QStringLiteral("the test's keyring was not started: ") + m_error;
    QDBusConnection bus = QDBusConnection::connectToBus(
        m_address, QStringLiteral("qarn-keyring-%1").arg(quintptr(this), 0, 16));
    if (!bus.isConnected())
        return QStringLiteral("cannot reach the test's bus: ") + bus.lastError().message();
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    while (!bus.interface()->isServiceRegistered(QString::fromLatin1(kSecrets))) {
        // When alive returns false, the daemon has already been reaped, so the pid is cleared to
        // keep stopChild from signalling it.
        if (!alive(m_daemon, &status)) {
            m_daemon = -1;
            return QStringLiteral("the test's gnome-keyring-daemon ended at start (%1)")
                .arg(statusText(status));
        }
        if (clock.elapsed() > kStartMs)
            return QStringLiteral("the test's gnome-keyring-daemon did not serve %1 in %2 s")
                .arg(QString::fromLatin1(kSecrets))
                .arg(kStartMs / 1000);
        // Polls every 20 ms until the service appears, the daemon ends, or 30 s pass.
        QThread::msleep(20);
    }
    QDBusMessage alias = QDBusMessage::createMethodCall(
        QString::fromLatin1(kSecrets), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    // Asks which collection the "default" alias points to; "/" in the reply means the alias is
    // unset.
    alias << QStringLiteral("default");
    const QDBusMessage aliasReply = bus.call(alias, QDBus::Block, kStartMs);
    const QString collection = aliasReply.arguments().value(0).value<QDBusObjectPath>().path();
    if (aliasReply.type() != QDBusMessage::ReplyMessage || collection.isEmpty() ||
        collection == QLatin1String("/"))
        return QStringLiteral("the test's keyring has no default collection: ") +
               aliasReply.errorMessage();
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(kSecrets), collection,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Reads the collection's Locked property, which arrives wrapped in a variant.
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage lockedReply = bus.call(get, QDBus::Block, kStartMs);
    if (lockedReply.type() != QDBusMessage::ReplyMessage)
        return QStringLiteral("cannot read whether %1 is locked: %2")
            .arg(collection, lockedReply.errorMessage());
    const bool locked = lockedReply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    // A password was given to --unlock, so the collection should be open; with no password it
    // should be locked.
    const bool wantLocked = m_options.password.isEmpty();
    if (locked != wantLocked)
        return QStringLiteral("the test's default keyring %1 is %2; a keychain call would %3")
            .arg(collection, locked ? QStringLiteral("locked") : QStringLiteral("unlocked"),
                 locked ? QStringLiteral("fail") : QStringLiteral("not see a locked keyring"));
    return {};
}

void PrivateKeyring::supervise()
{
    // Parented to the application instance, so the timer lives until the application is destroyed.
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [this] {
        int status = 0;
        // Checks both children every 250 ms, so a child that ends mid-run stops the test instead
        // of causing unrelated failures.
        if (m_daemon > 0 && !alive(m_daemon, &status))
            qFatal("the test's gnome-keyring-daemon ended (%s): every later keychain call fails",
                   qPrintable(statusText(status)));
        if (m_bus > 0 && !alive(m_bus, &status))
            qFatal("the test's session bus ended (%s)", qPrintable(statusText(status)));
    });
    timer->start(250);
}

void PrivateKeyring::stopChild(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Waits up to 250 × 20 ms = 5 s for the child to end after SIGTERM; alive reaps it if it does.
    for (int i = 0; i < 250 && alive(pid); ++i)
        usleep(20000);
    if (alive(pid)) {
        kill(pid, SIGKILL);
        // After SIGKILL, the blocking waitpid reaps the child.
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

int runWithKeyring(PrivateKeyring &keyring, int argc, char **argv,
                   const std::function<std::unique_ptr<QObject>(int &, char **)> &makeApp,
                   const std::function<std::unique_ptr<QObject>()> &makeTest)
{
    // The keyring starts before the application object is made, so an exported bus address is
    // already in the environment when the application is created.
    if (!keyring.start()) {
        fprintf(stderr, "%s\n", qPrintable(keyring.error()));
        return 1;
    }
    const std::unique_ptr<QObject> app = makeApp(argc, argv);
    // check runs after makeApp, because Qt's D-Bus calls need the application object.
    if (const QString wrong = keyring.check(); !wrong.isEmpty()) {
        fprintf(stderr, "%s\n", qPrintable(wrong));
        return 1;
    }
    // Supervision starts only after check has passed, so a slow start is never taken for a dead
    // child.
    keyring.supervise();
    const std::unique_ptr<QObject> test = makeTest();
    return QTest::qExec(test.get(), argc, argv);
}
