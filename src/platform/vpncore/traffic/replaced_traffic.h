#pragma once

#include "socket_traffic.h"

#include <vector>

// The connections of replaced cores, followed until they have finished. A core is replaced while
// its connections still move bytes, and a connection's last bytes (its peer's late
// acknowledgements, what it moved before the core ended) are known only from later samples or
// from the kernel's report of its closing: they still belong to the session.
class ReplacedTraffic
{
public:
    // Follows `traffic`, a replaced core's counters, whose totals so far are `counted`.
    void follow(SocketTraffic traffic, const TrafficTotals &counted);
    // What the followed connections moved since the last call (or since they were followed).
    TrafficTotals sample();
    void clear() { m_followed.clear(); }
    bool isEmpty() const { return m_followed.empty(); }

private:
    struct Followed {
        SocketTraffic traffic;
        TrafficTotals counted;
        int samples = 0;
    };
    std::vector<Followed> m_followed;
};
