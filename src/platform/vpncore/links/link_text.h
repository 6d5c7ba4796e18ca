#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <stdexcept>

// Text-level pieces shared by the share-link parsers: the URL split, query access and the lenient
// base64 that links are written in.
namespace LinkText
{

// A link that cannot become a configuration; the message names the reason, never a credential.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &reason) : std::runtime_error(reason.toStdString()) {}
    QString reason() const { return QString::fromStdString(what()); }
};

// Query parameters in link order; the last occurrence of a name wins on lookup.
class Query
{
public:
    Query() = default;
    explicit Query(const QString &raw);
    bool has(const QString &name) const;
    QString value(const QString &name, const QString &fallback = {}) const;
    bool flag(const QString &name) const; // "1", "true", "yes" (any case)

private:
    QList<QPair<QString, QString>> m_items;
};

// scheme://userinfo@host:port/path?query#fragment, parts kept raw (not percent-decoded) except
// the host, whose IPv6 brackets are removed.
struct Url {
    QString scheme;   // lower case
    QString userInfo; // raw; empty when the link has no '@'
    bool hasUserInfo = false;
    QString host;
    QString portText; // raw; empty when absent
    QString path;     // raw, with its leading '/'
    QString query;    // raw, without '?'
    QString fragment; // raw, without '#'
};

Url split(const QString &link);
QString percentDecode(const QString &text);
QString queryDecode(const QString &text); // percent-decoding plus '+' as blank, as query strings do
int port(const QString &text, const char *what = "port");
// Standard or URL-safe alphabet, padded or not, whitespace ignored; throws on anything else.
QByteArray base64(const QString &text);
bool looksLikeBase64(const QString &text);
QString requireHost(const Url &url);

} // namespace LinkText
