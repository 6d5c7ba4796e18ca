/*
 * On POSIX, handlers for SIGINT, SIGTERM and SIGHUP write the signal number as one byte into a
 * non-blocking pipe. A QSocketNotifier watches the pipe's read end, and drain emits received for
 * each byte on the event loop. On Windows a console control handler queues the emit instead. The
 * file-scope instance and fds are shared by the handlers and the object, which is why only one
 * SignalPipe can exist.
 */
#include "signal_pipe.h"

#ifdef Q_OS_WIN
#include <QMetaObject>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace
{

SignalPipe *instance = nullptr;

#ifdef Q_OS_WIN

BOOL WINAPI onConsoleEvent(DWORD event)
{
    // Runs on a thread of its own; the queued call hands the event to the loop.
    if (!instance)
        return FALSE;
    // Ctrl+C maps to 2, the SIGINT number; every other console event maps to 15, SIGTERM's.
    const int code = event == CTRL_C_EVENT ? 2 : 15;
    QMetaObject::invokeMethod(instance, [code] { Q_EMIT instance->received(code); },
                              Qt::QueuedConnection);
    return TRUE;
}

#else

int fds[2] = {-1, -1};

void onSignal(int signal)
{
    // write can change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &byte, 1);
    errno = saved;
}

#endif

} // namespace

SignalPipe::SignalPipe(QObject *parent) : QObject(parent)
{
    instance = this;
#ifdef Q_OS_WIN
    m_ok = SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    // O_NONBLOCK keeps the handler from blocking on a full pipe and lets drain stop at an empty
    // one. O_CLOEXEC keeps the pipe ends out of started programs. If pipe2 fails, m_ok stays false
    // and no handler is installed.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalPipe::drain);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_ok = true;
    // sigaction comes first in the expression, so each of the three handlers is installed even
    // after one fails. m_ok ends true only if all three succeeded.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        m_ok = ::sigaction(signal, &action, nullptr) == 0 && m_ok;
#endif
}

SignalPipe::~SignalPipe()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // The notifier is destroyed before its descriptor is closed.
    m_notifier.reset();
    for (int &fd : fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
    instance = nullptr;
}

void SignalPipe::drain()
{
#ifndef Q_OS_WIN
    unsigned char byte = 0;
    while (::read(fds[0], &byte, 1) == 1)
        Q_EMIT received(byte);
#endif
}
