/*
 * Runs a real polkit stack as root for one test: a throw-away user with a known password, the
 * helper and its policy copied into the system paths, a rules file, and a system bus and polkitd
 * started by this object. up() builds it in that order and ends by confirming through pkcheck that
 * polkitd asks for a password; setResult() rewrites the rules and waits until pkcheck reports the
 * asked answer, and forgetAuthorisations() restarts polkitd. down(), also run by the destructor,
 * removes everything recorded as made. PasswordAgent runs pkttyagent on a pseudo-terminal for one
 * subject and answers each password prompt.
 */
#include "real_polkit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const QString kBusSocket = QStringLiteral("/run/dbus/system_bus_socket");
const QString kRules = QStringLiteral("/etc/polkit-1/rules.d/00-qarnvpn-test.rules");

// The input is written and the channel closed so that tools reading standard input, such as
// chpasswd, see its end; -1 when the program does not start or does not exit normally.
int runTool(const QString &program, const QStringList &args, const QByteArray &input = {},
            QByteArray *out = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(5000))
        return -1;
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(20000);
    if (out)
        *out = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A zero exit of ListNames means some system bus is accepting calls.
bool busAnswers()
{
    return runTool("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                 "org.freedesktop.DBus.ListNames"}) == 0;
}

// Any failure, including no bus, leaves the output without "boolean true" and so counts as not
// owned.
bool nameOwned(const QString &name)
{
    QByteArray out;
    runTool("dbus-send",
            {"--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            {}, &out);
    return out.contains("boolean true");
}

// Copies to a ".part" file, sets its mode and renames it over the target, so the target only ever
// appears complete and with its final mode; only a finished install is recorded for removal.
bool install(const QString &from, const QString &to, int mode, QStringList *installed)
{
    QFile::remove(to + ".part");
    if (!QFile::copy(from, to + ".part") ||
        ::chmod(QFile::encodeName(to + ".part").constData(), mode_t(mode)) != 0 ||
        ::rename(QFile::encodeName(to + ".part").constData(), QFile::encodeName(to).constData()) !=
            0)
        return false;
    installed->append(to);
    return true;
}

} // namespace

// Empty when the test can run; otherwise the first reason it cannot.
QString RealPolkit::unavailable()
{
    if (geteuid() != 0)
        return QStringLiteral("the real polkit test needs root");
    for (const char *path : {"/usr/bin/pkexec", "/usr/bin/pkttyagent", "/usr/bin/pkcheck",
                             "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon"}) {
        if (!QFileInfo::exists(QString::fromLatin1(path)))
            return QStringLiteral("%1 is missing (./qarn setup installs pkexec)").arg(path);
    }
    return {};
}

bool RealPolkit::up(const QString &helper, const QString &policy)
{
    m_error = unavailable();
    if (!m_error.isEmpty())
        return false;
    // Refuses rather than overwrite or later delete an installed helper, and refuses to start a
    // second system bus beside one that answers.
    if (QFileInfo::exists(kHelper)) {
        m_error = kHelper + QStringLiteral(" exists: a qarnvpn package is installed here");
        return false;
    }
    if (QFileInfo::exists(kBusSocket) && busAnswers()) {
        m_error = QStringLiteral("a system bus is already running here; this test starts its own");
        return false;
    }

    // The user: a password, and the administrator polkit asks for (rules below).
    m_user = QStringLiteral("qarnpk%1").arg(::getpid());
    m_password = QStringLiteral("pw-%1-qarn").arg(::getpid());
    if (runTool("useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group",
                            m_user}) != 0) {
        m_error = QStringLiteral("useradd failed");
        return false;
    }
    // Set as soon as the account exists, so down() deletes it even when a later step fails.
    m_userMade = true;
    const passwd *account = getpwnam(m_user.toLocal8Bit().constData());
    if (!account || runTool("chpasswd", {}, (m_user + u':' + m_password + u'\n').toUtf8()) != 0) {
        m_error = QStringLiteral("the user's password could not be set");
        return false;
    }
    m_uid = account->pw_uid;

    for (const QString &dir :
         {QStringLiteral("/usr/libexec/qarnvpn"), QStringLiteral("/run/dbus")}) {
        if (!QFileInfo::exists(dir)) {
            QDir().mkpath(dir);
            // Only folders this object created are recorded, newest first, so down() removes them
            // in reverse order and rmdir leaves any that are not empty.
            m_folders.prepend(dir);
        }
    }
    if (!install(helper, kHelper, 0755, &m_installed) ||
        !install(policy,
                 QStringLiteral("/usr/share/polkit-1/actions/org.qarnvpn.tunnel-helper.policy"),
                 0644, &m_installed)) {
        m_error = QStringLiteral("the helper or its policy could not be installed");
        return false;
    }
    // Rules with no result for the action: the subject has to authenticate as an administrator.
    if (!writeRules({})) {
        m_error = QStringLiteral("the polkit rules could not be written");
        return false;
    }

    // Our own system bus and polkitd, by PID: otherwise the bus would start polkitd itself.
    QFile::remove(QStringLiteral("/run/dbus/pid"));
    QByteArray pid;
    if (runTool("dbus-daemon", {"--system", "--fork", "--print-pid"}, {}, &pid) != 0) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + QString::fromUtf8(pid);
        return false;
    }
    m_bus = pid.trimmed().toLongLong();
    // A fresh setup has to report that a password would be asked, which also proves polkitd has
    // read the rules.
    return startPolkitd() && setResult(std::nullopt);
}

bool RealPolkit::startPolkitd()
{
    m_polkitd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_polkitd.setStandardOutputFile(QProcess::nullDevice());
    m_polkitd.start(QStringLiteral("/usr/lib/polkit-1/polkitd"), {});
    const QDeadlineTimer deadline(20000);
    // Polls the bus every 100 ms for up to 20 s until polkitd owns its well-known name.
    while (!nameOwned(QStringLiteral("org.freedesktop.PolicyKit1")) && !deadline.hasExpired())
        QThread::msleep(100);
    if (!nameOwned(QStringLiteral("org.freedesktop.PolicyKit1"))) {
        m_error = QStringLiteral("polkitd did not take its name on the bus");
        return false;
    }
    return true;
}

// A new polkitd starts with none of the temporary authorisations the old one held in memory; the
// wait for the name to be released keeps the new daemon from meeting the old owner on the bus.
bool RealPolkit::forgetAuthorisations()
{
    stopPolkitd();
    const QDeadlineTimer deadline(10000);
    while (nameOwned(QStringLiteral("org.freedesktop.PolicyKit1")) && !deadline.hasExpired())
        QThread::msleep(100);
    return startPolkitd();
}

void RealPolkit::stopPolkitd()
{
    if (m_polkitd.state() != QProcess::NotRunning) {
        m_polkitd.terminate();
        if (!m_polkitd.waitForFinished(5000))
            m_polkitd.kill();
        m_polkitd.waitForFinished(5000);
    }
}

// The admin rule makes the test user its own administrator, so a challenge asks for that user's
// password, which PasswordAgent is given; a non-empty result adds a fixed answer ("YES" or "NO")
// for kAction and this user only.
bool RealPolkit::writeRules(const QString &result)
{
    QFile rules(kRules);
    if (!rules.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QString text = QStringLiteral("polkit.addAdminRule(function(action, subject) {\n"
                                  "    if (subject.user == \"%1\") return [\"unix-user:%1\"];\n"
                                  "});\n")
                       .arg(m_user);
    if (!result.isEmpty())
        text += QStringLiteral("polkit.addRule(function(action, subject) {\n"
                               "    if (action.id == \"%1\" && subject.user == \"%2\")\n"
                               "        return polkit.Result.%3;\n"
                               "});\n")
                    .arg(kAction, m_user, result);
    rules.write(text.toUtf8());
    rules.close();
    ::chmod(QFile::encodeName(kRules).constData(), 0644);
    // The rules file is rewritten often but recorded only once for removal.
    if (!m_installed.contains(kRules))
        m_installed.append(kRules);
    return true;
}

// Starts a sleeping process as the test user to serve as the subject, asks pkcheck about that
// process, then kills it; returns pkcheck's exit code, or -1 when the subject did not start.
int RealPolkit::check()
{
    QProcess subject;
    subject.start("setpriv",
                  {"--reuid=" + QString::number(m_uid), "--regid=" + QString::number(m_uid),
                   "--clear-groups", "sleep", "30"});
    if (!subject.waitForStarted(5000))
        return -1;
    const int code = runTool(
        "pkcheck", {"--action-id", kAction, "--process", QString::number(subject.processId())});
    subject.kill();
    subject.waitForFinished(5000);
    return code;
}

bool RealPolkit::setResult(std::optional<bool> allowed)
{
    if (!writeRules(allowed ? (*allowed ? QStringLiteral("YES") : QStringLiteral("NO"))
                            : QString()))
        return false;
    // pkcheck: 0 authorised, 1 not, 2 a password would be asked.
    const int expected = allowed ? (*allowed ? 0 : 1) : 2;
    const QDeadlineTimer deadline(20000);
    int code = check();
    while (code != expected && !deadline.hasExpired()) {
        QThread::msleep(200);
        code = check();
    }
    if (code != expected)
        m_error = QStringLiteral("polkitd did not take up the rules (pkcheck %1)").arg(code);
    return code == expected;
}

void RealPolkit::down()
{
    stopPolkitd();
    // Waits up to 50 × 100 ms for the bus to end, then removes its pid file and socket so a later
    // up() does not find them.
    if (m_bus > 0) {
        ::kill(pid_t(m_bus), SIGTERM);
        for (int i = 0; i < 50 && ::kill(pid_t(m_bus), 0) == 0; ++i)
            QThread::msleep(100);
        m_bus = 0;
        QFile::remove(QStringLiteral("/run/dbus/pid"));
        QFile::remove(kBusSocket);
    }
    for (const QString &file : std::as_const(m_installed))
        QFile::remove(file);
    m_installed.clear();
    for (const QString &dir : std::as_const(m_folders))
        QDir().rmdir(dir);
    m_folders.clear();
    if (m_userMade)
        runTool("userdel", {m_user});
    m_userMade = false;
}

RealPolkit::~RealPolkit()
{
    down();
}

bool PasswordAgent::start(qint64 subject, const QString &password)
{
    // The newline ends the password line the agent reads from its terminal.
    m_password = password.toUtf8() + '\n';
    int registered[2];
    if (::pipe(registered) != 0)
        return false;
    const QByteArray process = "--process=" + QByteArray::number(subject);
    const QByteArray notify = "--notify-fd=" + QByteArray::number(registered[1]);
    // The agent gets a pseudo-terminal as its controlling terminal, so its prompts come out of
    // m_terminal and replies go back in; the child keeps the pipe's write end as its notify
    // descriptor, and 127 marks a failed exec.
    m_pid = ::forkpty(&m_terminal, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
        ::close(registered[0]);
        ::execl("/usr/bin/pkttyagent", "pkttyagent", process.constData(), notify.constData(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(registered[1]);
    if (m_pid < 0) {
        ::close(registered[0]);
        return false;
    }
    ::fcntl(m_terminal, F_SETFL, O_NONBLOCK);
    // The agent closes its end once polkitd has it.
    pollfd wait{registered[0], POLLIN, 0};
    char byte;
    // Registered only on an end of file within 10 s; a time-out, an error or a byte read all count
    // as failure.
    const bool ok = ::poll(&wait, 1, 10000) > 0 && ::read(registered[0], &byte, 1) == 0;
    ::close(registered[0]);
    return ok;
}

// Drains the non-blocking terminal into m_seen, then counts each "Password:" after m_scanned,
// moving past its 9 characters and answering it once with the password, so repeated calls never
// answer the same prompt twice.
int PasswordAgent::prompts()
{
    if (m_terminal < 0)
        return m_prompts;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(m_terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_seen.append(buffer, n);
    }
    for (qsizetype at = m_seen.indexOf("Password:", m_scanned); at >= 0;
         at = m_seen.indexOf("Password:", m_scanned)) {
        m_scanned = at + 9;
        ++m_prompts;
        if (::write(m_terminal, m_password.constData(), size_t(m_password.size())) < 0)
            break;
    }
    return m_prompts;
}

PasswordAgent::~PasswordAgent()
{
    // SIGTERM, then up to 50 × 100 ms of non-blocking reaping; if the agent is still there,
    // SIGKILL and a blocking wait so no zombie is left.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            QThread::msleep(100);
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    if (m_terminal >= 0)
        ::close(m_terminal);
}
