#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

// The home tab's rules that need no window and no network: flags, connected time, the quota
// figures, the server line and which server the connect button uses.
namespace HomeRules
{

// Flag emoji of a two-letter country code; "🌐" for anything that is not two characters long.
QString flag(const QVariant &code);

// hh:mm:ss with at least two digits each; hours are not capped.
QString duration(qint64 seconds);

// Display name of an upcoming server: current language, else English, else its country code.
QString upcomingName(const QVariantMap &server, const QString &language);

// `text` (a number with its unit, a date) kept left to right inside a sentence of `language`:
// isolated in a right-to-left language, unchanged otherwise.
QString ltr(const QString &text, const QString &language);

// A list field of `me` as a list of records; elements that are not records are left out.
QVariantList records(const QVariantMap &me, const QString &field);

struct Quota {
    double quotaGb = 0;
    double used = 0;     // bytes
    double fraction = 0; // 0 … 1
    double left = 0;     // bytes
    bool finished = false;
    int percent = 0;
};
Quota quota(const QVariantMap &me, const QVariantList &servers);

enum class Load { None, Low, Medium, High };
Load load(const QVariantMap &server);
QString loadKey(const QVariantMap &server); // "load_low" … or empty without a load

// The server the connect button uses: among the usable servers (in list order) the one with
// `id`, else the first usable one; an empty map when none is usable.
QVariantMap serverFor(const QVariantList &usable, std::optional<qint64> id);

qint64 serverId(const QVariantMap &server); // 0 when missing

} // namespace HomeRules
