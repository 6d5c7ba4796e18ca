/*
 * Runs the captcha page in a separate helper program and talks to it over its standard streams.
 * start() launches it with the URL, the parent window id and the rectangle. Each setter writes one
 * command line to its input. readEvents splits its output into lines, and parse() turns them into
 * signals. m_process is the one current child: if it fails to start or finishes while still
 * current, engineFailed is emitted, while stop() disconnects it first so its end emits nothing.
 */
#include "captcha_page_process.h"

#include "platform/programs/helper_program.h"

#include <QTimer>

namespace
{
#ifdef Q_OS_WIN
const QString kName = QStringLiteral("qarnvpn-captcha.exe");
#else
const QString kName = QStringLiteral("qarnvpn-captcha");
#endif
constexpr int kStopMs = 3000;
constexpr int kMaxLine = 64 * 1024;
} // namespace

CaptchaPageProcess::CaptchaPageProcess(QObject *parent) : QObject(parent) {}

CaptchaPageProcess::~CaptchaPageProcess()
{
    stop();
}

QString CaptchaPageProcess::locate()
{
    return HelperProgram::locate(kName);
}

bool CaptchaPageProcess::start(const QUrl &url, WId parent, const QRect &rect)
{
    // The previous page is stopped and detached first, so its late signals cannot be taken for
    // this one's.
    stop();
    const QString path = program();
    if (path.isEmpty())
        return false;
    m_rect = rect;
    m_shown = false;
    m_pending.clear();
    // It has no QObject parent; the finished handler or stop() deletes it, so it can outlive this
    // object while it shuts down.
    auto *process = new QProcess;
    m_process = process;
    // The page's own messages on standard error stay with the developer's terminal.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process, &QProcess::readyReadStandardOutput, this, &CaptchaPageProcess::readEvents);
    // The comparison with m_process drops events from a process that has since been replaced or
    // stopped.
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && process == m_process)
            Q_EMIT engineFailed();
    });
    // Ending while still current counts as a failure, even on a clean exit. m_process is cleared
    // first, so running() is false in the handlers.
    connect(process, &QProcess::finished, this, [this, process] {
        if (process == m_process) {
            m_process = nullptr;
            Q_EMIT engineFailed();
        }
        process->deleteLater();
    });
    // The rect goes as "x,y,width,height", e.g. "10,20,300,400", and the parent window id in
    // decimal.
    process->start(path, {QStringLiteral("--url"), url.toString(QUrl::FullyEncoded),
                          QStringLiteral("--parent"), QString::number(quintptr(parent)),
                          QStringLiteral("--rect"),
                          QStringLiteral("%1,%2,%3,%4")
                              .arg(rect.x())
                              .arg(rect.y())
                              .arg(rect.width())
                              .arg(rect.height())});
    return true;
}

bool CaptchaPageProcess::running() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 CaptchaPageProcess::processId() const
{
    return running() ? m_process->processId() : 0;
}

void CaptchaPageProcess::setGeometry(const QRect &rect)
{
    // An unchanged rect sends nothing, so repeated layout updates do not flood the pipe; otherwise
    // it sends e.g. "geometry 10 20 300 400".
    if (rect == m_rect)
        return;
    m_rect = rect;
    send(QStringLiteral("geometry %1 %2 %3 %4")
             .arg(rect.x())
             .arg(rect.y())
             .arg(rect.width())
             .arg(rect.height())
             .toLatin1());
}

void CaptchaPageProcess::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    send(shown ? "show" : "hide");
}

void CaptchaPageProcess::reload()
{
    send("reload");
}

void CaptchaPageProcess::focusPage()
{
    send("focus");
}

void CaptchaPageProcess::send(const QByteArray &line)
{
    // A line written while the helper is not running is dropped, not queued.
    if (running())
        m_process->write(line + '\n');
}

void CaptchaPageProcess::stop()
{
    QProcess *process = m_process;
    m_process = nullptr;
    if (!process)
        return;
    // Disconnecting first keeps the finished handler from emitting engineFailed for a page stopped
    // on purpose.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // The end of its input ends the program; the web engine takes a moment to shut down, which
    // nobody waits for.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->closeWriteChannel();
    // If closing its input has not ended it within 3 seconds it is killed. The timer is owned by
    // the process, so it cannot fire after the process is deleted.
    QTimer::singleShot(kStopMs, process, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

void CaptchaPageProcess::readEvents()
{
    if (!m_process)
        return;
    m_pending += m_process->readAllStandardOutput();
    int end;
    // Only complete lines are parsed; a partial tail stays in m_pending until the next read.
    while ((end = int(m_pending.indexOf('\n'))) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        parse(line);
        if (!m_process) // a handler stopped the page
            return;
    }
    // Bounds the buffer: a tail over 64 KiB with no newline is discarded.
    if (m_pending.size() > kMaxLine)
        m_pending.clear();
}

void CaptchaPageProcess::parse(const QByteArray &line)
{
    if (line == "started") {
        Q_EMIT started();
    } else if (line == "navigating") {
        Q_EMIT navigationStarted();
    } else if (line == "loaded 1" || line == "loaded 0") {
        Q_EMIT loadFinished(line.endsWith('1'));
    } else if (line == "failed") {
        Q_EMIT engineFailed();
    } else if (line == "escape") {
        Q_EMIT escaped();
    } else if (line.startsWith("message ")) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3)
            return;
        Q_EMIT message(QString::fromUtf8(QByteArray::fromPercentEncoding(parts.at(2))),
                       QUrl::fromEncoded(QByteArray::fromPercentEncoding(parts.at(1))));
    }
}
