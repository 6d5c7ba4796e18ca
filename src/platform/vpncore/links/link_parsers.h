#pragma once

#include <QJsonObject>
#include <QString>

// One parser per share-link scheme. Each returns the "proxy" outbound in Xray's form or throws
// LinkText::Error with the reason.
struct ParsedLink {
    QJsonObject outbound;
    QString remark; // the link's display name, percent-decoded
};

namespace LinkParsers
{

ParsedLink vless(const QString &link);
ParsedLink vmess(const QString &link); // URL form and the base64 JSON form
ParsedLink trojan(const QString &link);
ParsedLink shadowsocks(const QString &link); // SIP002 (both userinfo forms) and legacy base64
ParsedLink socks(const QString &link);
ParsedLink hysteria2(const QString &link);

// Picks the parser by scheme.
ParsedLink parse(const QString &link);

} // namespace LinkParsers
