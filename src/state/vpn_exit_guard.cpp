/*
 * Holds back the application's Quit while the tunnelUp hook reports that a stop must come first,
 * runs the stop hook, then marks itself released and calls the quit hook so the next Quit passes.
 * Quit requests that arrive during the stop are swallowed.
 */
#include "vpn_exit_guard.h"

#include <QCoreApplication>
#include <QEvent>

VpnExitGuard::VpnExitGuard(Hooks hooks, QObject *parent) : QObject(parent), m_hooks(std::move(hooks))
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool VpnExitGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        return holdQuit();
    return QObject::eventFilter(watched, event);
}

bool VpnExitGuard::holdQuit()
{
    if (m_released)
        return false;
    if (m_stopping)
        return true;
    if (!m_hooks.tunnelUp())
        return false;
    m_stopping = true;
    stopThenQuit();
    return true;
}

void VpnExitGuard::stopThenQuit()
{
    [](VpnExitGuard *self) -> QCoro::Task<> {
        co_await self->m_hooks.stop();
        self->m_released = true;
        self->m_stopping = false;
        self->m_hooks.quit();
    }(this);
}
