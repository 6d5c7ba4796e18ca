#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

#ifdef Q_OS_LINUX
#include <QDBusMessage>
#else
class QDBusMessage;
#endif

// Tells when the machine wakes from sleep: logind's PrepareForSleep(false) on the system bus (the
// one DBUS_SYSTEM_BUS_ADDRESS names, the standard one where unset). Where no logind answers on
// that bus, the boot-time clock running ahead of the monotonic one (which stands still while the
// machine sleeps) tells it instead; a wall clock would also jump for a time zone or an NTP step.
// Nothing here waits for the bus: start() asks who owns logind's name and listens to the clocks
// until the answer comes.
class SleepWatcher : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>; // milliseconds

    explicit SleepWatcher(QObject *parent = nullptr);
    ~SleepWatcher() override;

    // Listens from now on: to logind once the bus has named its owner, to the clocks meanwhile
    // and wherever there is none.
    void start();
    void stop();
    bool hearsLogind() const { return !m_owner.isEmpty(); }
    // The clocks compared in the fallback, and how often (tests).
    void setClocks(Clock boottime, Clock monotonic);
    void setCheckInterval(int ms) { m_check.setInterval(ms); }
    // A jump smaller than this is the machine being slow, not asleep.
    static constexpr qint64 kSleptMs = 3000;

Q_SIGNALS:
    void resumed();
    // The bus has answered who owns logind's name (tests).
    void ownerKnown();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping, const QDBusMessage &message);
    void onOwnerChanged(const QString &name, const QString &before, const QString &after);

private:
    void setOwner(const QString &owner);
    void checkClocks();

    bool m_listening = false;
    quint64 m_round = 0; // answers to an earlier start() are ignored
    QString m_owner;     // logind's unique name on the bus, empty while none is known
    QTimer m_check;
    Clock m_boottime;
    Clock m_monotonic;
    qint64 m_asleep = 0; // boot time minus monotonic time at the last check
};
