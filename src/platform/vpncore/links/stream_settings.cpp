/*
 * Turns StreamParams, filled from a link's query or from VMess JSON, into a streamSettings object.
 * The object holds one transport section chosen by the network and one security section. fromQuery
 * maps query names onto the fields. buildStreamSettings normalises the network name, adds that
 * transport's settings, then adds "none", TLS or REALITY security. It throws Error on any
 * transport, header type or security it does not support.
 */
#include "stream_settings.h"

#include <QJsonArray>
#include <QJsonDocument>

using LinkText::Error;

namespace
{

// "a, ,b" gives ["a","b"] and empty text gives an empty array, which callers take as a reason to
// leave the key out.
QJsonArray commaList(const QString &text)
{
    QJsonArray list;
    for (const QString &item : text.split(u',', Qt::SkipEmptyParts)) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty())
            list.append(trimmed);
    }
    return list;
}

// Case-insensitive. Empty, "raw" and "tcp" become "tcp"; "websocket", "h2" and "splithttp" map to
// "ws", "http" and "xhttp". Anything unknown throws, echoing the raw value cut to 24 characters.
QString normalNetwork(const QString &raw)
{
    const QString net = raw.trimmed().toLower();
    if (net.isEmpty() || net == u"tcp" || net == u"raw")
        return QStringLiteral("tcp");
    if (net == u"websocket")
        return QStringLiteral("ws");
    if (net == u"h2")
        return QStringLiteral("http");
    if (net == u"splithttp")
        return QStringLiteral("xhttp");
    static const QStringList known = {QStringLiteral("kcp"),  QStringLiteral("ws"),
                                      QStringLiteral("http"), QStringLiteral("quic"),
                                      QStringLiteral("grpc"), QStringLiteral("httpupgrade"),
                                      QStringLiteral("xhttp")};
    if (known.contains(net))
        return net;
    throw Error(QStringLiteral("unsupported transport \"%1\"").arg(raw.left(24)));
}

// Only an empty path is replaced; a path without a leading '/' is kept as given.
QString pathOr(const QString &path, const char *fallback)
{
    return path.isEmpty() ? QString::fromLatin1(fallback) : path;
}

// Keys are added only when set, so empty parameters produce an empty object. ALPN "h2,http/1.1"
// becomes ["h2","http/1.1"], and allowInsecure is written only as true.
QJsonObject tlsSettings(const StreamParams &p)
{
    QJsonObject tls;
    if (!p.sni.isEmpty())
        tls[QStringLiteral("serverName")] = p.sni;
    const QJsonArray alpn = commaList(p.alpn);
    if (!alpn.isEmpty())
        tls[QStringLiteral("alpn")] = alpn;
    if (!p.fingerprint.isEmpty())
        tls[QStringLiteral("fingerprint")] = p.fingerprint;
    if (p.insecure)
        tls[QStringLiteral("allowInsecure")] = true;
    if (!p.pinSha256.isEmpty())
        tls[QStringLiteral("pinnedPeerCertSha256")] = p.pinSha256;
    return tls;
}

// REALITY cannot work without the server's public key, so a missing pbk throws before anything is
// built.
QJsonObject realitySettings(const StreamParams &p)
{
    if (p.publicKey.isEmpty())
        throw Error(QStringLiteral("REALITY link without a public key (pbk)"));
    QJsonObject reality;
    if (!p.sni.isEmpty())
        reality[QStringLiteral("serverName")] = p.sni;
    // The core refuses REALITY without a client fingerprint.
    reality[QStringLiteral("fingerprint")] =
        p.fingerprint.isEmpty() ? QStringLiteral("chrome") : p.fingerprint;
    reality[QStringLiteral("publicKey")] = p.publicKey;
    if (!p.shortId.isEmpty())
        reality[QStringLiteral("shortId")] = p.shortId;
    if (!p.spiderX.isEmpty())
        reality[QStringLiteral("spiderX")] = p.spiderX;
    return reality;
}

} // namespace

StreamParams StreamParams::fromQuery(const LinkText::Query &q, const QString &defaultSecurity)
{
    StreamParams p;
    p.network = q.value(QStringLiteral("type"));
    // Security falls back to defaultSecurity both when "security" is absent and when it is present
    // but empty.
    p.security = q.value(QStringLiteral("security"), defaultSecurity);
    if (p.security.isEmpty())
        p.security = defaultSecurity;
    // "peer" serves as the SNI only when "sni" is absent.
    p.sni = q.value(QStringLiteral("sni"), q.value(QStringLiteral("peer")));
    p.alpn = q.value(QStringLiteral("alpn"));
    p.fingerprint = q.value(QStringLiteral("fp"));
    p.host = q.value(QStringLiteral("host"));
    p.path = q.value(QStringLiteral("path"));
    p.serviceName = q.value(QStringLiteral("serviceName"));
    p.authority = q.value(QStringLiteral("authority"));
    p.mode = q.value(QStringLiteral("mode"));
    p.headerType = q.value(QStringLiteral("headerType"));
    p.seed = q.value(QStringLiteral("seed"));
    p.quicSecurity = q.value(QStringLiteral("quicSecurity"));
    p.quicKey = q.value(QStringLiteral("key"));
    p.publicKey = q.value(QStringLiteral("pbk"));
    p.shortId = q.value(QStringLiteral("sid"));
    p.spiderX = q.value(QStringLiteral("spx"));
    p.pinSha256 = q.value(QStringLiteral("pinSHA256"));
    p.extra = q.value(QStringLiteral("extra"));
    // Any of the three parameter names turns certificate checks off.
    p.insecure = q.flag(QStringLiteral("allowInsecure")) || q.flag(QStringLiteral("insecure")) ||
                 q.flag(QStringLiteral("allow_insecure"));
    return p;
}

QJsonObject buildStreamSettings(const StreamParams &p)
{
    QJsonObject stream;
    const QString network = normalNetwork(p.network);
    stream[QStringLiteral("network")] = network;

    // The header type is trimmed and lower-cased once and shared by the TCP, KCP and QUIC
    // branches.
    const QString headerType = p.headerType.trimmed().toLower();
    if (network == u"tcp") {
        // An HTTP header disguise takes comma lists: the path defaults to ["/"], and Host headers
        // are added only when given.
        if (headerType == u"http") {
            QJsonObject request;
            const QJsonArray paths = commaList(p.path);
            request[QStringLiteral("path")] =
                paths.isEmpty() ? QJsonArray{QStringLiteral("/")} : paths;
            const QJsonArray hosts = commaList(p.host);
            if (!hosts.isEmpty())
                request[QStringLiteral("headers")] = QJsonObject{{QStringLiteral("Host"), hosts}};
            stream[QStringLiteral("tcpSettings")] =
                QJsonObject{{QStringLiteral("header"),
                             QJsonObject{{QStringLiteral("type"), QStringLiteral("http")},
                                         {QStringLiteral("request"), request}}}};
        } else if (!headerType.isEmpty() && headerType != u"none") {
            throw Error(QStringLiteral("unsupported TCP header type \"%1\"").arg(headerType));
        }
    } else if (network == u"kcp") {
        // KCP and QUIC default to header type "none".
        QJsonObject kcp{
            {QStringLiteral("header"),
             QJsonObject{{QStringLiteral("type"),
                          headerType.isEmpty() ? QStringLiteral("none") : headerType}}}};
        if (!p.seed.isEmpty())
            kcp[QStringLiteral("seed")] = p.seed;
        stream[QStringLiteral("kcpSettings")] = kcp;
    } else if (network == u"ws") {
        QJsonObject ws{{QStringLiteral("path"), pathOr(p.path, "/")}};
        if (!p.host.isEmpty()) {
            // Xray reads "host"; v2ray only the Host header.
            ws[QStringLiteral("host")] = p.host;
            ws[QStringLiteral("headers")] = QJsonObject{{QStringLiteral("Host"), p.host}};
        }
        stream[QStringLiteral("wsSettings")] = ws;
    } else if (network == u"http") {
        QJsonObject http{{QStringLiteral("path"), pathOr(p.path, "/")}};
        const QJsonArray hosts = commaList(p.host);
        if (!hosts.isEmpty())
            http[QStringLiteral("host")] = hosts;
        stream[QStringLiteral("httpSettings")] = http;
    } else if (network == u"quic") {
        stream[QStringLiteral("quicSettings")] = QJsonObject{
            {QStringLiteral("security"),
             p.quicSecurity.isEmpty() ? QStringLiteral("none") : p.quicSecurity},
            {QStringLiteral("key"), p.quicKey},
            {QStringLiteral("header"),
             QJsonObject{{QStringLiteral("type"),
                          headerType.isEmpty() ? QStringLiteral("none") : headerType}}}};
    } else if (network == u"grpc") {
        // multiMode is true only when mode is "multi" (any case), and false for any other value.
        QJsonObject grpc{{QStringLiteral("serviceName"), p.serviceName},
                         {QStringLiteral("multiMode"), p.mode.trimmed().toLower() == u"multi"}};
        if (!p.authority.isEmpty())
            grpc[QStringLiteral("authority")] = p.authority;
        stream[QStringLiteral("grpcSettings")] = grpc;
    } else if (network == u"httpupgrade") {
        QJsonObject upgrade{{QStringLiteral("path"), pathOr(p.path, "/")}};
        if (!p.host.isEmpty())
            upgrade[QStringLiteral("host")] = p.host;
        stream[QStringLiteral("httpupgradeSettings")] = upgrade;
    } else if (network == u"xhttp") {
        // The xhttp mode defaults to "auto". extra must parse as a JSON object, or the link is
        // rejected.
        QJsonObject xhttp{
            {QStringLiteral("path"), pathOr(p.path, "/")},
            {QStringLiteral("mode"), p.mode.isEmpty() ? QStringLiteral("auto") : p.mode}};
        if (!p.host.isEmpty())
            xhttp[QStringLiteral("host")] = p.host;
        if (!p.extra.isEmpty()) {
            const QJsonDocument extra = QJsonDocument::fromJson(p.extra.toUtf8());
            if (!extra.isObject())
                throw Error(QStringLiteral("xhttp \"extra\" is not a JSON object"));
            xhttp[QStringLiteral("extra")] = extra.object();
        }
        stream[QStringLiteral("xhttpSettings")] = xhttp;
    }

    // Security is trimmed and lower-cased, and only "none" (or empty), "tls" and "reality" are
    // accepted.
    const QString security = p.security.trimmed().toLower();
    if (security.isEmpty() || security == u"none") {
        stream[QStringLiteral("security")] = QStringLiteral("none");
    } else if (security == u"tls") {
        stream[QStringLiteral("security")] = QStringLiteral("tls");
        stream[QStringLiteral("tlsSettings")] = tlsSettings(p);
    } else if (security == u"reality") {
        stream[QStringLiteral("security")] = QStringLiteral("reality");
        stream[QStringLiteral("realitySettings")] = realitySettings(p);
    } else {
        throw Error(QStringLiteral("unsupported security \"%1\"").arg(security.left(24)));
    }
    return stream;
}
