/*
 * Prepares the core's JSON configuration for whole-device mode and drives the root helper's
 * session through TunnelHelper requests. prepare(), or follow() when the core is replaced,
 * resolves the proxy server's name and keeps its addresses for the helper's server exclusion. It
 * then writes one chosen address into the proxy outbound and adds the loopback inbounds through
 * tunnelled(). engage() sends an optional "route" line and then the "apply" line. confirm(),
 * hold(), changeRouting() and release() act on that session, and m_engaged drops to false on a
 * refusal, on release or when the helper is lost. The static functions only transform
 * configurations and touch no member state.
 */
#include "device_tunnel.h"

#include "platform/vpncore/core_backend.h"
#include "platform/vpncore/links/link_converter.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QPromise>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUdpSocket>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoroprocess.h>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/xattr.h>
#endif

namespace
{

const QString kLoopback = QStringLiteral("127.0.0.1");
// The helper's fixed names (tools/tunnel-helper/tunnel_rules.h).
const QString kTable = QStringLiteral("qarnvpn");
constexpr int kRouteTable = 5171;
constexpr int kLinkTable = 5172;
const QString kLink = QStringLiteral("qarn0");
constexpr int kMark = 0x5171;
// The bit number of CAP_NET_ADMIN in the capability masks that /proc reports.
constexpr int kCapNetAdmin = 12;

// A port free for both TCP and UDP on loopback right now, other than those in `taken`.
int freePort(const QList<int> &taken)
{
    // Up to 20 tries. The system picks a free TCP port, which is kept only when it is not in
    // `taken` and UDP can bind the same number. Both sockets close on return, so the port was only
    // free at that moment; 0 means none was found.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::LocalHost, 0))
            return 0;
        const int port = tcp.serverPort();
        QUdpSocket udp;
        if (!taken.contains(port) && udp.bind(QHostAddress::LocalHost, quint16(port)))
            return port;
    }
    return 0;
}

QJsonObject dokodemo(const QString &tag, int port, const QJsonObject &settings,
                     const QString &tproxy)
{
    // A dokodemo-door inbound on loopback. A non-empty tproxy ("redirect" or "tproxy") adds
    // sockopt.tproxy; the DNS inbound passes an empty one and gets no streamSettings.
    QJsonObject inbound{{QStringLiteral("tag"), tag},
                        {QStringLiteral("listen"), kLoopback},
                        {QStringLiteral("port"), port},
                        {QStringLiteral("protocol"), QStringLiteral("dokodemo-door")},
                        {QStringLiteral("settings"), settings}};
    if (!tproxy.isEmpty())
        inbound[QStringLiteral("streamSettings")] = QJsonObject{
            {QStringLiteral("sockopt"), QJsonObject{{QStringLiteral("tproxy"), tproxy}}}};
    return inbound;
}

// The proxy outbound's first server entry (vnext for VLESS/VMess, servers for the others).
QString serverListKey(const QJsonObject &settings)
{
    // Chooses "vnext" when it is present and "servers" otherwise, without checking that "servers"
    // exists.
    return settings.contains(QStringLiteral("vnext")) ? QStringLiteral("vnext")
                                                      : QStringLiteral("servers");
}

int proxyIndex(const QJsonArray &outbounds)
{
    // The first outbound tagged LinkConverter::kProxyTag; -1 when there is none.
    for (int i = 0; i < outbounds.size(); ++i) {
        if (outbounds.at(i).toObject().value(QStringLiteral("tag")).toString() ==
            QLatin1String(LinkConverter::kProxyTag))
            return i;
    }
    return -1;
}

QCoro::Task<QList<QHostAddress>> lookup(QString host)
{
    // The shared_ptr keeps the promise alive until QHostInfo's callback runs on qApp's thread. A
    // failed lookup yields an empty list rather than an exception, and resolve() treats that as a
    // failure.
    auto promise = std::make_shared<QPromise<QList<QHostAddress>>>();
    QFuture<QList<QHostAddress>> future = promise->future();
    promise->start();
    QHostInfo::lookupHost(host, qApp, [promise](const QHostInfo &info) {
        promise->addResult(info.addresses());
        promise->finish();
    });
    co_return co_await future;
}

} // namespace

TunnelPorts TunnelPorts::pickFree(bool udp)
{
    TunnelPorts ports;
    // Ports are picked in the order tcp, dns, udp, each avoiding the earlier ones. Any of them can
    // be 0, and engage() refuses when tcp or dns is 0; udp stays 0 unless asked for.
    ports.tcp = freePort({});
    ports.dns = freePort({ports.tcp});
    ports.udp = udp ? freePort({ports.tcp, ports.dns}) : 0;
    return ports;
}

DeviceTunnel::DeviceTunnel(QObject *parent) : QObject(parent)
{
    connect(&m_helper, &TunnelHelper::lost, this, [this] {
        // Only a loss while the rules are wanted is reported; after release() the helper's ending
        // stays silent.
        if (m_engaged) {
            qWarning() << "the tunnel helper ended; its rules are gone";
            m_engaged = false;
            Q_EMIT lost();
        }
    });
}

QJsonObject DeviceTunnel::withInbounds(QJsonObject config, const TunnelPorts &ports,
                                       const QString &resolver)
{
    QJsonArray inbounds = config.value(QStringLiteral("inbounds")).toArray();
    // TCP arrives by redirect, and followRedirect makes the core use each connection's original
    // destination.
    inbounds.append(dokodemo(QLatin1String(kTcpTag), ports.tcp,
                             QJsonObject{{QStringLiteral("network"), QStringLiteral("tcp")},
                                         {QStringLiteral("followRedirect"), true}},
                             QStringLiteral("redirect")));
    // A UDP inbound is added only when a port was picked, which pickFree does only for a core that
    // may use TPROXY.
    if (ports.udp > 0)
        inbounds.append(dokodemo(QLatin1String(kUdpTag), ports.udp,
                                 QJsonObject{{QStringLiteral("network"), QStringLiteral("udp")},
                                             {QStringLiteral("followRedirect"), true}},
                                 QStringLiteral("tproxy")));
    // Each DNS query arriving here is forwarded to resolver:53 over TCP or UDP.
    inbounds.append(dokodemo(QLatin1String(kDnsTag), ports.dns,
                             QJsonObject{{QStringLiteral("address"), resolver},
                                         {QStringLiteral("port"), 53},
                                         {QStringLiteral("network"), QStringLiteral("tcp,udp")}},
                             {}));
    config[QStringLiteral("inbounds")] = inbounds;
    // DNS always through the proxy, even to a resolver in a range otherwise routed direct: sent
    // direct, the core's own query would be caught by the rules and come back to it.
    QJsonObject routing = config.value(QStringLiteral("routing")).toObject();
    QJsonArray rules = routing.value(QStringLiteral("rules")).toArray();
    // Prepended so it comes before every routing rule already in the configuration.
    rules.prepend(
        QJsonObject{{QStringLiteral("type"), QStringLiteral("field")},
                    {QStringLiteral("inboundTag"), QJsonArray{QLatin1String(kDnsTag)}},
                    {QStringLiteral("outboundTag"), QLatin1String(LinkConverter::kProxyTag)}});
    routing[QStringLiteral("rules")] = rules;
    config[QStringLiteral("routing")] = routing;
    return config;
}

QJsonObject DeviceTunnel::withBypassedHosts(QJsonObject config, const QStringList &hosts)
{
    // With no host names the configuration is returned as it is, without sniffing or marks.
    if (hosts.isEmpty())
        return config;
    QJsonArray inbounds = config.value(QStringLiteral("inbounds")).toArray();
    for (qsizetype i = 0; i < inbounds.size(); ++i) {
        QJsonObject inbound = inbounds.at(i).toObject();
        // Only the tunnel's TCP inbound sniffs; UDP and DNS are left alone.
        if (inbound.value(QStringLiteral("tag")).toString() != QLatin1String(kTcpTag))
            continue;
        inbound[QStringLiteral("sniffing")] =
            QJsonObject{{QStringLiteral("enabled"), true},
                        {QStringLiteral("destOverride"),
                         QJsonArray{QStringLiteral("http"), QStringLiteral("tls")}}};
        inbounds[i] = inbound;
    }
    config[QStringLiteral("inbounds")] = inbounds;
    QJsonArray outbounds = config.value(QStringLiteral("outbounds")).toArray();
    for (qsizetype i = 0; i < outbounds.size(); ++i) {
        QJsonObject outbound = outbounds.at(i).toObject();
        // Each freedom outbound gets the mark, and its streamSettings are replaced as a whole.
        if (outbound.value(QStringLiteral("protocol")).toString() != u"freedom")
            continue;
        outbound[QStringLiteral("streamSettings")] = QJsonObject{
            {QStringLiteral("sockopt"), QJsonObject{{QStringLiteral("mark"), kDirectMark}}}};
        outbounds[i] = outbound;
    }
    config[QStringLiteral("outbounds")] = outbounds;
    QJsonArray domains;
    for (const QString &host : hosts)
        domains.append(QStringLiteral("domain:") + host); // the name and its subdomains
    QJsonObject routing = config.value(QStringLiteral("routing")).toObject();
    QJsonArray rules = routing.value(QStringLiteral("rules")).toArray();
    // Prepended as well. tunnelled() calls this after withInbounds(), so this rule comes first and
    // the DNS rule second. It targets the outbound tagged "direct".
    rules.prepend(QJsonObject{{QStringLiteral("type"), QStringLiteral("field")},
                              {QStringLiteral("domain"), domains},
                              {QStringLiteral("outboundTag"), QStringLiteral("direct")}});
    routing[QStringLiteral("rules")] = rules;
    config[QStringLiteral("routing")] = routing;
    return config;
}

QString DeviceTunnel::applyLine(const TunnelPorts &ports, const QStringList &servers,
                                bool killSwitch)
{
    QString line =
        QStringLiteral("apply tcp=%1 udp=%2 dns=%3").arg(ports.tcp).arg(ports.udp).arg(ports.dns);
    for (const QString &server : servers)
        line += QStringLiteral(" server=") + server;
    return line + QStringLiteral(" kill=%1").arg(killSwitch ? 1 : 0);
}

QString DeviceTunnel::serverHost(const QJsonObject &config)
{
    const QJsonArray outbounds = config.value(QStringLiteral("outbounds")).toArray();
    const int index = proxyIndex(outbounds);
    if (index < 0)
        return {};
    const QJsonObject settings =
        outbounds.at(index).toObject().value(QStringLiteral("settings")).toObject();
    // Empty when there is no first server entry or it has no address, since at(0) of an empty
    // array is undefined.
    return settings.value(serverListKey(settings))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("address"))
        .toString();
}

QJsonObject DeviceTunnel::withServerAddress(QJsonObject config, const QString &address)
{
    QJsonArray outbounds = config.value(QStringLiteral("outbounds")).toArray();
    const int index = proxyIndex(outbounds);
    if (index < 0)
        return config;
    QJsonObject proxy = outbounds.at(index).toObject();
    QJsonObject settings = proxy.value(QStringLiteral("settings")).toObject();
    const QString key = serverListKey(settings);
    QJsonArray servers = settings.value(key).toArray();
    QJsonObject first = servers.at(0).toObject();
    const QString host = first.value(QStringLiteral("address")).toString();
    if (host == address)
        return config;
    first[QStringLiteral("address")] = address;
    servers[0] = first;
    settings[key] = servers;
    proxy[QStringLiteral("settings")] = settings;

    // The name still goes where the server expects it: TLS server name and WebSocket host.
    QJsonObject stream = proxy.value(QStringLiteral("streamSettings")).toObject();
    if (stream.value(QStringLiteral("security")).toString() == u"tls") {
        QJsonObject tls = stream.value(QStringLiteral("tlsSettings")).toObject();
        if (tls.value(QStringLiteral("serverName")).toString().isEmpty())
            tls[QStringLiteral("serverName")] = host;
        stream[QStringLiteral("tlsSettings")] = tls;
    }
    if (stream.value(QStringLiteral("network")).toString() == u"ws") {
        QJsonObject ws = stream.value(QStringLiteral("wsSettings")).toObject();
        QJsonObject headers = ws.value(QStringLiteral("headers")).toObject();
        if (headers.value(QStringLiteral("Host")).toString().isEmpty())
            headers[QStringLiteral("Host")] = host;
        ws[QStringLiteral("headers")] = headers;
        stream[QStringLiteral("wsSettings")] = ws;
    }
    // Written back only when non-empty, so an outbound without streamSettings does not gain an
    // empty object.
    if (!stream.isEmpty())
        proxy[QStringLiteral("streamSettings")] = stream;
    outbounds[index] = proxy;
    config[QStringLiteral("outbounds")] = outbounds;
    return config;
}

bool DeviceTunnel::coreMayTproxy(const QString &corePath)
{
#ifdef Q_OS_LINUX
    // Root may always open transparent sockets.
    if (geteuid() == 0)
        return true;
    // With a null buffer getxattr only asks for the size; success means the core file has
    // capabilities of its own. Executing such a file drops the ambient set, so the core would not
    // inherit CAP_NET_ADMIN.
    if (getxattr(QFile::encodeName(corePath).constData(), "security.capability", nullptr, 0) >= 0)
        return false;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "CapAmb:\t0000000000001000" gives 0x1000, and shifting right by 12 leaves bit 1, so the
        // answer is true. When no CapAmb line is found the answer is false, as it always is off
        // Linux.
        if (line.startsWith("CapAmb:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> kCapNetAdmin) & 1;
    }
#else
    Q_UNUSED(corePath);
#endif
    return false;
}

QCoro::Task<QJsonObject> DeviceTunnel::prepare(QJsonObject config, bool transparent)
{
    // resolve() runs first; if it throws, the ports stay as they were. A UDP port is picked only
    // for a transparent core.
    const QString chosen = co_await resolve(config);
    m_ports = TunnelPorts::pickFree(transparent);
    co_return tunnelled(config, chosen);
}

QCoro::Task<QJsonObject> DeviceTunnel::follow(QJsonObject config)
{
    QString chosen;
    // The session's ports are kept, so the rules' redirections still fit the new core.
    try {
        chosen = co_await resolve(config);
    } catch (const CoreError &e) {
        // The same server whose name does not resolve just now (the network is changing, or
        // the rules refuse a resolver outside the tunnel): its last addresses are the best
        // guess, and an exclusion for an address it no longer has lets nothing else out.
        if (serverHost(config) != m_host || m_chosen.isEmpty())
            throw;
        qInfo().noquote() << "keeping the server's last addresses:" << e.reason();
        chosen = m_chosen;
    }
    co_return tunnelled(config, chosen);
}

QJsonObject DeviceTunnel::tunnelled(const QJsonObject &config, const QString &chosen) const
{
    // m_ports.udp != 0 stands for the capability here, since pickFree sets it only when
    // `transparent` was given.
    QJsonObject result = withInbounds(withServerAddress(config, chosen), m_ports, m_resolver);
    // Without the capability the core cannot mark its direct connections, and those would be
    // redirected back into it: the names then stay in the tunnel. A UDP port is picked only for
    // a core that has it.
    const QStringList hosts = AppRouting::hosts(m_routing);
    if (m_ports.udp != 0)
        result = withBypassedHosts(result, hosts);
    else if (!hosts.isEmpty())
        qWarning() << "bypassed host names need a core with CAP_NET_ADMIN; they stay tunnelled";
    return result;
}

QCoro::Task<QString> DeviceTunnel::hold()
{
    if (!m_engaged)
        co_return QStringLiteral("the tunnel's rules are not in place");
    // After "hold", the apply line is sent again with m_servers and m_ports as follow() and
    // repickPorts() may have changed them.
    QString refusal = co_await m_helper.request("hold");
    if (refusal.isEmpty())
        refusal = co_await m_helper.request(applyLine(m_ports, m_servers, m_killSwitch).toLatin1());
    // Any refusal clears both flags because the helper has taken its rules away; the session is
    // not closed here, unlike in engage().
    if (!refusal.isEmpty())
        m_engaged = m_killSwitch = false;
    co_return refusal;
}

QCoro::Task<QString> DeviceTunnel::resolve(const QJsonObject &config)
{
    // Throws CoreError when no server is named, when nothing resolves, or when any address is
    // loopback. A literal IP skips the lookup, and the members are set only on success.
    const QString host = serverHost(config);
    if (host.isEmpty())
        throw CoreError(QStringLiteral("the configuration names no server"));
    QList<QHostAddress> addresses;
    if (QHostAddress literal(host); !literal.isNull())
        addresses = {literal};
    else
        addresses = co_await lookup(host);
    if (addresses.isEmpty())
        throw CoreError(QStringLiteral("the server's name did not resolve: ") + host);
    QStringList servers;
    for (const QHostAddress &address : std::as_const(addresses)) {
        // A server on this machine would see its own way out caught by the rules.
        if (address.isLoopback())
            throw CoreError(QStringLiteral("the server runs on this machine"));
        // At most 16 addresses are handed to the helper as server exclusions.
        if (servers.size() < 16)
            servers.append(address.toString());
    }
    // Prefer IPv4: IPv6 is refused while the tunnel holds, except to the server itself.
    QString chosen = addresses.first().toString();
    for (const QHostAddress &address : std::as_const(addresses)) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = address.toString();
            break;
        }
    }
    m_servers = servers;
    m_host = host;
    m_chosen = chosen;
    co_return chosen;
}

QCoro::Task<QString> DeviceTunnel::engage(bool killSwitch)
{
#ifndef Q_OS_LINUX
    Q_UNUSED(killSwitch);
    co_return QStringLiteral("whole-device mode is not available on this system");
#else
    // Refuses when prepare() or repickPorts() found no TCP or DNS port.
    if (m_ports.tcp <= 0 || m_ports.dns <= 0)
        co_return QStringLiteral("no free loopback ports for the tunnel");
    QString refusal;
    // Sent only when it changes something: the request the helper knew before stays the same.
    if (!m_routing.isDefault())
        refusal = co_await m_helper.request(AppRouting::routeLine(m_routing).toLatin1());
    if (refusal.isEmpty())
        refusal = co_await m_helper.request(applyLine(m_ports, m_servers, killSwitch).toLatin1());
    // On a refusal the helper's session is closed as well, so no partial rules remain wanted.
    if (!refusal.isEmpty()) {
        m_engaged = m_killSwitch = false;
        co_await m_helper.close();
        co_return refusal;
    }
    m_engaged = true;
    m_killSwitch = killSwitch;
    co_return QString();
#endif
}

QCoro::Task<QString> DeviceTunnel::changeRouting(AppRoutingChoice routing)
{
    // Checked first; a bad choice changes nothing, engaged or not.
    if (const QString why = AppRouting::check(routing); !why.isEmpty())
        co_return why;
    // Not engaged: the choice is only stored and takes effect at the next engage().
    if (!m_engaged) {
        m_routing = routing;
        co_return QString();
    }
    // While engaged the route line is sent even for a default choice, so the helper replaces
    // earlier exclusions. m_routing changes only when the helper accepts.
    const QString refusal = co_await m_helper.request(AppRouting::routeLine(routing).toLatin1());
    if (refusal.isEmpty())
        m_routing = routing;
    co_return refusal;
}

QCoro::Task<QString> DeviceTunnel::confirm()
{
    if (!m_engaged)
        co_return QStringLiteral("the tunnel's rules are not in place");
    co_return co_await m_helper.request("confirm");
}

QCoro::Task<void> DeviceTunnel::release()
{
    // The flags are cleared before the await, so if closing makes the helper emit lost, the
    // constructor's handler sees m_engaged false and stays silent.
    m_engaged = false;
    m_killSwitch = false;
    co_await m_helper.close();
}

QJsonObject DeviceTunnel::markerEntry() const
{
    // Only the fixed names and numbers shared with the helper; no session state goes into it.
    return QJsonObject{{QStringLiteral("table"), kTable},
                       {QStringLiteral("routeTable"), kRouteTable},
                       {QStringLiteral("mark"), kMark},
                       {QStringLiteral("link"), kLink},
                       {QStringLiteral("linkTable"), kLinkTable}};
}

QCoro::Task<QString> DeviceTunnel::removeLeftover()
{
#ifdef Q_OS_LINUX
    // Without root, the IPv4 policy rules are listed first, and the helper is skipped only when
    // `ip` was found, it exited with 0 and no rule looks up kRouteTable. A missing `ip`, a failure
    // or a rule still present all fall through to the helper's "remove".
    if (geteuid() != 0) {
        const QString ip = QStandardPaths::findExecutable(
            QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        QProcess rules;
        rules.start(ip, {QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")});
        // Waits at most five seconds; output from a process that has not finished may be
        // incomplete.
        co_await qCoro(rules).waitForFinished(5000);
        const QByteArray listed = rules.readAllStandardOutput();
        if (!ip.isEmpty() && rules.exitCode() == 0 &&
            !listed.contains(QStringLiteral("lookup %1").arg(kRouteTable).toLatin1()))
            co_return QString();
    }
#else
    co_return QString();
#endif
    // The session opened for "remove" is closed whether it succeeded or not.
    const QString refusal = co_await m_helper.request("remove");
    co_await m_helper.close();
    co_return refusal;
}
