/*
 * Chooses a VPN server automatically. It keeps only usable servers, prefers those not under high
 * load, measures TCP connect times to their hosts, and picks the lowest score, which is the ping
 * plus a penalty for medium load. Ping results and the time of the last round live in one
 * process-wide Cache. pingOf, pingedAt and pings read that cache, and pingAll reuses it while it
 * is fresh.
 */
#include "server_picker.h"

#include "platform/vpncore/driver/tcp_connect.h"
#include <QElapsedTimer>
#include <QTcpSocket>
#include <algorithm>

namespace
{

// A ping of -1 means no attempt to that host connected.
struct Cache {
    QHash<QString, int> pings;
    std::optional<QDateTime> pingedAt;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

// An unreachable or unmeasured host scores far above any ping that can actually be measured, so
// any reachable host wins over it.
constexpr int kUnreachableScore = 100000;
constexpr int kMediumPenalty = 40;
constexpr qint64 kAttemptMs = 2000;

QString hostOf(const QVariantMap &server)
{
    return server.value(QStringLiteral("host")).toString();
}

} // namespace

bool ServerPicker::usable(const QVariantMap &server)
{
    // Links must be a non-empty list of either type, and "available" must be a real bool true; the
    // string "true" does not count.
    const QVariant links = server.value(QStringLiteral("links"));
    const bool hasLinks =
        (links.typeId() == QMetaType::QVariantList || links.typeId() == QMetaType::QStringList) &&
        !links.toList().isEmpty();
    const QVariant available = server.value(QStringLiteral("available"));
    return hasLinks && available.typeId() == QMetaType::Bool && available.toBool();
}

QCoro::Task<int> ServerPicker::ping(QString host, quint16 port)
{
    int best = -1;
    // Three attempts, keeping the fastest: 120 ms, a failure and 95 ms give 95. If all three fail,
    // the result is -1, and a host can take up to about 6 seconds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QTcpSocket socket;
        QElapsedTimer stopwatch;
        stopwatch.start();
        const bool connected =
            co_await connectWithin(socket, host, port, std::chrono::milliseconds(kAttemptMs));
        const int elapsed = int(stopwatch.elapsed());
        socket.abort();
        if (connected && (best < 0 || elapsed < best))
            best = elapsed;
    }
    // -1 is cached too, so an unreachable host counts as measured in pingAll's freshness check.
    cache().pings.insert(host, best);
    co_return best;
}

QCoro::Task<void> ServerPicker::pingAll(QStringList hosts, std::chrono::milliseconds maxAge,
                                        quint16 port)
{
    Cache &c = cache();
    // Fresh means the last finished round is younger than maxAge. When the cache is stale, cached
    // hosts are measured again as well.
    const bool fresh =
        c.pingedAt && c.pingedAt->msecsTo(QDateTime::currentDateTime()) < qint64(maxAge.count());
    QStringList targets;
    for (const QString &host : hosts) {
        if (targets.contains(host) || (fresh && c.pings.contains(host)))
            continue;
        targets.append(host);
    }
    if (targets.isEmpty())
        co_return;
    // Tasks start at once, so every host is measured at the same time.
    std::vector<QCoro::Task<int>> running;
    running.reserve(targets.size());
    for (const QString &host : targets)
        running.push_back(ping(host, port));
    for (auto &task : running)
        co_await task;
    // Set only once every ping has finished. A call that finds nothing to measure leaves the time
    // unchanged.
    c.pingedAt = QDateTime::currentDateTime();
}

std::optional<int> ServerPicker::pingOf(const QString &host)
{
    // Only a null host returns nothing at once; an empty host is still looked up.
    if (host.isNull())
        return std::nullopt;
    const auto it = cache().pings.constFind(host);
    if (it == cache().pings.cend())
        return std::nullopt;
    return *it;
}

std::optional<QDateTime> ServerPicker::pingedAt()
{
    return cache().pingedAt;
}

QHash<QString, int> ServerPicker::pings()
{
    return cache().pings;
}

QVariantList ServerPicker::candidates(const QVariantList &usableServers)
{
    QVariantList notHigh;
    for (const QVariant &server : usableServers) {
        if (server.toMap().value(QStringLiteral("load")).toString() != u"high")
            notHigh.append(server);
    }
    // When every server is under high load, all of them stay candidates.
    return notHigh.isEmpty() ? usableServers : notHigh;
}

int ServerPicker::score(const QVariantMap &server, const QHash<QString, int> &pings)
{
    const auto it = pings.constFind(hostOf(server));
    // Example: ping 80 with "medium" load scores 120 and loses to ping 100 with low load. A
    // missing or non-string load adds no penalty.
    const int p = (it != pings.cend() && *it >= 0) ? *it : kUnreachableScore;
    const QVariant load = server.value(QStringLiteral("load"));
    const int m =
        (load.typeId() == QMetaType::QString && load.toString() == u"medium") ? kMediumPenalty : 0;
    return p + m;
}

std::optional<QVariantMap> ServerPicker::best(const QVariantList &candidates,
                                              const QHash<QString, int> &pings)
{
    if (candidates.isEmpty())
        return std::nullopt;
    QVariantList sorted = candidates;
    // The stable sort keeps input order on ties, so among servers with equal scores, such as two
    // unreachable ones, the first listed wins.
    std::stable_sort(sorted.begin(), sorted.end(), [&pings](const QVariant &a, const QVariant &b) {
        return score(a.toMap(), pings) < score(b.toMap(), pings);
    });
    return sorted.first().toMap();
}

QCoro::Task<std::optional<QVariantMap>> ServerPicker::chooseAuto(QVariantList servers, quint16 port)
{
    QVariantList usableList;
    for (const QVariant &server : servers) {
        if (usable(server.toMap()))
            usableList.append(server);
    }
    if (usableList.isEmpty())
        co_return std::nullopt;
    // A single usable server is returned without any ping.
    if (usableList.size() == 1)
        co_return usableList.first().toMap();
    const QVariantList chosen = candidates(usableList);
    QStringList hosts;
    for (const QVariant &server : chosen)
        hosts.append(hostOf(server.toMap()));
    co_await pingAll(hosts, kDefaultMaxAge, port);
    // Only the chosen candidates are scored, but their pings come from the shared cache, which may
    // hold results of earlier rounds.
    co_return best(chosen, cache().pings);
}
