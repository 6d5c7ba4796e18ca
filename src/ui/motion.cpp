#include "motion.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

Motion::Motion(QObject *parent) : QObject(parent)
{
    refreshFromSystem();
}

Motion *Motion::instance()
{
    static Motion *self = new Motion;
    return self;
}

Motion *Motion::create(QQmlEngine *, QJSEngine *)
{
    Motion *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

void Motion::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    Q_EMIT enabledChanged();
}

void Motion::refreshFromSystem()
{
#ifdef Q_OS_WIN
    BOOL animate = TRUE;
    if (SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animate, 0))
        setEnabled(animate != FALSE);
#endif
}
