#include "health_monitor.h"

#include <QElapsedTimer>

namespace
{
qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}
} // namespace

HealthMonitor::HealthMonitor(QObject *parent) : QObject(parent), m_clock(monotonicMs) {}

void HealthMonitor::restart()
{
    m_started = false;
    m_doubtSince = -1;
    m_lastProbe = -1;
    m_slowUntil = -1;
    m_failures = 0;
    m_probing = false;
    setHealth(Health::Good);
}

void HealthMonitor::traffic(qint64 sent, qint64 received)
{
    const qint64 at = now();
    if (!m_started) {
        // The first sample sets the baseline: what moved before it says nothing about now.
        m_started = true;
        m_sent = sent;
        m_received = received;
        m_lastEvidence = m_lastActivity = at;
        return;
    }
    const bool wentOut = sent > m_sent;
    const bool cameBack = received > m_received;
    m_sent = qMax(m_sent, sent);
    m_received = qMax(m_received, received);
    if (wentOut || cameBack)
        m_lastActivity = at;
    if (cameBack)
        evidence(at);
    else if (wentOut && m_doubtSince < 0)
        m_doubtSince = at;
    evaluate();
}

void HealthMonitor::probeAnswered(qint64 ms)
{
    if (!m_probing)
        return;
    m_probing = false;
    const qint64 at = now();
    if (ms > m_limits.slowProbeMs)
        m_slowUntil = at + m_limits.slowMemoryMs;
    else
        m_slowUntil = -1;
    evidence(at);
    evaluate();
}

void HealthMonitor::probeFailed()
{
    if (!m_probing)
        return;
    m_probing = false;
    ++m_failures;
    // An idle tunnel whose probe failed is in doubt from the probe on.
    if (m_doubtSince < 0)
        m_doubtSince = m_lastProbe;
    evaluate();
}

void HealthMonitor::evidence(qint64 at)
{
    m_lastEvidence = at;
    m_doubtSince = -1;
    m_failures = 0;
}

void HealthMonitor::evaluate()
{
    if (!m_started)
        return;
    const qint64 at = now();
    const bool doubting = m_doubtSince >= 0 && at - m_doubtSince >= m_limits.doubtAfterMs;
    const bool idle = at - qMax(m_lastActivity, m_lastEvidence) >= m_limits.idleProbeMs &&
                      (m_lastProbe < 0 || at - m_lastProbe >= m_limits.idleProbeMs);

    // A lost second is no alarm: only a failed probe makes the tunnel unstable, and one that
    // stays unanswered long enough makes it lose the signal. Only an answer brings it back.
    if (m_failures > 0 && m_doubtSince >= 0 && at - m_doubtSince >= m_limits.noSignalAfterMs)
        setHealth(Health::NoSignal);
    else if (m_failures > 0 || (m_slowUntil >= 0 && at < m_slowUntil))
        setHealth(Health::Unstable);
    else
        setHealth(Health::Good);

    const bool due = m_lastProbe < 0 || at - m_lastProbe >= m_limits.probeIntervalMs;
    if (!m_probing && (((doubting || m_failures > 0) && due) || idle)) {
        m_probing = true;
        m_lastProbe = at;
        Q_EMIT probeWanted();
    }
}

void HealthMonitor::setHealth(Health health)
{
    if (health == m_health)
        return;
    m_health = health;
    Q_EMIT healthChanged(health);
}
