#include "motion.h"

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <windows.h>

namespace
{

// Windows tells every top-level window when a user setting changes; the animation setting
// ("Show animations in Windows") comes as SPI_SETCLIENTAREAANIMATION.
class SettingWatch : public QAbstractNativeEventFilter
{
public:
    explicit SettingWatch(Motion *motion) : m_motion(motion) {}
    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_SETTINGCHANGE && msg->wParam == SPI_SETCLIENTAREAANIMATION)
            m_motion->refreshFromSystem();
        return false;
    }

private:
    Motion *m_motion;
};

} // namespace
#endif

Motion::Motion(QObject *parent) : QObject(parent)
{
    refreshFromSystem();
#ifdef Q_OS_WIN
    // Lives as long as the process-wide instance, that is for the whole run.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installNativeEventFilter(new SettingWatch(this));
#endif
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
