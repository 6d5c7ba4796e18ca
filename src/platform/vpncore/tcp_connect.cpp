/*
 * Waits on the socket's state changes until it is connected, falls back to unconnected, or the
 * time limit runs out, then reports whether it connected.
 */
#include "tcp_connect.h"

#include <QElapsedTimer>
#include <qcoro/qcorosignal.h>

QCoro::Task<bool> connectWithin(QAbstractSocket &socket, QString host, quint16 port,
                                std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(host, port);
    while (socket.state() != QAbstractSocket::ConnectedState &&
           socket.state() != QAbstractSocket::UnconnectedState) {
        // Recomputed on each pass, because host lookup and connecting each raise a state change of
        // their own.
        const qint64 left = qint64(limit.count()) - clock.elapsed();
        if (left <= 0)
            break;
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, std::chrono::milliseconds(left));
    }
    co_return socket.state() == QAbstractSocket::ConnectedState;
}
