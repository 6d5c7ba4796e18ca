#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// Tells when the machine wakes from sleep: logind's PrepareForSleep(false) on the system bus (the
// one DBUS_SYSTEM_BUS_ADDRESS names, the standard one where unset). Where no logind answers on
// that bus, the boot-time clock running ahead of the monotonic one (which stands still while the
// machine sleeps) tells it instead; a wall clock would also jump for a time zone or an NTP step.
class SleepWatcher : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>; // milliseconds

    explicit SleepWatcher(QObject *parent = nullptr);
    ~SleepWatcher() override;

    // Listens from now on: to logind when it is there, else to the clocks.
    void start();
    void stop();
    bool hearsLogind() const { return m_logind; }
    // The clocks compared in the fallback, and how often (tests).
    void setClocks(Clock boottime, Clock monotonic);
    void setCheckInterval(int ms) { m_check.setInterval(ms); }
    // A jump smaller than this is the machine being slow, not asleep.
    static constexpr qint64 kSleptMs = 3000;

Q_SIGNALS:
    void resumed();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    void checkClocks();

    bool m_logind = false;
    QTimer m_check;
    Clock m_boottime;
    Clock m_monotonic;
    qint64 m_asleep = 0; // boot time minus monotonic time at the last check
};
