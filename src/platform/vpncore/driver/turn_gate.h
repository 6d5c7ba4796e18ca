#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

// Lets coroutines on one thread take turns at an operation that suspends halfway (starting or
// stopping a process): a caller waits until the one before it has finished.
class TurnGate : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Completes once the turn is the caller's; at once when nobody holds it.
    QCoro::Task<> acquire();
    void release();
    bool busy() const { return m_busy; }

    // Gives the turn back when the holder's scope ends, however it ends.
    class Held
    {
    public:
        explicit Held(TurnGate &gate) : m_gate(gate) {}
        ~Held() { m_gate.release(); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

    private:
        TurnGate &m_gate;
    };

Q_SIGNALS:
    void freed();

private:
    bool m_busy = false;
};
