/*
 * Builds and tears down a two-namespace test network by driving tools/netns-lab.sh. up checks the
 * prerequisites and prunes labs left by earlier processes. It then creates this process's
 * namespaces, moves the calling thread into the client namespace and starts the target and the
 * core server in the server namespace. down, run by the destructor, reverses this and returns the
 * thread to its original namespace. counters reads traffic counts through the same script, and run
 * starts programs that inherit the calling thread's namespace.
 */
#include "netns_lab.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace
{

// Every lab is named this prefix plus the process id, so the "prune" step can find labs from
// other, dead processes by the prefix alone.
const QString kPrefix = QStringLiteral("qarnlab");

QString scriptPath()
{
    // Both paths are fixed at build time from the source and build folders.
    return QStringLiteral(QARN_SOURCE_DIR "/tools/netns-lab.sh");
}

QString targetPath()
{
    return QStringLiteral(QARN_BINARY_DIR "/tests/qarn-lab-target");
}

} // namespace

NetnsLab::NetnsLab() : m_name(kPrefix + QString::number(QCoreApplication::applicationPid())) {}

NetnsLab::~NetnsLab()
{
    down();
}

QString NetnsLab::unavailable()
{
    // Namespace creation and nftables rules need root, so a non-root run is refused before
    // anything is touched.
    if (geteuid() != 0)
        return QStringLiteral("the namespace lab needs root (network namespaces, nftables)");
    for (const char *tool : {"ip", "nft", "curl"}) {
        // PATH often lacks the sbin folders for non-root users, so those are searched as well.
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QString::fromLatin1(tool), {"/usr/sbin", "/sbin"})
                .isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    if (!QFile::exists(targetPath()))
        return QStringLiteral("qarn-lab-target is not built");
    if (CoreServer::corePath().isEmpty())
        return QStringLiteral("v2ray is not installed");
    return {};
}

int NetnsLab::script(const QStringList &args, QByteArray *out) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The script names the namespaces; it works from whichever one this thread is in.
    process.start(QStringLiteral("/bin/bash"), QStringList{scriptPath()} + args);
    // The script gets up to 30 s; a crashed script gives -1 and a normal exit gives its exit code.
    process.waitForFinished(30000);
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool NetnsLab::up(CoreServer::Protocol protocol)
{
    m_error = unavailable();
    if (!m_error.isEmpty())
        return false;
    // Labs left behind by killed test processes are removed before this one is built.
    script({QStringLiteral("prune"), kPrefix});
    if (script({QStringLiteral("up"), m_name}) != 0) {
        m_error = QStringLiteral("netns-lab.sh up failed");
        return false;
    }
    // Keeps a handle to the original network namespace so down can return this thread to it.
    m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int client =
        open(QStringLiteral("/run/netns/%1").arg(clientNamespace()).toLocal8Bit().constData(),
             O_RDONLY | O_CLOEXEC);
    // setns changes the namespace of this thread only, so sockets it opens from here on live in
    // the client namespace.
    m_entered = m_home >= 0 && client >= 0 && setns(client, CLONE_NEWNET) == 0;
    // The namespace stays entered after its file descriptor is closed.
    if (client >= 0)
        close(client);
    if (!m_entered) {
        m_error = QStringLiteral("cannot enter the client namespace");
        return false;
    }

    m_target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // ip netns exec runs the target in the server namespace even though this thread is now in the
    // client one.
    m_target.start(QStringLiteral("ip"), {"netns", "exec", serverNamespace(), targetPath()});
    // The target announces itself with a line starting "listening"; anything else, or silence for
    // 10 s, counts as a failed start.
    if (!m_target.waitForReadyRead(10000) || !m_target.readLine().startsWith("listening")) {
        m_error = QStringLiteral("qarn-lab-target did not start");
        return false;
    }
    m_server.runIn(serverNamespace(), kCoreServer.toString());
    if (!m_server.start(protocol)) {
        m_error = m_server.error();
        return false;
    }
    return true;
}

void NetnsLab::down()
{
    if (m_target.state() != QProcess::NotRunning) {
        m_target.kill();
        m_target.waitForFinished(3000);
    }
    if (m_entered) {
        // The thread returns to its home namespace before the script removes the namespaces.
        setns(m_home, CLONE_NEWNET);
        m_entered = false;
    }
    if (m_home >= 0) {
        close(m_home);
        m_home = -1;
    }
    script({QStringLiteral("down"), m_name});
}

NetnsLab::Counters NetnsLab::counters() const
{
    QByteArray out;
    Counters counters;
    // If the script fails, every counter stays -1.
    if (script({QStringLiteral("counters"), m_name}, &out) != 0)
        return counters;
    // The output is space-separated name and value pairs, such as "direct4 12 direct6 0 server
    // 345"; names missing from it stay -1.
    const QList<QByteArray> words = out.trimmed().split(' ');
    for (int i = 0; i + 1 < words.size(); i += 2) {
        const qint64 value = words.at(i + 1).toLongLong();
        if (words.at(i) == "direct4")
            counters.direct4 = value;
        else if (words.at(i) == "direct6")
            counters.direct6 = value;
        else if (words.at(i) == "server")
            counters.server = value;
    }
    return counters;
}

// The child inherits the network namespace of the thread that starts it, which is the client
// namespace after up.
int NetnsLab::run(const QString &program, const QStringList &args, QByteArray *out, int msec)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, args);
    // On timeout, the process is killed and -1 is returned, the same as for an abnormal exit.
    if (!process.waitForFinished(msec)) {
        process.kill();
        process.waitForFinished(3000);
        return -1;
    }
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
