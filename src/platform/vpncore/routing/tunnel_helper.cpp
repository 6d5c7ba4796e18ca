/*
 * Starts the root helper and talks to it over its standard input and output. open() launches it
 * once, directly when the effective user is root and otherwise through the checked pkexec path.
 * request() writes one line and reads back one line of answer. When the child ends, its finished
 * handler clears m_process, keeps its last output in m_pending and its exit code in m_exitCode,
 * and emits lost(). close() and the destructor detach that handler first, so an ending they asked
 * for is not reported as lost.
 */
#include "tunnel_helper.h"

#include "platform/programs/helper_program.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <qcoro/qcoroiodevice.h>
#include <qcoro/qcoroprocess.h>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace
{

const QString kName = QStringLiteral("qarn-tunnel-helper");

bool isRoot()
{
#ifdef Q_OS_UNIX
    return geteuid() == 0;
#else
    return false;
#endif
}

} // namespace

TunnelHelper::TunnelHelper(QObject *parent) : QObject(parent) {}

TunnelHelper::~TunnelHelper()
{
    // Closing its input is enough: the helper removes its rules and ends by itself.
    if (m_process) {
        // Detached first, so the finished handler does not emit lost() during destruction; the
        // wait below blocks for up to 3 s.
        m_process->disconnect(this);
        m_process->closeWriteChannel();
        m_process->waitForFinished(3000);
    }
}

QString TunnelHelper::locate()
{
    return HelperProgram::locate(kName);
}

std::optional<TunnelHelper::CoreCommand> TunnelHelper::coreCommand(const QString &core,
                                                                   const QStringList &arguments) const
{
#ifdef Q_OS_LINUX
    const QString helper = program();
    const QString pkexec = this->pkexec();
    // Empty when the core file does not exist, which makes the whole command unavailable.
    const QString canonical = QFileInfo(core).canonicalFilePath();
    if (isRoot() || helper.isEmpty() || pkexec.isEmpty() || canonical.isEmpty())
        return std::nullopt;
    // For core /opt/x/xray this runs pkexec <helper> core /opt/x/xray <arguments…>, and the
    // running process is expected to be /var/lib/qarnvpn/xray.
    return CoreCommand{pkexec, QStringList{helper, QStringLiteral("core"), canonical} + arguments,
                       QLatin1String(kCoreCopies) + u'/' + QFileInfo(canonical).fileName()};
#else
    Q_UNUSED(core);
    Q_UNUSED(arguments);
    return std::nullopt;
#endif
}

bool TunnelHelper::refusedAsBusy(const QString &reason)
{
    // The helper's SessionLink::kBusy.
    return reason.contains(u"busy: another tunnel helper");
}

QString TunnelHelper::pkexec() const
{
    const QFileInfo file(m_pkexec);
    // Empty unless the configured launcher is an absolute path to an executable file; open() and
    // coreCommand() both treat empty as no launcher.
    return file.isAbsolute() && file.isFile() && file.isExecutable() ? m_pkexec : QString();
}

bool TunnelHelper::running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QCoro::Task<QString> TunnelHelper::open()
{
    if (running())
        co_return QString();
    const QString path = program();
    if (path.isEmpty())
        co_return QStringLiteral("the tunnel helper is not installed");
    QString launcher = path;
    QStringList arguments;
    if (!isRoot()) {
        launcher = pkexec();
        if (launcher.isEmpty())
            co_return QStringLiteral("no root privileges and no pkexec");
        arguments = {path};
    }
    auto *process = new QProcess(this);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setReadChannel(QProcess::StandardOutput);
    connect(process, &QProcess::readyReadStandardError, process, [process] {
        qDebug().noquote() << "tunnel helper:"
                           << QString::fromUtf8(process->readAllStandardError()).trimmed();
    });
    connect(process, &QProcess::finished, this, [this, process] {
        // Only the current helper counts; a process that close() already let go is ignored.
        if (process != m_process)
            return;
        // What it said last (a refusal) is read before it goes.
        m_pending += process->readAllStandardOutput();
        // A crash is recorded as -1, so only a normal exit code feeds request()'s pkexec messages.
        m_exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
        m_process = nullptr;
        process->deleteLater();
        Q_EMIT lost();
    });
    process->start(launcher, arguments);
    if (!co_await qCoro(*process).waitForStarted(10000)) {
        const QString why = process->errorString();
        process->deleteLater();
        co_return QStringLiteral("the tunnel helper did not start: ") + why;
    }
    m_process = process;
    m_pending.clear();
    m_exitCode = -1;
    co_return QString();
}

QCoro::Task<QString> TunnelHelper::request(QByteArray line)
{
    const QString opened = co_await open();
    if (!opened.isEmpty())
        co_return opened;
    // Guarded, because the finished handler may delete the process while this coroutine waits.
    QPointer<QProcess> process = m_process;
    process->write(line + '\n');
    // Long enough for a person to answer the authorisation prompt.
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(120s);
    for (;;) {
        if (process)
            m_pending += process->readAllStandardOutput();
        // Only the first complete line is taken; anything after it stays in m_pending for the next
        // request.
        const qsizetype end = m_pending.indexOf('\n');
        if (end >= 0) {
            const QByteArray answer = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            if (answer == "ok")
                co_return QString();
            // "error busy: another tunnel helper …" becomes "the tunnel helper refused: busy:
            // another tunnel helper …", which refusedAsBusy() recognises.
            co_return QStringLiteral("the tunnel helper refused: ") +
                QString::fromUtf8(answer.startsWith("error ") ? answer.mid(6) : answer);
        }
        // Stops when the helper is gone or the 120 s limit has run out; each pass waits at most 1
        // s for more output.
        if (!process || process->state() != QProcess::Running || !limit.isActive())
            break;
        co_await qCoro(process.data()).waitForReadyRead(1000);
    }
    // Still running here means the time limit ran out.
    if (process && process->state() == QProcess::Running)
        co_return QStringLiteral("the tunnel helper did not answer");
    // pkexec ends with 127 when polkit refused, the password was wrong or no agent could ask,
    // and with 126 only when its dialog was cancelled.
    if (m_exitCode == 126)
        co_return QStringLiteral("the authorisation was cancelled");
    if (m_exitCode == 127 && !isRoot())
        co_return QStringLiteral("not authorised to change the network");
    co_return QStringLiteral("the tunnel helper ended without an answer");
}

QCoro::Task<void> TunnelHelper::close()
{
    QPointer<QProcess> process = m_process;
    if (!process)
        co_return;
    m_process = nullptr; // an end from now on is expected
    process->disconnect(this);
    process->write("remove\n");
    process->closeWriteChannel();
    // Closing input after "remove" lets the helper end by itself; it gets 10 s to do so before
    // being killed.
    if (process->state() == QProcess::Running &&
        !co_await qCoro(process.data()).waitForFinished(10000) && process) {
        qWarning() << "the tunnel helper did not end; killing it";
        process->kill();
    }
    if (process)
        process->deleteLater();
}
