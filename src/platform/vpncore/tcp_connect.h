#pragma once

#include <QAbstractSocket>
#include <chrono>
#include <qcoro/qcorotask.h>

// Connects and completes on whichever comes first: connected, refused or failed, or the time
// limit. (QCoro's connectToHost sits out its whole time-out when the connection is refused.)
QCoro::Task<bool> connectWithin(QAbstractSocket &socket, QString host, quint16 port,
                                std::chrono::milliseconds limit);
