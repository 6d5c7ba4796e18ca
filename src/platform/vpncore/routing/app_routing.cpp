/*
 * Checks the entries of an application-routing choice and turns a checked choice into the helper's
 * "route" request. appError and bypassError each give a reason for the person or an empty string,
 * and check() returns the first reason, looking at the apps before the bypass entries. isRange()
 * splits the bypass entries: IPv4 ranges go into routeLine() as bypass= tokens, and host names are
 * gathered by hosts() for the core. desktopId() strips ".desktop" both when checking and when
 * writing app= tokens, so both see the same id.
 */
#include "app_routing.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace AppRouting
{

namespace
{

// What the helper takes (tools/tunnel-helper/app_selection.cpp): it checks again.
const QRegularExpression kDesktopId(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,199}$"));
// A slash, then 1 to 511 printable ASCII characters other than space (0x21–0x7e), so a path can
// never break the space-separated request line.
const QRegularExpression kPlainPath(QStringLiteral("^/[\\x21-\\x7e]{1,511}$"));
// At least one label and a final alphabetic label of 2–63 characters, so a bare "localhost" is
// refused. Each label is 1–63 letters, digits or inner hyphens, and the lookahead caps the whole
// name at 253 characters.
const QRegularExpression kHostName(QStringLiteral(
    "^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z]{2,63}$"));
const QRegularExpression kRange(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}(/\\d{1,2})?$"));

// "firefox.desktop" becomes "firefox"; an id without the suffix is returned as it is.
QString desktopId(QString app)
{
    if (app.endsWith(QLatin1String(".desktop")))
        app.chop(8);
    return app;
}

} // namespace

QString appError(const QString &app)
{
    // A leading slash marks an executable's path; anything else is taken as a desktop id.
    if (app.startsWith(u'/')) {
        if (!kPlainPath.match(app).hasMatch())
            return QStringLiteral("“%1” must be an absolute path without spaces or non-ASCII "
                                  "characters")
                .arg(app);
        return {};
    }
    if (!kDesktopId.match(desktopId(app)).hasMatch())
        return QStringLiteral("“%1” is neither an application's desktop id nor an absolute path "
                              "of a program")
            .arg(app);
    return {};
}

bool isRange(const QString &entry)
{
    return kRange.match(entry).hasMatch();
}

QString bypassError(const QString &entry)
{
    if (isRange(entry)) {
        const auto [address, length] =
            QHostAddress::parseSubnet(entry.contains(u'/') ? entry : entry + QStringLiteral("/32"));
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            return QStringLiteral("“%1” is not an IPv4 address or range").arg(entry);
        // "/0" would cover every IPv4 destination.
        if (length == 0)
            return QStringLiteral("“%1” would take everything around the tunnel").arg(entry);
        return {};
    }
    // Among the accepted forms only IPv6 literals contain a colon, so they get their own reason
    // before the host-name test.
    if (entry.contains(u':'))
        return QStringLiteral("“%1”: IPv6 is not carried by the tunnel, so it needs no bypass")
            .arg(entry);
    if (!kHostName.match(entry).hasMatch())
        return QStringLiteral("“%1” is neither an IPv4 range (such as 192.168.1.0/24) nor a "
                              "host name (such as example.org)")
            .arg(entry);
    return {};
}

QString check(const AppRoutingChoice &choice)
{
    for (const QString &app : choice.apps) {
        if (const QString why = appError(app); !why.isEmpty())
            return why;
    }
    for (const QString &entry : choice.bypass) {
        if (const QString why = bypassError(entry); !why.isEmpty())
            return why;
    }
    return {};
}

QStringList hosts(const AppRoutingChoice &choice)
{
    QStringList out;
    for (const QString &entry : choice.bypass) {
        // Host names are lower-cased, so "Example.ORG" becomes "example.org".
        if (!isRange(entry))
            out.append(entry.toLower());
    }
    return out;
}

QString routeLine(const AppRoutingChoice &choice)
{
    QString line = QStringLiteral("route ");
    switch (choice.mode) {
    case AppRoutingMode::All:
        line += QStringLiteral("all");
        break;
    case AppRoutingMode::Only:
        line += QStringLiteral("only");
        break;
    case AppRoutingMode::Except:
        line += QStringLiteral("except");
        break;
    }
    if (choice.mode != AppRoutingMode::All) {
        for (const QString &app : choice.apps)
            line += app.startsWith(u'/') ? QStringLiteral(" exe=") + app
                                         : QStringLiteral(" app=") + desktopId(app);
    }
    for (const QString &entry : choice.bypass) {
        if (isRange(entry))
            line += QStringLiteral(" bypass=") + entry;
    }
    return line;
}

} // namespace AppRouting
