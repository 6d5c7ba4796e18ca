#include "vpn_exit_guard.h"

#include "vpn_controller.h"

#include <QCoreApplication>
#include <QEvent>

VpnExitGuard::VpnExitGuard(VpnController *owner) : QObject(owner), m_owner(owner)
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
    if (!m_owner->holdsTraffic())
        return false;
    m_stopping = true;
    stopThenQuit();
    return true;
}

void VpnExitGuard::stopThenQuit()
{
    [](VpnExitGuard *self) -> QCoro::Task<> {
        co_await self->m_owner->onExitRequested();
        self->m_released = true;
        self->m_stopping = false;
        if (self->m_owner->m_quit)
            self->m_owner->m_quit();
        else
            QCoreApplication::quit();
    }(this);
}
