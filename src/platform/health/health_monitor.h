#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

// How well the tunnel carries, judged while connected.
enum class Health { Good, Unstable, NoSignal };
Q_DECLARE_METATYPE(Health)

// When the monitor doubts and when it gives up; the defaults are what the README explains.
struct HealthThresholds {
    // Bytes went in without a byte coming back for this long: ask a probe.
    int doubtAfterMs = 1500;
    // Nothing moved for this long: one probe, so an idle tunnel is still known to carry.
    int idleProbeMs = 60000;
    // Between probes while in doubt.
    int probeIntervalMs = 1000;
    // An answer slower than this makes the tunnel unstable.
    int slowProbeMs = 1500;
    // In doubt this long with a probe failed meanwhile: no signal.
    int noSignalAfterMs = 4500;
    // A slow answer is remembered this long.
    int slowMemoryMs = 10000;
};

// Judges whether the tunnel carries from what the applications' traffic already shows, asking
// for an active probe only when in doubt (traffic sent and nothing back) or after a long idle
// time. It never probes by itself: it asks through probeWanted() and is told the outcome, so the
// probe can go through the core and nowhere else. Fed once a second by the traffic sampler;
// silent when nothing changes.
class HealthMonitor : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<qint64()>; // milliseconds, monotonic

    explicit HealthMonitor(QObject *parent = nullptr);

    void setThresholds(const HealthThresholds &thresholds) { m_limits = thresholds; }
    const HealthThresholds &thresholds() const { return m_limits; }
    // Tests drive time themselves.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // A new core (or a new session): good until shown otherwise.
    void restart();
    // The applications' totals through the core: what they sent and what they got back.
    void traffic(qint64 sent, qint64 received);
    // The outcome of a probe asked for by probeWanted().
    void probeAnswered(qint64 ms);
    void probeFailed();

    Health health() const { return m_health; }
    bool probing() const { return m_probing; }

Q_SIGNALS:
    void healthChanged(Health health);
    void probeWanted();

private:
    qint64 now() const { return m_clock(); }
    void evidence(qint64 at);
    void evaluate();
    void setHealth(Health health);

    HealthThresholds m_limits;
    Clock m_clock;
    Health m_health = Health::Good;
    bool m_started = false;
    qint64 m_sent = 0;
    qint64 m_received = 0;
    qint64 m_lastEvidence = 0; // bytes back or a probe answered
    qint64 m_lastActivity = 0; // anything moved, either way
    qint64 m_doubtSince = -1;  // first byte sent without an answer since the last evidence
    qint64 m_lastProbe = -1;
    qint64 m_slowUntil = -1;
    int m_failures = 0; // probes failed since the last evidence
    bool m_probing = false;
};
