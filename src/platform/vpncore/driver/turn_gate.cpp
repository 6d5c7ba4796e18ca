#include "turn_gate.h"

#include <qcoro/qcorosignal.h>

QCoro::Task<> TurnGate::acquire()
{
    // Every waiter wakes on a release; the first to run takes the turn, the others wait again.
    while (m_busy)
        co_await qCoro(this, &TurnGate::freed);
    m_busy = true;
}

void TurnGate::release()
{
    m_busy = false;
    // Queued: the holder is usually still unwinding its coroutine when it lets go.
    QMetaObject::invokeMethod(this, &TurnGate::freed, Qt::QueuedConnection);
}
