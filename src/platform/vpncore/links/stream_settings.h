#pragma once

#include "link_text.h"

#include <QJsonObject>
#include <QString>

// Transport and security of one outbound, gathered from a link's query (or the JSON form of a
// vmess link) and written as Xray's "streamSettings".
struct StreamParams {
    QString network;  // type / net
    QString security; // none, tls, reality
    QString sni;
    QString alpn; // comma-separated
    QString fingerprint;
    QString host;
    QString path;
    QString serviceName;
    QString authority;
    QString mode;
    QString headerType;
    QString seed;         // mKCP
    QString quicSecurity; // QUIC header encryption
    QString quicKey;
    QString publicKey; // REALITY pbk
    QString shortId;
    QString spiderX;
    QString pinSha256;
    QString extra; // xhttp "extra" JSON
    bool insecure = false;

    static StreamParams fromQuery(const LinkText::Query &query, const QString &defaultSecurity);
};

QJsonObject buildStreamSettings(const StreamParams &params);
