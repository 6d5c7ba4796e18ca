/*
 * Turns a shared proxy link into a complete client configuration for the core. LinkParsers
 * supplies the proxy outbound, and clientConfig wraps it with loopback SOCKS, HTTP and API
 * inbounds plus direct and blocking outbounds. toText renders the result with two-space
 * indentation. convert reports a parse failure in its result instead of throwing, and portsOf
 * reads the three local ports back out of a configuration by inbound tag.
 */
#include "link_converter.h"

#include "link_parsers.h"
#include "link_text.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>

namespace
{

const QString kLoopback = QStringLiteral("127.0.0.1");

QJsonArray privateRanges()
{
    // Literal ranges: the cores may have no geoip data at hand.
    return QJsonArray{QStringLiteral("10.0.0.0/8"),    QStringLiteral("100.64.0.0/10"),
                      QStringLiteral("127.0.0.0/8"),   QStringLiteral("169.254.0.0/16"),
                      QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"),
                      QStringLiteral("::1/128"),       QStringLiteral("fc00::/7"),
                      QStringLiteral("fe80::/10")};
}

// Sniffing lets the core replace an IP destination with the host name it reads from HTTP headers
// or the TLS handshake, so routing sees names rather than resolved addresses.
QJsonObject sniffing()
{
    return QJsonObject{{QStringLiteral("enabled"), true},
                       {QStringLiteral("destOverride"),
                        QJsonArray{QStringLiteral("http"), QStringLiteral("tls")}}};
}

} // namespace

LocalPorts LocalPorts::pickFree()
{
    // Hold all three at once so they differ, then let the core take them.
    QTcpServer servers[3];
    int ports[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // Port 0 lets the system choose, and a failed listen leaves that entry at 0. The servers
        // close when the function returns, which frees the ports for the core.
        if (servers[i].listen(QHostAddress::LocalHost, 0))
            ports[i] = servers[i].serverPort();
    }
    return LocalPorts{ports[0], ports[1], ports[2]};
}

namespace LinkConverter
{

QJsonObject clientConfig(const QJsonObject &proxyOutbound, const LocalPorts &ports)
{
    // Every inbound listens on loopback only. The SOCKS inbound also relays UDP and answers with
    // the loopback address, and the first routing rule below sends the API inbound's traffic to
    // the stats service.
    const QJsonArray inbounds{
        QJsonObject{{QStringLiteral("tag"), QLatin1String(kSocksInTag)},
                    {QStringLiteral("listen"), kLoopback},
                    {QStringLiteral("port"), ports.socks},
                    {QStringLiteral("protocol"), QStringLiteral("socks")},
                    {QStringLiteral("settings"),
                     QJsonObject{{QStringLiteral("auth"), QStringLiteral("noauth")},
                                 {QStringLiteral("udp"), true},
                                 {QStringLiteral("ip"), kLoopback}}},
                    {QStringLiteral("sniffing"), sniffing()}},
        QJsonObject{{QStringLiteral("tag"), QLatin1String(kHttpInTag)},
                    {QStringLiteral("listen"), kLoopback},
                    {QStringLiteral("port"), ports.http},
                    {QStringLiteral("protocol"), QStringLiteral("http")},
                    {QStringLiteral("settings"), QJsonObject{}},
                    {QStringLiteral("sniffing"), sniffing()}},
        QJsonObject{
            {QStringLiteral("tag"), QLatin1String(kApiTag)},
            {QStringLiteral("listen"), kLoopback},
            {QStringLiteral("port"), ports.api},
            {QStringLiteral("protocol"), QStringLiteral("dokodemo-door")},
            {QStringLiteral("settings"), QJsonObject{{QStringLiteral("address"), kLoopback}}}}};

    // The proxy outbound comes first, which makes it the core's default for any traffic that no
    // rule claims.
    const QJsonArray outbounds{
        proxyOutbound,
        QJsonObject{{QStringLiteral("tag"), QStringLiteral("direct")},
                    {QStringLiteral("protocol"), QStringLiteral("freedom")},
                    {QStringLiteral("settings"), QJsonObject{}}},
        QJsonObject{{QStringLiteral("tag"), QStringLiteral("block")},
                    {QStringLiteral("protocol"), QStringLiteral("blackhole")},
                    {QStringLiteral("settings"), QJsonObject{}}}};

    // Rules are tried in order: API traffic goes to the API, then destinations in the private
    // ranges go direct. With domainStrategy AsIs only IP literals can match the ranges, because
    // names are not resolved for them.
    const QJsonArray rules{
        QJsonObject{{QStringLiteral("type"), QStringLiteral("field")},
                    {QStringLiteral("inboundTag"), QJsonArray{QLatin1String(kApiTag)}},
                    {QStringLiteral("outboundTag"), QLatin1String(kApiTag)}},
        QJsonObject{{QStringLiteral("type"), QStringLiteral("field")},
                    {QStringLiteral("ip"), privateRanges()},
                    {QStringLiteral("outboundTag"), QStringLiteral("direct")}}};

    return QJsonObject{
        // No access log: it would list every site the user visits.
        {QStringLiteral("log"), QJsonObject{{QStringLiteral("loglevel"), QStringLiteral("warning")},
                                            {QStringLiteral("access"), QStringLiteral("none")}}},
        {QStringLiteral("api"),
         QJsonObject{{QStringLiteral("tag"), QLatin1String(kApiTag)},
                     {QStringLiteral("services"), QJsonArray{QStringLiteral("StatsService")}}}},
        {QStringLiteral("stats"), QJsonObject{}},
        // The proxy outbound's counters, for the stats API. In v2ray 4.34 they wrap the server
        // connection, which loses its vectored reads: well over half the loopback throughput
        // over plain TCP, nothing measurable over TLS (bench-vpn); the inbounds' counters cost
        // about as much. So the driver switches them off where the kernel can count the
        // connections to the inbounds instead (Linux), and uses them only elsewhere.
        {QStringLiteral("policy"),
         QJsonObject{{QStringLiteral("system"),
                      QJsonObject{{QStringLiteral("statsOutboundUplink"), true},
                                  {QStringLiteral("statsOutboundDownlink"), true}}}}},
        {QStringLiteral("inbounds"), inbounds},
        {QStringLiteral("outbounds"), outbounds},
        {QStringLiteral("routing"),
         QJsonObject{{QStringLiteral("domainStrategy"), QStringLiteral("AsIs")},
                     {QStringLiteral("rules"), rules}}}};
}

QByteArray toText(const QJsonObject &config)
{
    // Qt indents by four; halve every leading run (strings never hold a raw line break).
    const QByteArray four = QJsonDocument(config).toJson(QJsonDocument::Indented);
    QByteArray out;
    out.reserve(four.size());
    // Example: a line with eight leading spaces comes out with four, and the rest of the line is
    // kept as it is.
    for (const QByteArray &line : four.split('\n')) {
        qsizetype lead = 0;
        while (lead < line.size() && line.at(lead) == ' ')
            ++lead;
        // A break goes only between pieces, so the output ends exactly as the input did.
        if (!out.isEmpty())
            out.append('\n');
        out.append(QByteArray(lead / 2, ' '));
        out.append(line.mid(lead));
    }
    // Empty objects and lists on one line.
    static const QRegularExpression empty(QStringLiteral("([\\[{])\\n *([\\]}])"));
    // The pattern matches an opening bracket, a line break and nothing but spaces before a closing
    // bracket, and keeps just the two brackets, as in {}. QRegularExpression works on QString,
    // hence the round trip through UTF-8.
    return QString::fromUtf8(out).replace(empty, QStringLiteral("\\1\\2")).toUtf8();
}

LocalPorts portsOf(const QJsonObject &config)
{
    LocalPorts ports;
    // A missing inbounds array gives an empty list and leaves every port at its default. When a
    // tag repeats, the last inbound wins, and a port that is not a number reads as 0.
    for (const QJsonValue &value : config.value(QStringLiteral("inbounds")).toArray()) {
        const QJsonObject inbound = value.toObject();
        const QString tag = inbound.value(QStringLiteral("tag")).toString();
        const int port = inbound.value(QStringLiteral("port")).toInt();
        if (tag == QLatin1String(kSocksInTag))
            ports.socks = port;
        else if (tag == QLatin1String(kHttpInTag))
            ports.http = port;
        else if (tag == QLatin1String(kApiTag))
            ports.api = port;
    }
    return ports;
}

LinkConversion convert(const QString &link, const LocalPorts &ports)
{
    LinkConversion result;
    try {
        const ParsedLink parsed = LinkParsers::parse(link);
        result.remark = parsed.remark;
        result.config = clientConfig(parsed.outbound, ports);
        result.text = toText(result.config);
    } catch (const LinkText::Error &e) {
        result = LinkConversion{};
        result.error = e.reason();
    }
    return result;
}

LinkConversion convert(const QString &link)
{
    // Each call picks new free ports, so two conversions of the same link can differ in their
    // ports.
    return convert(link, LocalPorts::pickFree());
}

} // namespace LinkConverter
