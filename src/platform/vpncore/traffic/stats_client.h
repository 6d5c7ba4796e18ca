#pragma once

#include "platform/vpncore/core_info.h"
#include "stats_reader.h"

#include <QNetworkAccessManager>
#include <optional>
#include <qcoro/qcorotask.h>

// Asks the core's stats API (gRPC over cleartext HTTP/2 on loopback) for the byte counters of
// the "proxy" outbound. Spoken directly rather than through the core's command-line client:
// starting that client every second cost about a third of a CPU core.
class StatsClient
{
public:
    StatsClient();
    QCoro::Task<std::optional<TrafficTotals>> query(CoreInfo::Kind kind, int apiPort);

private:
    QNetworkAccessManager m_network;
};
