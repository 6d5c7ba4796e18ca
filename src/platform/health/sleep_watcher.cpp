#include "sleep_watcher.h"

#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <ctime>
#endif

namespace
{
const QString kLogind = QStringLiteral("org.freedesktop.login1");

#ifdef Q_OS_LINUX
qint64 clockMs(clockid_t id)
{
    timespec now{};
    ::clock_gettime(id, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
#endif
} // namespace

SleepWatcher::SleepWatcher(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_LINUX
    m_boottime = [] { return clockMs(CLOCK_BOOTTIME); };
    m_monotonic = [] { return clockMs(CLOCK_MONOTONIC); };
#else
    m_boottime = m_monotonic = [] { return qint64(0); };
#endif
    m_check.setInterval(2000);
    connect(&m_check, &QTimer::timeout, this, &SleepWatcher::checkClocks);
}

SleepWatcher::~SleepWatcher()
{
    stop();
}

void SleepWatcher::setClocks(Clock boottime, Clock monotonic)
{
    m_boottime = std::move(boottime);
    m_monotonic = std::move(monotonic);
}

void SleepWatcher::start()
{
    stop();
#ifdef Q_OS_LINUX
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(kLogind).value()) {
        m_logind =
            bus.connect(kLogind, QStringLiteral("/org/freedesktop/login1"),
                        QStringLiteral("org.freedesktop.login1.Manager"),
                        QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    }
#endif
    if (!m_logind) {
        m_asleep = m_boottime() - m_monotonic();
        m_check.start();
    }
}

void SleepWatcher::stop()
{
    m_check.stop();
#ifdef Q_OS_LINUX
    if (m_logind) {
        QDBusConnection::systemBus().disconnect(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"), this,
                                                SLOT(onPrepareForSleep(bool)));
    }
#endif
    m_logind = false;
}

void SleepWatcher::onPrepareForSleep(bool sleeping)
{
    if (!sleeping)
        Q_EMIT resumed();
}

void SleepWatcher::checkClocks()
{
    const qint64 asleep = m_boottime() - m_monotonic();
    const qint64 slept = asleep - m_asleep;
    m_asleep = asleep;
    if (slept >= kSleptMs)
        Q_EMIT resumed();
}
