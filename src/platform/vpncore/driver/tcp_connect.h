#pragma once

#include <QAbstractSocket>
#include <chrono>
#include <qcoro/qcorotask.h>

// Connects and completes on whichever comes first: connected, refused or failed, or the time
// limit. (QCoro's connectToHost sits out its whole time-out when the connection is refused.)
QCoro::Task<bool> connectWithin(QAbstractSocket &socket, QString host, quint16 port,
                                std::chrono::milliseconds limit);

// Reads until at least `bytes` are at hand or the time limit passes; returns what was read.
// (QCoro's waitForReadyRead here sat out its whole time-out although the answer had come.)
QCoro::Task<QByteArray> readWithin(QAbstractSocket &socket, qint64 bytes,
                                   std::chrono::milliseconds limit);
