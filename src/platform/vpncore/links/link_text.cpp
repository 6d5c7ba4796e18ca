/*
 * Does the text work for the link parsers: it splits a link into raw URL parts, reads query
 * parameters, and decodes percent and lenient base64 text. It also checks port numbers and hosts.
 * A parser calls split first, builds a Query from url.query, and decodes only the raw parts it
 * needs. Each failure throws Error; the messages echo a short prefix of the input at most.
 */
#include "link_text.h"

#include <QRegularExpression>

namespace LinkText
{

// Pairs are split on '&' with empty pieces skipped, so "a=1&&b=2" gives two items. A name without
// '=' gets an empty value. Names and values are query-decoded, and duplicates are all kept.
Query::Query(const QString &raw)
{
    const QStringList pairs = raw.split(u'&', Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf(u'=');
        const QString name = queryDecode(eq < 0 ? pair : pair.left(eq));
        const QString value = eq < 0 ? QString() : queryDecode(pair.mid(eq + 1));
        m_items.append({name, value});
    }
}

bool Query::has(const QString &name) const
{
    for (const auto &item : m_items) {
        if (item.first == name)
            return true;
    }
    return false;
}

// The search runs from the end, so "a=1&a=2" yields "2". fallback is returned only when the name
// is absent; "a=" returns an empty string, not the fallback.
QString Query::value(const QString &name, const QString &fallback) const
{
    for (auto it = m_items.crbegin(); it != m_items.crend(); ++it) {
        if (it->first == name)
            return it->second;
    }
    return fallback;
}

// Only "1", "true" and "yes" count, after trimming and lower-casing; "on" or "0" give false.
bool Query::flag(const QString &name) const
{
    const QString v = value(name).trimmed().toLower();
    return v == u"1" || v == u"true" || v == u"yes";
}

// Decodes through UTF-8 bytes, so "%C3%A9" becomes one character. '+' is left as it is, and
// malformed escapes are handled by QByteArray::fromPercentEncoding.
QString percentDecode(const QString &text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

QString queryDecode(const QString &text)
{
    QString plus = text;
    plus.replace(u'+', u' ');
    return percentDecode(plus);
}

// The text is trimmed and read as decimal, and it must lie between 1 and 65535. "", "0", "70000"
// and "443x" all throw, echoing at most 16 characters.
int port(const QString &text, const char *what)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < 1 || value > 65535)
        throw Error(QStringLiteral("invalid %1 \"%2\"").arg(QLatin1String(what), text.left(16)));
    return value;
}

// Whitespace is removed first, and both alphabets are accepted; up to two '=' may appear, only at
// the end. Empty text is false.
bool looksLikeBase64(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9+/_\\-]+={0,2}$"));
    QString compact = text;
    compact.remove(QRegularExpression(QStringLiteral("\\s")));
    return !compact.isEmpty() && pattern.match(compact).hasMatch();
}

// Padding is stripped and recomputed, so missing or wrong padding is tolerated.
QByteArray base64(const QString &text)
{
    QString compact = text;
    compact.remove(QRegularExpression(QStringLiteral("\\s")));
    if (!looksLikeBase64(compact))
        throw Error(QStringLiteral("not base64"));
    while (compact.endsWith(u'='))
        compact.chop(1);
    // After padding is removed, a length of 1 modulo 4 cannot be valid base64, for example 5
    // characters.
    if (compact.size() % 4 == 1)
        throw Error(QStringLiteral("truncated base64"));
    // URL-safe characters are mapped to the standard alphabet, then padding is added back: 6
    // characters become 8 with "==".
    compact.replace(u'-', u'+').replace(u'_', u'/');
    while (compact.size() % 4 != 0)
        compact.append(u'=');
    auto decoded =
        QByteArray::fromBase64Encoding(compact.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw Error(QStringLiteral("not base64"));
    return *decoded;
}

Url split(const QString &link)
{
    Url url;
    const QString text = link.trimmed();
    const qsizetype sep = text.indexOf(QStringLiteral("://"));
    static const QRegularExpression schemePattern(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*$"));
    // The scheme must start with a letter and may hold only letters, digits, '+', '.' and '-'.
    if (sep <= 0 || !schemePattern.match(text.left(sep)).hasMatch())
        throw Error(QStringLiteral("not a share link (no scheme)"));
    url.scheme = text.left(sep).toLower();
    QString rest = text.mid(sep + 3);

    // The fragment is cut first, so a '?' or '@' after '#' stays in the remark. The query is cut
    // next.
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        url.fragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        url.query = rest.mid(question + 1);
        rest.truncate(question);
    }
    // Passwords may hold '/' or '@' unescaped, so the host part starts after the last '@'.
    const qsizetype at = rest.lastIndexOf(u'@');
    if (at >= 0) {
        url.hasUserInfo = true;
        url.userInfo = rest.left(at);
        rest = rest.mid(at + 1);
    }
    // The path starts at the first '/' after the user info.
    const qsizetype slash = rest.indexOf(u'/');
    if (slash >= 0) {
        url.path = rest.mid(slash);
        rest.truncate(slash);
    }
    // A bracketed IPv6 host may be followed only by ":port".
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            throw Error(QStringLiteral("unclosed IPv6 bracket"));
        url.host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(u':'))
                throw Error(QStringLiteral("unexpected text after the IPv6 address"));
            url.portText = after.mid(1);
        }
    } else {
        // An unbracketed host with two colons is rejected rather than read as host:port.
        const qsizetype colon = rest.indexOf(u':');
        if (colon >= 0) {
            if (rest.indexOf(u':', colon + 1) >= 0)
                throw Error(QStringLiteral("IPv6 address without brackets"));
            url.host = rest.left(colon);
            url.portText = rest.mid(colon + 1);
        } else {
            url.host = rest;
        }
    }
    // Only the host is decoded here; every other part stays raw for the parser.
    url.host = percentDecode(url.host);
    return url;
}

// The check runs on the decoded host, so an encoded blank, slash, backslash, '@', '?', '#' or
// bracket is rejected too.
QString requireHost(const Url &url)
{
    static const QRegularExpression bad(QStringLiteral("[\\s/\\\\@?#\\[\\]]"));
    if (url.host.isEmpty())
        throw Error(QStringLiteral("missing server address"));
    if (url.host.contains(bad))
        throw Error(QStringLiteral("invalid server address"));
    return url.host;
}

} // namespace LinkText
