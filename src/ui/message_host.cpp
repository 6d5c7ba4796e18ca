/*
 * Holds the single message on screen. show replaces the text and restarts a single-shot timer
 * whose timeout calls dismiss. Every state change is reported through the one changed signal.
 */
#include "message_host.h"

MessageHost::MessageHost(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kShowMs);
    connect(&m_timer, &QTimer::timeout, this, &MessageHost::dismiss);
}

MessageHost *MessageHost::instance()
{
    static MessageHost *self = new MessageHost;
    return self;
}

MessageHost *MessageHost::create(QQmlEngine *, QJSEngine *)
{
    MessageHost *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void MessageHost::show(const QString &text, bool error)
{
    m_text = text;
    m_error = error;
    m_shown = true;
    ++m_serial;
    m_timer.start(); // the new message gets its full time
    Q_EMIT changed();
}

void MessageHost::dismiss()
{
    m_timer.stop();
    // The timer is always stopped, but a dismiss while nothing is shown emits nothing.
    if (!m_shown)
        return;
    m_shown = false;
    Q_EMIT changed();
}

void MessageHost::setCoveredHeight(qreal height)
{
    if (height == m_covered)
        return;
    m_covered = height;
    Q_EMIT coveredChanged();
}
