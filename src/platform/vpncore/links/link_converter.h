#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Loopback ports of the client configuration's inbounds.
struct LocalPorts {
    int socks = 0;
    int http = 0;
    int api = 0; // the core's stats API

    static LocalPorts pickFree(); // three distinct ports that were free a moment ago
};

// The outcome of turning one share link into a complete client configuration: either a
// configuration or a reason, never both.
struct LinkConversion {
    QString error;  // empty on success
    QString remark; // the link's display name
    QJsonObject config;
    QByteArray text; // the configuration, indented by two blanks

    bool ok() const { return error.isEmpty(); }
};

namespace LinkConverter
{

// Tags the driver relies on.
inline constexpr char kProxyTag[] = "proxy";
inline constexpr char kSocksInTag[] = "socks-in";
inline constexpr char kHttpInTag[] = "http-in";
inline constexpr char kApiTag[] = "api";

// A pure function of the link and the ports.
LinkConversion convert(const QString &link, const LocalPorts &ports);
// Same, with ports that are free now.
LinkConversion convert(const QString &link);

QJsonObject clientConfig(const QJsonObject &proxyOutbound, const LocalPorts &ports);
QByteArray toText(const QJsonObject &config);  // JSON indented by two blanks
LocalPorts portsOf(const QJsonObject &config); // read back from the inbounds; 0 when absent

} // namespace LinkConverter
