#pragma once

#include <QString>
#include <QStringList>

// Which applications and destinations go around the tunnel in whole-device mode. All: every
// application through the tunnel; Except: the listed ones directly, the rest through it; Only:
// the listed ones through it, the rest directly. Bypassed destinations always go directly.
enum class AppRoutingMode { All, Only, Except };

struct AppRoutingChoice {
    AppRoutingMode mode = AppRoutingMode::All;
    QStringList apps;   // desktop entry ids, or absolute paths of executables
    QStringList bypass; // IPv4 ranges (a.b.c.d or a.b.c.d/n) and host names

    // Whether anything differs from carrying everything through the tunnel.
    bool isDefault() const
    {
        return bypass.isEmpty() &&
               (mode == AppRoutingMode::All || (mode == AppRoutingMode::Except && apps.isEmpty()));
    }
    bool operator==(const AppRoutingChoice &) const = default;
};

namespace AppRouting
{

// Why an entry cannot be used, in words for the person who typed it; empty when it can.
QString appError(const QString &app);
QString bypassError(const QString &entry);
// The first entry of the choice that cannot be used, said so; empty when all can.
QString check(const AppRoutingChoice &choice);

bool isRange(const QString &entry); // an IPv4 range, else a host name
QStringList hosts(const AppRoutingChoice &choice);

// The root helper's "route" request for a checked choice (host names are not in it: the core
// routes those itself).
QString routeLine(const AppRoutingChoice &choice);

} // namespace AppRouting
