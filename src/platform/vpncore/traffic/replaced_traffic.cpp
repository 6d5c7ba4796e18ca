#include "replaced_traffic.h"

#include <QtGlobal>

namespace
{

// A connection the core left half-closed can wait out the kernel's FIN timeout (60 s by default);
// by then it moves nothing more.
constexpr int kMostSamples = 60;

} // namespace

void ReplacedTraffic::follow(SocketTraffic traffic, const TrafficTotals &counted)
{
    traffic.followKnownOnly();
    if (traffic.known().isEmpty())
        return;
    m_followed.push_back(Followed{std::move(traffic), counted, 0});
}

TrafficTotals ReplacedTraffic::sample()
{
    TrafficTotals moved;
    for (auto it = m_followed.begin(); it != m_followed.end();) {
        if (const std::optional<TrafficTotals> now = it->traffic.sample()) {
            moved.up += qMax<qint64>(0, now->up - it->counted.up);
            moved.down += qMax<qint64>(0, now->down - it->counted.down);
            it->counted = *now;
        }
        if (++it->samples >= kMostSamples || it->traffic.known().isEmpty())
            it = m_followed.erase(it);
        else
            ++it;
    }
    return moved;
}
