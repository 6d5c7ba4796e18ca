#pragma once

#include <QHostAddress>

// A loopback TCP port held for the life of the object, bound and never listened on: connecting to
// it is refused, and nobody else can take it meanwhile (a port picked, released and used later
// may have been taken by then). A server that shares its port (SO_REUSEPORT, as qarn-service's
// does) can still listen on it, for a test where the service comes back at the same address.
class ClosedPort
{
public:
    explicit ClosedPort(const QHostAddress &host = QHostAddress(QHostAddress::LocalHost));
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    quint16 port() const { return m_port; } // 0 when no port could be had
    operator quint16() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
