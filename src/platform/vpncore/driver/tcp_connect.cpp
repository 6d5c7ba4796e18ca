/*
 * Coroutine helpers that wait on a socket's own signals. They work out the time left again on
 * every wakeup, so a call never waits past its limit.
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
        // Each state change wakes the loop. With a 2000 ms limit, a lookup that ends at 1500 ms
        // leaves 500 ms for the connect, and a refusal ends the loop at once.
        const qint64 left = qint64(limit.count()) - clock.elapsed();
        if (left <= 0)
            break;
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, std::chrono::milliseconds(left));
    }
    co_return socket.state() == QAbstractSocket::ConnectedState;
}

QCoro::Task<QByteArray> readWithin(QAbstractSocket &socket, qint64 bytes,
                                   std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray data = socket.readAll();
    // The result may hold more than bytes, and fewer when the time runs out or the peer
    // disconnects.
    while (data.size() < bytes && socket.state() == QAbstractSocket::ConnectedState) {
        const qint64 left = qint64(limit.count()) - clock.elapsed();
        if (left <= 0)
            break;
        co_await qCoro(&socket, &QIODevice::readyRead, std::chrono::milliseconds(left));
        data += socket.readAll();
    }
    co_return data;
}
