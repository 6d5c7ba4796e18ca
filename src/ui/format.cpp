/*
 * Writes byte counts, rates, numbers and ISO dates as text that does not depend on the locale. It
 * also hands messages and error codes to the message host and translator singletons. Bytes and
 * rates pick a 1024-based unit by threshold and round through the shared fixed helper.
 */
#include "format.h"

#include "core/i18n.h"
#include "ui/message_host.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <cmath>

namespace
{

// Fixed decimals, ties away from zero, point separator, no grouping; NaN prints as "NaN".
QString fixed(double v, int decimals)
{
    if (std::isnan(v))
        return QStringLiteral("NaN");
    const double scale = std::pow(10.0, decimals);
    double r = std::round(v * scale) / scale; // std::round rounds halves away from zero
    // A small negative value that rounds to zero, such as -0.004 with two decimals, gives -0.0.
    // Without this line it would print as "-0.00".
    if (r == 0)
        r = 0; // no "-0"
    return QString::number(r, 'f', decimals);
}

constexpr double KB = 1024.0;
constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;

} // namespace

QString fmtBytes(double v)
{
    // Only gigabytes keep two decimals: 1.5 GiB gives "1.50 GB", while 700.4 MiB gives "700 MB".
    if (v >= GB)
        return fixed(v / GB, 2) + QStringLiteral(" GB");
    if (v >= MB)
        return fixed(v / MB, 0) + QStringLiteral(" MB");
    if (v >= KB)
        return fixed(v / KB, 0) + QStringLiteral(" KB");
    return fixed(v, 0) + QStringLiteral(" B");
}

QString fmtSpeed(double v)
{
    if (v >= MB)
        return fixed(v / MB, 2) + QStringLiteral(" MB/s");
    // NaN fails every comparison, so it lands here as "NaN B/s". Negative rates also print in B/s.
    if (std::isnan(v) || v < KB)
        return fixed(v, 0) + QStringLiteral(" B/s");
    // One decimal below 100 KB/s: 2048 gives "2.0 KB/s", while 204800 gives "200 KB/s".
    if (v < 100 * KB)
        return fixed(v / KB, 1) + QStringLiteral(" KB/s");
    return fixed(v / KB, 0) + QStringLiteral(" KB/s");
}

QString fmtNum(double n)
{
    if (std::isnan(n))
        return QStringLiteral("NaN");
    if (std::isinf(n))
        return n > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Whole numbers under 1e15 in magnitude print as integers, so 5.0 gives "5". Other values take
    // the shortest form that reads back exactly, such as "0.25".
    if (n == std::round(n) && std::abs(n) < 1e15)
        return QString::number(qint64(n));
    return QString::number(n, 'g', QLocale::FloatingPointShortest);
}

QString fmtDate(const QVariant &s)
{
    if (!s.isValid() || s.isNull())
        return QStringLiteral("-");
    // The pattern takes a date, then an optional time with optional seconds and fraction, then an
    // optional zone (Z or ±hh[:mm]). Text that does not match gives "-".
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?(Z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto m = iso.match(s.toString().trimmed());
    if (!m.hasMatch())
        return QStringLiteral("-");
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    int ms = 0;
    // The fraction is padded and cut to milliseconds: ".5" gives 500, and ".123456" gives 123.
    if (!m.captured(7).isEmpty())
        ms = (m.captured(7) + QStringLiteral("00")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!date.isValid() || !time.isValid())
        return QStringLiteral("-");
    QDateTime dt;
    const QString zone = m.captured(8);
    if (zone.isEmpty()) {
        dt = QDateTime(date, time, Qt::LocalTime);
    } else if (zone == QLatin1String("Z")) {
        dt = QDateTime(date, time, Qt::UTC);
    } else {
        // "+0530" and "+05:30" both become hours 5 and minutes 30, an offset of 19800 s. "-08"
        // gives -28800.
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        const int offset =
            (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
        dt = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    }
    const QDateTime local = dt.toLocalTime();
    return QString::asprintf("%d-%02d-%02d %02d:%02d", local.date().year(), local.date().month(),
                             local.date().day(), local.time().hour(), local.time().minute());
}

void showMessage(const QString &message, bool error)
{
    MessageHost::instance()->show(message, error);
}

QString errorText(const QString &code)
{
    return Tr::instance()->error(code);
}
