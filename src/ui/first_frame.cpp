#include "first_frame.h"

FirstFrame::FirstFrame(QObject *parent) : QObject(parent) {}

void FirstFrame::setWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    QObject::disconnect(m_swapped);
    m_window = window;
    if (m_window && !m_shown) {
        // Queued to this (the GUI) thread, and gone after the first frame.
        m_swapped = connect(
            m_window, &QQuickWindow::frameSwapped, this,
            [this] {
                m_shown = true;
                Q_EMIT shownChanged();
            },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    Q_EMIT windowChanged();
}
