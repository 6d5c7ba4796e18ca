/*
 * Writes one speed test as a compact JSON line with a fixed key order, and reads such lines back.
 * Lines without a valid time or a numeric figure are rejected. decode and encode apply this to the
 * whole stored list.
 */
#include "speed_result.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

namespace
{

QString number(double value)
{
    // JSON has no NaN or infinity; the engine never produces them, but a record must stay readable.
    if (!std::isfinite(value))
        value = 0;
    // Uses the shortest form that reads back as the same double, with no exponent; for example,
    // 1250000 rather than 1.25e+06.
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

bool isDateTime(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs).isValid() ||
           QDateTime::fromString(text, Qt::ISODate).isValid();
}

} // namespace

QString SpeedResult::toJson() const
{
    // Written by hand: QJsonObject would sort the keys, and the record keeps t, d, u, p, j, v.
    const QString t = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("t"), time}}).toJson(QJsonDocument::Compact));
    return t.chopped(1) + QStringLiteral(",\"d\":") + number(download) + QStringLiteral(",\"u\":") +
           number(upload) + QStringLiteral(",\"p\":") + number(ping) + QStringLiteral(",\"j\":") +
           number(jitter) + QStringLiteral(",\"v\":") +
           (viaVpn ? QStringLiteral("true") : QStringLiteral("false")) + u'}';
}

std::optional<SpeedResult> SpeedResult::fromJson(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue t = object.value(QStringLiteral("t"));
    // Both ISO forms are accepted, with and without milliseconds.
    if (!t.isString() || !isDateTime(t.toString()))
        return std::nullopt;
    SpeedResult result;
    result.time = t.toString();
    const std::pair<const char *, double *> figures[] = {
        {"d", &result.download}, {"u", &result.upload}, {"p", &result.ping}, {"j", &result.jitter}};
    for (const auto &[key, field] : figures) {
        const QJsonValue value = object.value(QLatin1String(key));
        // JSON integers also count as doubles here, so "d":5 is read as 5.
        if (!value.isDouble())
            return std::nullopt;
        *field = value.toDouble();
    }
    result.viaVpn = object.value(QStringLiteral("v")) == QJsonValue(true);
    return result;
}

QList<SpeedResult> SpeedResult::decode(const QStringList &stored)
{
    QList<SpeedResult> results;
    for (const QString &text : stored) {
        // Unreadable entries are skipped, so one bad record does not lose the rest.
        if (auto result = fromJson(text))
            results.append(*result);
    }
    return results;
}

QStringList SpeedResult::encode(const QList<SpeedResult> &results)
{
    QStringList texts;
    for (const SpeedResult &result : results)
        texts.append(result.toJson());
    return texts;
}

QString SpeedResult::now()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
}
