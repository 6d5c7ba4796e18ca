/*
 * Pure helpers for the home tab that take raw QVariant fields from `me` or a server record and
 * turn them into display strings, figures or a chosen server. Missing, null or wrongly typed
 * fields get fallbacks (a globe flag, an empty list, zero, the first usable server), so callers
 * can pass the fields unchecked.
 */
#include "screens/home/home_rules.h"

#include <cmath>

namespace HomeRules
{

QString flag(const QVariant &code)
{
    // A null code becomes an empty string and so the globe; upper-casing makes "de" and "DE" give
    // the same flag.
    const QString upper = code.isNull() ? QString() : code.toString().toUpper();
    if (upper.size() != 2)
        return QStringLiteral("🌐");
    // Regional indicator symbols: 'A' + 127397 is U+1F1E6.
    char32_t points[2] = {char32_t(upper.at(0).unicode()) + 127397,
                          char32_t(upper.at(1).unicode()) + 127397};
    return QString::fromUcs4(points, 2);
}

QString duration(qint64 seconds)
{
    // 3725 seconds gives 1, 2 and 5, so "01:02:05"; the width is only a minimum, so 360000 seconds
    // gives "100:00:00".
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 secs = seconds % 60;
    auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(hours) + u':' + two(minutes) + u':' + two(secs);
}

QString ltr(const QString &text, const QString &language)
{
    // Only the language code "ar" is treated as right to left here.
    if (language != QLatin1String("ar"))
        return text;
    // Left-to-right isolate … pop directional isolate.
    return QChar(0x2066) + text + QChar(0x2069);
}

QString upcomingName(const QVariantMap &server, const QString &language)
{
    const QVariantMap names = server.value(QStringLiteral("names")).toMap();
    // An empty translation for the language still wins over English, because the check is on
    // presence, not content.
    if (names.contains(language))
        return names.value(language).toString();
    if (names.contains(QStringLiteral("en")))
        return names.value(QStringLiteral("en")).toString();
    return server.value(QStringLiteral("country_code")).toString();
}

QVariantList records(const QVariantMap &me, const QString &field)
{
    QVariantList out;
    const QVariant value = me.value(field);
    // Any value that is not a list, null included, yields an empty list.
    if (value.typeId() != QMetaType::QVariantList)
        return out;
    for (const QVariant &item : value.toList()) {
        if (item.typeId() == QMetaType::QVariantMap)
            out.append(item);
    }
    return out;
}

static constexpr double kGiB = 1073741824.0;

Quota quota(const QVariantMap &me, const QVariantList &servers)
{
    Quota q;
    const QVariant quotaValue = me.value(QStringLiteral("daily_quota_gb"));
    // A missing or null quota counts as 0, which makes the ratio, fraction and percent 0.
    q.quotaGb = quotaValue.isValid() && !quotaValue.isNull() ? quotaValue.toDouble() : 0;
    // allDisabled starts true only for a non-empty list, and any server not explicitly disabled
    // clears it, so an empty list is never finished by this rule.
    bool allDisabled = !servers.isEmpty();
    for (const QVariant &item : servers) {
        const QVariantMap server = item.toMap();
        // A byte count below zero (or not a number) is the service's mistake: count it as none.
        const double bytes = server.value(QStringLiteral("used_today_bytes")).toDouble();
        if (bytes > 0)
            q.used += bytes;
        const QVariant enabled = server.value(QStringLiteral("enabled"));
        if (!(enabled.typeId() == QMetaType::Bool && !enabled.toBool()))
            allDisabled = false;
    }
    // With a 10 GB quota and 5 GiB used, the fraction is 0.5, the percent 50 and 5 GiB is left;
    // with 12 GiB used the fraction caps at 1, finished is set and nothing is left.
    const double ratio = q.quotaGb > 0 ? q.used / (q.quotaGb * kGiB) : 0;
    q.fraction = ratio > 0 ? std::min(1.0, ratio) : 0;
    q.finished = q.fraction >= 1 || allDisabled;
    q.percent = int(std::lround(q.fraction * 100));
    q.left = std::max(0.0, q.quotaGb * kGiB - q.used);
    return q;
}

Load load(const QVariantMap &server)
{
    // Only exact lowercase matches count; any other value, or none, gives Load::None.
    const QString value = server.value(QStringLiteral("load")).toString();
    if (value == QLatin1String("low"))
        return Load::Low;
    if (value == QLatin1String("medium"))
        return Load::Medium;
    if (value == QLatin1String("high"))
        return Load::High;
    return Load::None;
}

QString loadKey(const QVariantMap &server)
{
    const QVariant value = server.value(QStringLiteral("load"));
    // Unlike load(), any present value is passed through, so "load_" is prefixed to whatever text
    // the server sends.
    if (!value.isValid() || value.isNull())
        return {};
    return QStringLiteral("load_") + value.toString();
}

qint64 serverId(const QVariantMap &server)
{
    return server.value(QStringLiteral("server_id")).toLongLong();
}

QVariantMap serverFor(const QVariantList &usable, std::optional<qint64> id)
{
    if (usable.isEmpty())
        return {};
    // Without an id the loop matches nothing, and the first usable server is returned.
    for (const QVariant &item : usable) {
        const QVariantMap server = item.toMap();
        if (id && serverId(server) == *id)
            return server;
    }
    return usable.first().toMap();
}

} // namespace HomeRules
