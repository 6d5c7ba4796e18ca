/*
 * Turns one share link into the "proxy" outbound of a core configuration, with parse() picking a
 * parser by the scheme before "://". Each parser splits the link with LinkText, checks
 * credentials, host and port, and throws LinkText::Error with a reason at the first problem. The
 * helpers in the anonymous namespace build the user and server objects for each protocol.
 * Transport and TLS come from a StreamParams passed to buildStreamSettings, which can throw as
 * well. The result pairs the outbound with a remark taken from the fragment, or from the "ps"
 * field of JSON VMess.
 */
#include "link_parsers.h"

#include "link_text.h"
#include "stream_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

using LinkText::Error;
using LinkText::Query;
using LinkText::Url;

namespace
{

// Same text as LinkConverter::kProxyTag; every outbound built here carries it.
const QString kTag = QStringLiteral("proxy");

// split keeps the fragment raw, so decoding happens here and surrounding blanks are dropped:
// "#My%20Server " gives "My Server".
QString remarkOf(const Url &url)
{
    return LinkText::percentDecode(url.fragment).trimmed();
}

// The emptiness check runs after decoding; the error names the field through what and never echoes
// the value.
QString credential(const QString &raw, const char *what)
{
    const QString value = LinkText::percentDecode(raw);
    if (value.isEmpty())
        throw Error(QStringLiteral("missing %1").arg(QLatin1String(what)));
    return value;
}

// Any whitespace (blank, tab, newline) anywhere rejects the value, and the message names only the
// field.
void requireNoBlank(const QString &value, const char *what)
{
    static const QRegularExpression blank(QStringLiteral("\\s"));
    if (value.contains(blank))
        throw Error(QStringLiteral("invalid %1").arg(QLatin1String(what)));
}

// Tells an absent port ("missing port") apart from a malformed or out-of-range one, which
// LinkText::port reports as invalid.
int requiredPort(const Url &url)
{
    if (url.portText.isEmpty())
        throw Error(QStringLiteral("missing port"));
    return LinkText::port(url.portText);
}

// streamSettings is left out when the stream object is empty, as for SOCKS, which passes {}.
QJsonObject outbound(const QString &protocol, const QJsonObject &settings,
                     const QJsonObject &stream)
{
    QJsonObject out{{QStringLiteral("tag"), kTag},
                    {QStringLiteral("protocol"), protocol},
                    {QStringLiteral("settings"), settings}};
    if (!stream.isEmpty())
        out[QStringLiteral("streamSettings")] = stream;
    return out;
}

// One server with exactly one user, the settings shape VLESS and VMess share.
QJsonObject vnext(const QString &address, int port, const QJsonObject &user)
{
    return QJsonObject{{QStringLiteral("vnext"),
                        QJsonArray{QJsonObject{{QStringLiteral("address"), address},
                                               {QStringLiteral("port"), port},
                                               {QStringLiteral("users"), QJsonArray{user}}}}}};
}

// The id VLESS and VMess servers know a user by. Xray-compatible servers take any text of 1 to 30
// bytes in place of a UUID and use the name-based UUID (version 5) of it under the all-zero
// namespace; mapping it here gives every core, v2ray 4 included, the UUID such a server expects.
QString userUuid(const QString &id)
{
    // Accepts 32 hex digits in any case, with optional hyphens only at the usual group boundaries.
    static const QRegularExpression uuid(QStringLiteral(
        "^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$"),
                                         QRegularExpression::CaseInsensitiveOption);
    // A UUID is normalised: hyphens removed, the 32 hex digits read as 16 bytes and printed back
    // in QUuid's hyphenated form without braces.
    if (uuid.match(id).hasMatch())
        return QUuid::fromRfc4122(QByteArray::fromHex(id.toLatin1().replace('-', QByteArray())))
            .toString(QUuid::WithoutBraces);
    const QByteArray bytes = id.toUtf8();
    if (bytes.isEmpty())
        throw Error(QStringLiteral("missing user id"));
    // The limit counts UTF-8 bytes, not characters: ten 3-byte characters make 30 bytes and pass,
    // eleven make 33 and fail.
    if (bytes.size() > 30)
        throw Error(QStringLiteral("invalid user id: neither a UUID nor a text of 1 to 30 bytes "
                                   "(it has %1 bytes)")
                        .arg(bytes.size()));
    // QUuid() is the null UUID, used as the namespace.
    return QUuid::createUuidV5(QUuid(), bytes).toString(QUuid::WithoutBraces);
}

// An empty security means "auto"; the value is lower-cased before the list check, so "AES-128-GCM"
// is accepted and written as "aes-128-gcm". Only the first 24 characters are echoed in the error.
QJsonObject vmessUser(const QString &id, int alterId, const QString &security)
{
    static const QStringList ciphers = {QStringLiteral("auto"), QStringLiteral("aes-128-gcm"),
                                        QStringLiteral("chacha20-poly1305"), QStringLiteral("none"),
                                        QStringLiteral("zero")};
    const QString cipher = security.isEmpty() ? QStringLiteral("auto") : security.toLower();
    if (!ciphers.contains(cipher))
        throw Error(QStringLiteral("unsupported VMess security \"%1\"").arg(cipher.left(24)));
    // The id goes through userUuid, so the URL and JSON forms share the UUID or 1 to 30 byte rule.
    return QJsonObject{{QStringLiteral("id"), userUuid(id)},
                       {QStringLiteral("alterId"), alterId},
                       {QStringLiteral("security"), cipher}};
}

// Writers differ on JSON types, so "port": 443 and "port": "443" both give "443". Numbers pass
// through toInteger, so 443.0 also gives "443". true gives "true", while false, null, arrays and
// objects give an empty string, so a false field reads as absent.
QString jsonText(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString())
        return value.toString().trimmed();
    if (value.isDouble())
        return QString::number(value.toInteger());
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QString();
    return {};
}

// body is the text between "://" and '#'. A base64 failure is re-thrown with a message naming the
// VMess forms.
ParsedLink vmessJson(const QString &body)
{
    QByteArray decoded;
    try {
        decoded = LinkText::base64(body);
    } catch (const Error &) {
        throw Error(QStringLiteral("VMess link is neither a URL nor base64 JSON"));
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(decoded, &parseError);
    // Malformed JSON yields a null document, so it lands here just like a top-level array.
    if (!doc.isObject())
        throw Error(QStringLiteral("VMess link does not hold a JSON object"));
    const QJsonObject j = doc.object();

    const QString address = jsonText(j, "add");
    if (address.isEmpty())
        throw Error(QStringLiteral("missing server address"));
    requireNoBlank(address, "server address");
    // LinkText::port throws on empty text, so a missing "port" is reported as an invalid port.
    const int port = LinkText::port(jsonText(j, "port"));
    const QString id = jsonText(j, "id");
    if (id.isEmpty())
        throw Error(QStringLiteral("missing user id"));
    requireNoBlank(id, "user id");
    // alterId is optional and stays 0 when "aid" is absent or false; otherwise it must be an
    // integer from 0 to 65535.
    int alterId = 0;
    if (const QString aid = jsonText(j, "aid"); !aid.isEmpty()) {
        bool ok = false;
        alterId = aid.toInt(&ok);
        if (!ok || alterId < 0 || alterId > 65535)
            throw Error(QStringLiteral("invalid alterId"));
    }

    StreamParams p;
    p.network = jsonText(j, "net");
    const QString tls = jsonText(j, "tls").toLower();
    // An empty value, "none" or "false" means no security. Any other value passes through
    // lower-cased, and buildStreamSettings rejects anything but "tls" or "reality".
    p.security =
        (tls.isEmpty() || tls == u"none" || tls == u"false") ? QStringLiteral("none") : tls;
    p.sni = jsonText(j, "sni");
    p.alpn = jsonText(j, "alpn");
    p.fingerprint = jsonText(j, "fp");
    // Any non-empty value other than "0" or "false" enables it, so "1", "true" and "yes" all do. A
    // JSON false reads as empty and leaves it off.
    p.insecure = !jsonText(j, "allowInsecure").isEmpty() && jsonText(j, "allowInsecure") != u"0" &&
                 jsonText(j, "allowInsecure") != u"false";
    const QString type = jsonText(j, "type");
    const QString host = jsonText(j, "host");
    const QString path = jsonText(j, "path");
    const QString net = p.network.toLower();
    // The JSON form reuses "type", "host" and "path" with a meaning per transport.
    if (net == u"grpc") {
        p.serviceName = path;
        p.authority = host;
        p.mode = type;
    } else if (net == u"kcp") {
        p.headerType = type;
        p.seed = path;
    } else if (net == u"quic") {
        p.headerType = type;
        p.quicSecurity = host;
        p.quicKey = path;
    } else {
        // A header type applies only to TCP here; for ws, http and the other remaining transports
        // "type" is dropped.
        p.headerType = (net.isEmpty() || net == u"tcp" || net == u"raw") ? type : QString();
        p.host = host;
        p.path = path;
        if (net == u"xhttp" || net == u"splithttp")
            p.mode = type;
    }

    ParsedLink parsed;
    // The remark comes from "ps", trimmed by jsonText but not percent-decoded.
    parsed.remark = jsonText(j, "ps");
    parsed.outbound = outbound(QStringLiteral("vmess"),
                               vnext(address, port, vmessUser(id, alterId, jsonText(j, "scy"))),
                               buildStreamSettings(p));
    return parsed;
}

// For Shadowsocks, user holds the method; secret may be empty.
struct Credentials {
    QString user;
    QString secret;
};

// "user:secret" in clear (percent-encoded) or as base64 of the same text.
Credentials userPass(const QString &raw, bool allowUserOnly)
{
    // Percent-decoding comes first, and base64 is tried only when the clear text has no colon.
    const QString clear = LinkText::percentDecode(raw);
    QString text = clear;
    if (!clear.contains(u':')) {
        // The decoded text replaces the clear text only if it contains a colon, and decoding
        // errors are swallowed, so a plain user name without a colon survives unchanged.
        if (LinkText::looksLikeBase64(clear)) {
            try {
                const QString decoded = QString::fromUtf8(LinkText::base64(clear));
                if (decoded.contains(u':'))
                    text = decoded;
            } catch (const Error &) {
            }
        }
    }
    // The split is at the first colon, so the secret may contain colons: "aes-128-gcm:a:b" gives
    // method "aes-128-gcm" and secret "a:b".
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) {
        if (!allowUserOnly)
            throw Error(QStringLiteral("credentials are not \"method:password\""));
        // Only SOCKS passes allowUserOnly, which gives a user with an empty secret.
        return {text, QString()};
    }
    return {text.left(colon), text.mid(colon + 1)};
}

// The method is trimmed and lower-cased before the list check, so " AES-256-GCM" is accepted and
// written as "aes-256-gcm"; errors echo at most 32 characters.
QString shadowsocksMethod(const QString &raw)
{
    static const QStringList methods = {QStringLiteral("aes-128-gcm"),
                                        QStringLiteral("aes-256-gcm"),
                                        QStringLiteral("chacha20-poly1305"),
                                        QStringLiteral("chacha20-ietf-poly1305"),
                                        QStringLiteral("xchacha20-poly1305"),
                                        QStringLiteral("xchacha20-ietf-poly1305"),
                                        QStringLiteral("2022-blake3-aes-128-gcm"),
                                        QStringLiteral("2022-blake3-aes-256-gcm"),
                                        QStringLiteral("2022-blake3-chacha20-poly1305"),
                                        QStringLiteral("none"),
                                        QStringLiteral("plain")};
    const QString method = raw.trimmed().toLower();
    if (method.isEmpty())
        throw Error(QStringLiteral("missing Shadowsocks method"));
    if (!methods.contains(method))
        throw Error(QStringLiteral("unsupported Shadowsocks method \"%1\"").arg(method.left(32)));
    return method;
}

// "id@host:port" of the VLESS and VMess URL forms.
struct UserAt {
    QString id;
    QString address;
    int port = 0;
};

// The checks run in this order, so a link lacking several parts reports the user id first, then
// the host, then the port.
UserAt userAt(const Url &url)
{
    UserAt at;
    at.id = credential(url.userInfo, "user id");
    requireNoBlank(at.id, "user id");
    at.address = LinkText::requireHost(url);
    at.port = requiredPort(url);
    return at;
}

} // namespace

namespace LinkParsers
{

ParsedLink vless(const QString &link)
{
    const Url url = LinkText::split(link);
    const UserAt at = userAt(url);
    const Query q(url.query);

    // An absent or blank encryption becomes "none"; any other value is passed on as given.
    QString encryption = q.value(QStringLiteral("encryption")).trimmed();
    if (encryption.isEmpty())
        encryption = QStringLiteral("none");
    QJsonObject user{{QStringLiteral("id"), userUuid(at.id)},
                     {QStringLiteral("encryption"), encryption}};
    // A flow of "none" is treated the same as no flow, and the key is left out.
    const QString flow = q.value(QStringLiteral("flow")).trimmed();
    if (!flow.isEmpty() && flow != u"none")
        user[QStringLiteral("flow")] = flow;

    ParsedLink parsed;
    parsed.remark = remarkOf(url);
    // Without a security parameter the transport runs with security "none".
    parsed.outbound =
        outbound(QStringLiteral("vless"), vnext(at.address, at.port, user),
                 buildStreamSettings(StreamParams::fromQuery(q, QStringLiteral("none"))));
    return parsed;
}

ParsedLink vmess(const QString &link)
{
    const QString text = link.trimmed();
    const QString body = text.mid(text.indexOf(QStringLiteral("://")) + 3);
    // The '@' test looks only before the fragment, because a remark may contain '@'. Base64 text
    // never contains '@', so its absence selects the JSON form.
    QString beforeFragment = body.left(body.indexOf(u'#') < 0 ? body.size() : body.indexOf(u'#'));
    if (!beforeFragment.contains(u'@'))
        return vmessJson(beforeFragment);

    const Url url = LinkText::split(text);
    const UserAt at = userAt(url);
    const Query q(url.query);

    ParsedLink parsed;
    parsed.remark = remarkOf(url);
    // The URL form carries no alterId, so 0 is used, and the VMess cipher comes from the
    // "encryption" parameter.
    parsed.outbound = outbound(
        QStringLiteral("vmess"),
        vnext(at.address, at.port, vmessUser(at.id, 0, q.value(QStringLiteral("encryption")))),
        buildStreamSettings(StreamParams::fromQuery(q, QStringLiteral("none"))));
    return parsed;
}

ParsedLink trojan(const QString &link)
{
    const Url url = LinkText::split(link);
    const QString password = credential(url.userInfo, "password");
    const QString address = LinkText::requireHost(url);
    const int port = requiredPort(url);
    const Query q(url.query);
    // Trojan takes no flow; only an empty value or "none" is allowed.
    const QString flow = q.value(QStringLiteral("flow")).trimmed();
    if (!flow.isEmpty() && flow != u"none")
        throw Error(QStringLiteral("flow \"%1\" is not available for Trojan").arg(flow.left(32)));

    const QJsonObject settings{{QStringLiteral("servers"),
                                QJsonArray{QJsonObject{{QStringLiteral("address"), address},
                                                       {QStringLiteral("port"), port},
                                                       {QStringLiteral("password"), password}}}}};
    ParsedLink parsed;
    parsed.remark = remarkOf(url);
    parsed.outbound =
        outbound(QStringLiteral("trojan"), settings,
                 buildStreamSettings(StreamParams::fromQuery(q, QStringLiteral("tls"))));
    return parsed;
}

// The fragment and query are cut off before any decoding because the legacy form keeps them
// outside its base64 body and split cannot see inside it.
ParsedLink shadowsocks(const QString &link)
{
    const QString text = link.trimmed();
    QString body = text.mid(text.indexOf(QStringLiteral("://")) + 3);
    QString fragment;
    if (const qsizetype hash = body.indexOf(u'#'); hash >= 0) {
        fragment = body.mid(hash + 1);
        body.truncate(hash);
    }
    QString query;
    if (const qsizetype question = body.indexOf(u'?'); question >= 0) {
        query = body.mid(question + 1);
        body.truncate(question);
    }

    Url url;
    Credentials cred;
    // SIP002: a host after '@'. The userinfo may be percent-encoded "method:password" or base64 of
    // it, and userPass rejects a userinfo without a method and password.
    if (body.contains(u'@')) {
        url = LinkText::split(QStringLiteral("ss://") + body);
        cred = userPass(url.userInfo, false);
    } else {
        // Legacy form: the whole "method:password@host:port" in base64.
        QString encoded = body;
        while (encoded.endsWith(u'/'))
            encoded.chop(1);
        QString decoded;
        try {
            decoded = QString::fromUtf8(LinkText::base64(encoded));
        } catch (const Error &) {
            throw Error(QStringLiteral("Shadowsocks link is neither SIP002 nor legacy base64"));
        }
        if (!decoded.contains(u'@'))
            throw Error(QStringLiteral("Shadowsocks link has no server address"));
        // The decoded text is split like a URL so host and port get the same parsing as SIP002;
        // trimmed drops a trailing newline left by the encoder.
        url = LinkText::split(QStringLiteral("ss://") + decoded.trimmed());
        // Legacy credentials are neither percent-decoded nor base64-decoded again, and they split
        // at the first colon.
        const qsizetype colon = url.userInfo.indexOf(u':');
        if (colon < 0)
            throw Error(QStringLiteral("credentials are not \"method:password\""));
        cred = {url.userInfo.left(colon), url.userInfo.mid(colon + 1)};
    }
    const QString method = shadowsocksMethod(cred.user);
    // Only "none" and "plain" may run with an empty password.
    if (cred.secret.isEmpty() && method != u"none" && method != u"plain")
        throw Error(QStringLiteral("missing password"));
    const QString address = LinkText::requireHost(url);
    const int port = requiredPort(url);
    const Query q(query);
    // Any plugin other than "none" is rejected, because no plugin settings are produced.
    const QString plugin = q.value(QStringLiteral("plugin")).trimmed();
    if (!plugin.isEmpty() && plugin != u"none")
        throw Error(QStringLiteral("Shadowsocks plugins are not supported"));

    const QJsonObject settings{
        {QStringLiteral("servers"),
         QJsonArray{QJsonObject{{QStringLiteral("address"), address},
                                {QStringLiteral("port"), port},
                                {QStringLiteral("method"), method},
                                {QStringLiteral("password"), cred.secret}}}}};
    ParsedLink parsed;
    // The remark comes from the fragment cut off above, since in the legacy form url was built
    // from decoded text that has no fragment.
    parsed.remark = LinkText::percentDecode(fragment).trimmed();
    parsed.outbound =
        outbound(QStringLiteral("shadowsocks"), settings,
                 buildStreamSettings(StreamParams::fromQuery(q, QStringLiteral("none"))));
    return parsed;
}

ParsedLink socks(const QString &link)
{
    const Url url = LinkText::split(link);
    const QString address = LinkText::requireHost(url);
    const int port = requiredPort(url);
    QJsonObject server{{QStringLiteral("address"), address}, {QStringLiteral("port"), port}};
    // Credentials are optional. "user" alone gives an empty password, while ":pass" leaves the
    // user empty and is rejected below.
    if (url.hasUserInfo && !url.userInfo.isEmpty()) {
        const Credentials cred = userPass(url.userInfo, true);
        if (cred.user.isEmpty())
            throw Error(QStringLiteral("missing SOCKS user name"));
        server[QStringLiteral("users")] = QJsonArray{QJsonObject{
            {QStringLiteral("user"), cred.user}, {QStringLiteral("pass"), cred.secret}}};
    }
    ParsedLink parsed;
    parsed.remark = remarkOf(url);
    parsed.outbound = outbound(QStringLiteral("socks"),
                               QJsonObject{{QStringLiteral("servers"), QJsonArray{server}}}, {});
    return parsed;
}

ParsedLink hysteria2(const QString &link)
{
    const Url url = LinkText::split(link);
    const QString auth = credential(url.userInfo, "password");
    const QString address = LinkText::requireHost(url);
    const Query q(url.query);

    // The port is optional (443) and may list several ports for port hopping.
    QString ports = url.portText.trimmed();
    // mport extends the URL port: a port text "443" with mport "20000-30000" gives
    // "443,20000-30000".
    if (const QString mport = q.value(QStringLiteral("mport")).trimmed(); !mport.isEmpty())
        ports = ports.isEmpty() ? mport : ports + u',' + mport;
    int port = 443;
    QString hop;
    if (!ports.isEmpty()) {
        // Only digits, dash ranges and commas are accepted, with no blanks: "443,20000-30000"
        // passes, "443, 444" does not.
        static const QRegularExpression portList(QStringLiteral("^\\d+(-\\d+)?(,\\d+(-\\d+)?)*$"));
        if (!portList.match(ports).hasMatch())
            throw Error(QStringLiteral("invalid port \"%1\"").arg(ports.left(32)));
        // The first number of the first item becomes the main port and must be 1 to 65535:
        // "20000-30000,443" gives 20000.
        port = LinkText::port(ports.section(u',', 0, 0).section(u'-', 0, 0));
        // Any list or range is kept whole as the hop set, while a single port leaves hop empty.
        if (ports.contains(u',') || ports.contains(u'-'))
            hop = ports;
    }

    StreamParams p = StreamParams::fromQuery(q, QStringLiteral("tls"));
    p.network.clear();
    // Security defaults to TLS; an explicit value other than "tls" (any case) is rejected.
    if (p.security.toLower() != u"tls")
        throw Error(QStringLiteral("Hysteria2 always runs over TLS"));
    QJsonObject tls;
    {
        // tlsSettings are produced by building a TCP stream from a copy and keeping only its TLS
        // part. ALPN defaults to "h3" when the link gives none.
        StreamParams tlsOnly = p;
        tlsOnly.network = QStringLiteral("tcp");
        if (tlsOnly.alpn.isEmpty())
            tlsOnly.alpn = QStringLiteral("h3");
        tls = buildStreamSettings(tlsOnly).value(QStringLiteral("tlsSettings")).toObject();
    }

    // Port hopping, when present, is placed under hysteriaSettings with a fixed interval of 30.
    QJsonObject hysteria{{QStringLiteral("version"), 2}, {QStringLiteral("auth"), auth}};
    if (!hop.isEmpty())
        hysteria[QStringLiteral("udphop")] =
            QJsonObject{{QStringLiteral("port"), hop}, {QStringLiteral("interval"), 30}};
    QJsonObject stream{{QStringLiteral("network"), QStringLiteral("hysteria")},
                       {QStringLiteral("security"), QStringLiteral("tls")},
                       {QStringLiteral("tlsSettings"), tls},
                       {QStringLiteral("hysteriaSettings"), hysteria}};

    const QString obfs = q.value(QStringLiteral("obfs")).trimmed().toLower();
    if (!obfs.isEmpty() && obfs != u"none") {
        if (obfs != u"salamander")
            throw Error(
                QStringLiteral("unsupported Hysteria2 obfuscation \"%1\"").arg(obfs.left(24)));
        const QString password = q.value(QStringLiteral("obfs-password"));
        if (password.isEmpty())
            throw Error(QStringLiteral("salamander obfuscation without obfs-password"));
        stream[QStringLiteral("finalmask")] = QJsonObject{
            {QStringLiteral("udp"),
             QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("salamander")},
                                    {QStringLiteral("settings"),
                                     QJsonObject{{QStringLiteral("password"), password}}}}}}};
    }

    ParsedLink parsed;
    parsed.remark = remarkOf(url);
    // The version 2 appears in both the settings and hysteriaSettings.
    parsed.outbound = outbound(QStringLiteral("hysteria"),
                               QJsonObject{{QStringLiteral("version"), 2},
                                           {QStringLiteral("address"), address},
                                           {QStringLiteral("port"), port}},
                               stream);
    return parsed;
}

// Trims the link and rejects empty text, so blanks around a pasted link do no harm.
ParsedLink parse(const QString &link)
{
    const QString text = link.trimmed();
    if (text.isEmpty())
        throw Error(QStringLiteral("empty link"));
    const qsizetype sep = text.indexOf(QStringLiteral("://"));
    // sep <= 0 covers both a missing "://" and a link that begins with it.
    if (sep <= 0)
        throw Error(QStringLiteral("not a share link (no scheme)"));
    const QString scheme = text.left(sep).toLower();
    // A link with nothing after "://" gets a message naming its scheme, cut to 16 characters.
    if (text.size() == sep + 3)
        throw Error(QStringLiteral("empty %1 link").arg(scheme.left(16)));
    if (scheme == u"vless")
        return vless(text);
    if (scheme == u"vmess")
        return vmess(text);
    if (scheme == u"trojan")
        return trojan(text);
    if (scheme == u"ss")
        return shadowsocks(text);
    if (scheme == u"socks" || scheme == u"socks5")
        return socks(text);
    if (scheme == u"hysteria2" || scheme == u"hy2")
        return hysteria2(text);
    throw Error(QStringLiteral("unsupported scheme \"%1\"").arg(scheme.left(16)));
}

} // namespace LinkParsers
