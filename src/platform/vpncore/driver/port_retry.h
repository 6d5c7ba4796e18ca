#pragma once

#include "platform/vpncore/links/link_converter.h"

#include <QJsonObject>
#include <QString>

// The core's loopback ports are picked while free and bound by the core a moment later: another
// program can take one in between. The core then ends at once, saying so; the driver picks
// other ports and starts it again.
namespace PortRetry
{

inline constexpr int kAttempts = 3;

// A line of the core's output that says one of its inbounds could not bind (v2ray and Xray both
// pass on the system's "address already in use").
bool saysPortTaken(const QString &line);

// The configuration's SOCKS, HTTP and API inbounds moved to these ports.
QJsonObject withLocalPorts(QJsonObject config, const LocalPorts &ports);

} // namespace PortRetry
