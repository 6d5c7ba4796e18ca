#include "page_lifetime.h"

#include "state/app_state.h"

PageLifetime::PageLifetime(QObject *controller) : m_controller(controller)
{
    QObject::connect(AppState::instance(), &AppState::closePagesRequested, controller,
                     [closed = m_closed] { *closed = true; });
}
