#pragma once

#include <QJsonObject>
#include <QString>

// Where the core's proxy outbound connects: the VPN server's host (a name or an address) and port,
// read from the core's configuration. Empty host and port 0 when it names none.
struct ServerEndpoint {
    QString host;
    quint16 port = 0;

    static ServerEndpoint of(const QJsonObject &config);
};
