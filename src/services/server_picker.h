#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

// Measures how quickly servers answer (TCP connect time) and picks one automatically. Static
// operations over one process-wide cache of results, never cleared.
class ServerPicker
{
public:
    static constexpr std::chrono::seconds kDefaultMaxAge{180};
    static constexpr quint16 kDefaultPort = 443;

    // "links" a non-empty list and "available" exactly true.
    static bool usable(const QVariantMap &server);

    // Best of three connect attempts (2 s each) in whole milliseconds, -1 when none connected;
    // also stored in the cache.
    static QCoro::Task<int> ping(QString host, quint16 port = kDefaultPort);
    // Pings the given hosts concurrently; within maxAge of the last measuring run only hosts
    // never measured are pinged.
    static QCoro::Task<void> pingAll(QStringList hosts,
                                     std::chrono::milliseconds maxAge = kDefaultMaxAge,
                                     quint16 port = kDefaultPort);
    // The cached result; nullopt for a null host or one never pinged.
    static std::optional<int> pingOf(const QString &host);
    static std::optional<QDateTime> pingedAt();

    // The usable server with the best score (pinging the candidates first), nullopt when none.
    static QCoro::Task<std::optional<QVariantMap>> chooseAuto(QVariantList servers,
                                                              quint16 port = kDefaultPort);

    // The pure part of chooseAuto: candidates without "high" load (all of them when every one
    // is high), ranked by ping plus 40 for "medium" load, unmeasured or unreachable as 100000;
    // ties keep list order.
    static QVariantList candidates(const QVariantList &usableServers);
    static int score(const QVariantMap &server, const QHash<QString, int> &pings);
    static std::optional<QVariantMap> best(const QVariantList &candidates,
                                           const QHash<QString, int> &pings);
    static QHash<QString, int> pings();
};
