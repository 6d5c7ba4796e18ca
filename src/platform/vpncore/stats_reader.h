#pragma once

#include <QByteArray>
#include <optional>

// Byte counters of the "proxy" outbound as the core's stats API reports them.
struct TrafficTotals {
    qint64 up = 0;
    qint64 down = 0;
};

namespace StatsReader
{

// v2ctl's protobuf text ("stat: < name: ... value: N >") or Xray's JSON ({"stat": [...]}).
// A counter that is still zero has no value line; nullopt when the text is neither form.
std::optional<TrafficTotals> parse(const QByteArray &output);

} // namespace StatsReader
