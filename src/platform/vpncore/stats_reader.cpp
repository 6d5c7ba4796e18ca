/*
 * Pulls the uplink and downlink counters of the proxy outbound out of the core's stats output. It
 * accepts either JSON or protobuf text and ignores every other counter.
 */
#include "stats_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace
{

void add(TrafficTotals &totals, const QString &name, qint64 value)
{
    if (!name.startsWith(QStringLiteral("outbound>>>proxy>>>traffic>>>")))
        return;
    // Assigned, not added: a later entry with the same suffix replaces an earlier one.
    if (name.endsWith(QStringLiteral(">>>uplink")))
        totals.up = value;
    else if (name.endsWith(QStringLiteral(">>>downlink")))
        totals.down = value;
}

} // namespace

namespace StatsReader
{

std::optional<TrafficTotals> parse(const QByteArray &output)
{
    TrafficTotals totals;
    const QByteArray trimmed = output.trimmed();
    if (trimmed.startsWith('{')) {
        const QJsonDocument doc = QJsonDocument::fromJson(trimmed);
        if (!doc.isObject())
            return std::nullopt;
        for (const QJsonValue &stat : doc.object().value(QStringLiteral("stat")).toArray()) {
            const QJsonValue value = stat[QStringLiteral("value")];
            // Protobuf's JSON form writes 64-bit integers as strings, so both forms are read.
            const qint64 number =
                value.isString() ? value.toString().toLongLong() : value.toInteger();
            add(totals, stat[QStringLiteral("name")].toString(), number);
        }
        return totals;
    }
    // Empty output passes and yields zero totals; other text must start with "stat".
    if (!trimmed.isEmpty() && !trimmed.startsWith("stat"))
        return std::nullopt;
    static const QRegularExpression entry(
        QStringLiteral("name:\\s*\"([^\"]+)\"(?:\\s*value:\\s*(\\d+))?"));
    auto it = entry.globalMatch(QString::fromUtf8(trimmed));
    while (it.hasNext()) {
        const auto match = it.next();
        // A match without a value line captures nothing, which converts to 0.
        add(totals, match.captured(1), match.captured(2).toLongLong());
    }
    return totals;
}

} // namespace StatsReader
