/*
 * Reports a wake from sleep from one of two sources. One is logind's PrepareForSleep signal, taken
 * only from the bus name that currently owns logind's well-known name. The other is a timer that
 * compares two clocks while no owner is known. start() resets through stop(), turns on the clock
 * check, subscribes to both signals and asks the bus driver for the owner without blocking.
 * setOwner() is the one switch between the sources, and m_round makes a late answer to an earlier
 * start() count for nothing.
 */
#include "sleep_watcher.h"

#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <ctime>
#endif

namespace
{
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");
const QString kBusDriver = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kOwnerChanged = QStringLiteral("NameOwnerChanged");

#ifdef Q_OS_LINUX
qint64 clockMs(clockid_t id)
{
    timespec now{};
    ::clock_gettime(id, &now);
    // Whole milliseconds: 5 s and 250000000 ns give 5250.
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
    // Both clocks read zero here, so the fallback's difference never grows and resumed() never
    // comes from it.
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
    // An empty owner starts the clock check at once, covering the time until the bus answers.
    setOwner(QString());
#ifdef Q_OS_LINUX
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    // Matched without logind's name: with it, Qt would ask the bus for the name's owner and wait
    // for the answer. The sender is compared with the owner instead, so nobody else's signal
    // counts. The bus driver's own signals are matched without any such question.
    m_listening = bus.connect(QString(), kLogindPath, kLogindInterface, kPrepareForSleep, this,
                              SLOT(onPrepareForSleep(bool, QDBusMessage)));
    // Both subscriptions are always made; m_listening ends true only when both succeeded.
    m_listening = bus.connect(kBusDriver, kBusPath, kBusDriver, kOwnerChanged, {kLogind},
                              QString(), this, SLOT(onOwnerChanged(QString, QString, QString))) &&
                  m_listening;
    QDBusMessage ask =
        QDBusMessage::createMethodCall(kBusDriver, kBusPath, kBusDriver, QStringLiteral("GetNameOwner"));
    ask << kLogind;
    auto *answer = new QDBusPendingCallWatcher(bus.asyncCall(ask), this);
    const quint64 round = m_round;
    connect(answer, &QDBusPendingCallWatcher::finished, this,
            [this, round](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                if (round != m_round)
                    return;
                const QDBusPendingReply<QString> reply = *call;
                // No owner is an error answer: the clocks go on telling.
                if (!reply.isError())
                    setOwner(reply.value());
                // Emitted whether or not an owner came back, so a waiting test also learns of a
                // failed question.
                Q_EMIT ownerKnown();
            });
#endif
}

void SleepWatcher::stop()
{
    ++m_round;
    m_check.stop();
#ifdef Q_OS_LINUX
    if (m_listening) {
        QDBusConnection bus = QDBusConnection::systemBus();
        bus.disconnect(QString(), kLogindPath, kLogindInterface, kPrepareForSleep, this,
                       SLOT(onPrepareForSleep(bool, QDBusMessage)));
        bus.disconnect(kBusDriver, kBusPath, kBusDriver, kOwnerChanged, {kLogind}, QString(), this,
                       SLOT(onOwnerChanged(QString, QString, QString)));
    }
#endif
    m_listening = false;
    m_owner.clear();
}

void SleepWatcher::setOwner(const QString &owner)
{
    m_owner = owner;
    if (!m_owner.isEmpty()) {
        m_check.stop();
    } else if (!m_check.isActive()) {
        // The baseline is taken when the check starts, so earlier sleep is not counted; a check
        // already running keeps its baseline.
        m_asleep = m_boottime() - m_monotonic();
        m_check.start();
    }
}

void SleepWatcher::onPrepareForSleep(bool sleeping, const QDBusMessage &message)
{
#ifdef Q_OS_LINUX
    // Ignored while no owner is known, and from any sender other than the owner.
    if (m_owner.isEmpty() || message.service() != m_owner)
        return;
#else
    Q_UNUSED(message);
#endif
    // true announces going to sleep; only false, the wake, is told.
    if (!sleeping)
        Q_EMIT resumed();
}

void SleepWatcher::onOwnerChanged(const QString &name, const QString &, const QString &after)
{
    // An empty new owner means logind left the bus, and the clock check takes over again; after
    // stop() the signal changes nothing.
    if (name == kLogind && m_listening)
        setOwner(after);
}

void SleepWatcher::checkClocks()
{
    const qint64 asleep = m_boottime() - m_monotonic();
    // Growth of boot time over monotonic time is time asleep: a difference of 10000 at one check
    // and 18000 at the next gives 8000, at least kSleptMs, so resumed() follows.
    const qint64 slept = asleep - m_asleep;
    m_asleep = asleep;
    if (slept >= kSleptMs)
        Q_EMIT resumed();
}
