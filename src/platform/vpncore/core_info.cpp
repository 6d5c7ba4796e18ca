/*
 * Finds and identifies the VPN core executable and judges configurations against it. locate()
 * picks a path, probe() runs it with -version and fromBanner() reads the kind and version from
 * what it prints; discover() chains the two. refusal() names the first thing a v2ray core cannot
 * carry, and shortfall() names what it would carry without. testConfig() hands a configuration to
 * the core's own -test run and turns a rejection into a short message with the outbounds' secrets
 * masked. runArguments() and testArguments() give each kind's command line.
 */
#include "core_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <qcoro/qcoroprocess.h>

namespace
{

QString executableNextToUs(const QString &name)
{
    // applicationDirPath() needs a QCoreApplication; without one there is no folder to look in.
    if (!QCoreApplication::instance())
        return {};
#ifdef Q_OS_WIN
    const QString file = name + QStringLiteral(".exe");
#else
    const QString file = name;
#endif
    const QFileInfo info(QDir(QCoreApplication::applicationDirPath()).filePath(file));
    return info.isExecutable() ? info.absoluteFilePath() : QString();
}

int majorOf(const QString &version)
{
    // The number before the first dot: "4.45.2" gives 4, and an empty or non-numeric version gives
    // 0.
    return version.section(u'.', 0, 0).toInt();
}

// The user ids and passwords of the outbounds, which a core's complaint may quote.
QStringList secretsOf(const QJsonObject &config)
{
    QStringList secrets;
    // Gathers every non-empty id, password and pass value of one entry.
    const auto take = [&secrets](const QJsonObject &entry) {
        for (const char *key : {"id", "password", "pass"}) {
            const QString value = entry.value(QLatin1String(key)).toString();
            if (!value.isEmpty())
                secrets.append(value);
        }
    };
    for (const QJsonValue &out : config.value(QStringLiteral("outbounds")).toArray()) {
        const QJsonObject settings = out.toObject().value(QStringLiteral("settings")).toObject();
        // Both lists are searched, and in each the server entry itself as well as every user under
        // it.
        for (const char *list : {"vnext", "servers"}) {
            for (const QJsonValue &server : settings.value(QLatin1String(list)).toArray()) {
                take(server.toObject());
                for (const QJsonValue &user :
                     server.toObject().value(QStringLiteral("users")).toArray())
                    take(user.toObject());
            }
        }
    }
    return secrets;
}

} // namespace

QString CoreInfo::kindName() const
{
    switch (kind) {
    case Kind::Xray:
        return QStringLiteral("xray");
    case Kind::V2Ray:
        return QStringLiteral("v2ray");
    case Kind::None:
        break;
    }
    return QStringLiteral("none");
}

QString CoreInfo::locate()
{
    // QARN_CORE overrides the whole search: an executable path is used as it is, anything else is
    // looked up on PATH by name, and an empty result there is final.
    const QString forced = qEnvironmentVariable("QARN_CORE");
    if (!forced.isEmpty()) {
        const QFileInfo info(forced);
        if (info.isExecutable())
            return info.absoluteFilePath();
        return QStandardPaths::findExecutable(forced);
    }
    // Any xray or v2ray on PATH wins over a copy beside the application, and xray wins over v2ray
    // in each place.
    for (const char *name : {"xray", "v2ray"}) {
        const QString onPath = QStandardPaths::findExecutable(QLatin1String(name));
        if (!onPath.isEmpty())
            return onPath;
    }
    for (const char *name : {"xray", "v2ray"}) {
        const QString local = executableNextToUs(QLatin1String(name));
        if (!local.isEmpty())
            return local;
    }
    return {};
}

CoreInfo CoreInfo::fromBanner(const QString &path, const QString &banner)
{
    CoreInfo info;
    info.path = path;
    // Matches banners such as "V2Ray 4.45.2" or "xray v1.8", ignoring case; the word gives the
    // kind and the two or three numbers the version. Without a match only the path is set.
    static const QRegularExpression pattern(
        QStringLiteral("\\b(Xray|V2Ray)\\s+v?(\\d+\\.\\d+(?:\\.\\d+)?)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(banner);
    if (match.hasMatch()) {
        info.kind = match.captured(1).toLower() == u"xray" ? Kind::Xray : Kind::V2Ray;
        info.version = match.captured(2);
    }
    return info;
}

QCoro::Task<CoreInfo> CoreInfo::probe(QString path)
{
    if (path.isEmpty())
        co_return CoreInfo{};
    // "-version" is understood by Xray and v2ray 4 alike; v2ray 4 would start serving its
    // default configuration if given the bare word "version", so that one is never tried.
    QProcess process;
    // Merged so the banner is found whether the core prints it on standard output or standard
    // error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(path, {QStringLiteral("-version")});
    auto co = qCoro(process);
    // Awaited outside the conditions (a GCC 12 coroutine frame leak, see system_proxy_gnome).
    const bool started = co_await co.waitForStarted(5000);
    if (!started)
        co_return CoreInfo{};
    const bool finished = co_await co.waitForFinished(10000);
    if (!finished) {
        // A core that hangs is killed, and whatever it printed before is still parsed.
        process.kill();
        co_await co.waitForFinished(2000);
    }
    co_return fromBanner(path, QString::fromUtf8(process.readAll()));
}

QCoro::Task<CoreInfo> CoreInfo::discover()
{
    // An empty located path comes back from probe() as an empty CoreInfo.
    co_return co_await probe(locate());
}

QString CoreInfo::refusal(const QJsonObject &config) const
{
    if (!found())
        return QStringLiteral("no VPN core found");
    // Xray is left to its own checks; only v2ray is examined here, and only major version 4 is
    // accepted at all.
    if (kind == Kind::Xray)
        return {};

    const QString who = QStringLiteral("v2ray %1").arg(version);
    if (majorOf(version) != 4)
        return QStringLiteral("%1 is not a supported core version").arg(who);
    // Outbounds are checked in order, and the first problem found is the one returned.
    for (const QJsonValue &value : config.value(QStringLiteral("outbounds")).toArray()) {
        const QJsonObject out = value.toObject();
        const QString protocol = out.value(QStringLiteral("protocol")).toString();
        const QJsonObject settings = out.value(QStringLiteral("settings")).toObject();
        const QJsonObject stream = out.value(QStringLiteral("streamSettings")).toObject();

        if (protocol == u"hysteria")
            return QStringLiteral("%1 cannot carry Hysteria2").arg(who);
        if (protocol != u"vmess" && protocol != u"vless" && protocol != u"trojan" &&
            protocol != u"shadowsocks" && protocol != u"socks" && protocol != u"freedom" &&
            protocol != u"blackhole")
            return QStringLiteral("%1 cannot carry protocol \"%2\"").arg(who, protocol);

        for (const QJsonValue &server : settings.value(QStringLiteral("vnext")).toArray()) {
            for (const QJsonValue &user :
                 server.toObject().value(QStringLiteral("users")).toArray()) {
                const QJsonObject u = user.toObject();
                // Any flow value refuses the configuration, whatever the protocol.
                if (!u.value(QStringLiteral("flow")).toString().isEmpty())
                    return QStringLiteral("%1 ignores flow \"%2\"")
                        .arg(who, u.value(QStringLiteral("flow")).toString());
                // A missing encryption counts as none.
                if (protocol == u"vless" &&
                    u.value(QStringLiteral("encryption")).toString(QStringLiteral("none")) !=
                        u"none")
                    return QStringLiteral("%1 cannot do VLESS encryption").arg(who);
            }
        }
        for (const QJsonValue &server : settings.value(QStringLiteral("servers")).toArray()) {
            const QString method = server.toObject().value(QStringLiteral("method")).toString();
            if (method.startsWith(QStringLiteral("2022-blake3-")) ||
                method.startsWith(QStringLiteral("xchacha")))
                return QStringLiteral("%1 cannot do Shadowsocks method \"%2\"").arg(who, method);
        }

        const QString network = stream.value(QStringLiteral("network")).toString();
        static const QStringList v4Networks = {QStringLiteral("tcp"), QStringLiteral("kcp"),
                                               QStringLiteral("ws"), QStringLiteral("http"),
                                               QStringLiteral("quic")};
        // No network means the core's default and passes.
        if (!network.isEmpty() && !v4Networks.contains(network))
            return QStringLiteral("%1 cannot use transport \"%2\"").arg(who, network);

        const QString security = stream.value(QStringLiteral("security")).toString();
        // Told apart from other unknown security values because the message says the core would
        // ignore them and send traffic unprotected.
        if (security == u"reality" || security == u"xtls")
            return QStringLiteral("%1 ignores %2 and would send traffic unprotected")
                .arg(who, security.toUpper());
        if (!security.isEmpty() && security != u"none" && security != u"tls")
            return QStringLiteral("%1 cannot use security \"%2\"").arg(who, security);
        const QJsonObject tls = stream.value(QStringLiteral("tlsSettings")).toObject();
        if (tls.contains(QStringLiteral("pinnedPeerCertSha256")))
            return QStringLiteral("%1 cannot pin the server certificate").arg(who);
        if (stream.contains(QStringLiteral("finalmask")))
            return QStringLiteral("%1 cannot apply UDP masks").arg(who);
    }
    return {};
}

QString CoreInfo::shortfall(const QJsonObject &config) const
{
    // Only v2ray can fall short; Xray and a missing core return empty.
    if (kind != Kind::V2Ray)
        return {};
    QStringList missing;
    for (const QJsonValue &value : config.value(QStringLiteral("outbounds")).toArray()) {
        const QString fingerprint = value.toObject()
                                        .value(QStringLiteral("streamSettings"))
                                        .toObject()
                                        .value(QStringLiteral("tlsSettings"))
                                        .toObject()
                                        .value(QStringLiteral("fingerprint"))
                                        .toString();
        // One outbound asking for "random" gives "v2ray 4.45.2 connects without the TLS
        // fingerprint "random" (fp) the link asks for"; several are joined with commas.
        if (!fingerprint.isEmpty())
            missing.append(QStringLiteral("the TLS fingerprint \"%1\" (fp)").arg(fingerprint));
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("v2ray %1 connects without %2 the link asks for")
        .arg(version, missing.join(QStringLiteral(", ")));
}

QStringList CoreInfo::testArguments() const
{
    QStringList args = runArguments();
    // Xray's {run, -c, stdin:} becomes {run, -test, -c, stdin:}; v2ray's {-config, stdin:} becomes
    // {-test, -config, stdin:}.
    args.insert(kind == Kind::Xray ? 1 : 0, QStringLiteral("-test"));
    return args;
}

QCoro::Task<QString> CoreInfo::testConfig(CoreInfo core, QByteArray config)
{
    // The same wording refusal() uses when no core is found.
    if (!core.found())
        co_return QStringLiteral("no VPN core found");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(core.path, core.testArguments());
    auto co = qCoro(process);
    const bool started = co_await co.waitForStarted(5000);
    if (!started)
        co_return QStringLiteral("%1 did not start for its configuration test: %2")
            .arg(core.kindName(), process.errorString());
    // Closing the write channel ends standard input, so the core sees the whole configuration and
    // can run its test.
    process.write(config);
    process.closeWriteChannel();
    const bool finished = co_await co.waitForFinished(15000);
    if (!finished) {
        process.kill();
        co_await co.waitForFinished(2000);
        co_return QStringLiteral("%1 did not finish its configuration test").arg(core.kindName());
    }
    // Only a normal exit with code 0 counts as accepted; the empty string means no objection.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        co_return QString();

    // The last line is the reason ("main: failed to … > invalid UUID: …").
    QString reason;
    const QList<QByteArray> lines = process.readAll().split('\n');
    // Walks from the end and keeps the first non-empty line, so the blank line a trailing newline
    // leaves is skipped.
    for (auto line = lines.crbegin(); line != lines.crend() && reason.isEmpty(); ++line)
        reason = QString::fromUtf8(*line).trimmed();
    const QJsonObject object = QJsonDocument::fromJson(config).object();
    // Secrets are masked before the reason is cut to 300 characters, so a secret lying across the
    // cut is already replaced whole.
    for (const QString &secret : secretsOf(object))
        reason.replace(secret, QStringLiteral("***"));
    co_return QStringLiteral("%1 %2 rejects the configuration: %3")
        .arg(core.kindName(), core.version, reason.left(300));
}

QStringList CoreInfo::runArguments() const
{
    // "stdin:" makes the core read its configuration from standard input, where testConfig()
    // writes it.
    if (kind == Kind::Xray)
        return {QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin:")};
    return {QStringLiteral("-config"), QStringLiteral("stdin:")};
}
