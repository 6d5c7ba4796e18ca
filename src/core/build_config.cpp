/*
 * Resolves the build's service addresses and fixed values, letting environment variables replace
 * the addresses at run time. The API and speed-test bases pass through addressRefusal, so an empty
 * or refused override silently falls back to the compiled-in value; the website and probe address
 * accept any non-empty value. Trailing slashes are stripped from every address so callers can
 * append a path that starts with "/".
 */
#include "build_config.h"

#include "qarn_config.h"

#include <QHostAddress>
#include <QUrl>

namespace {

QString withoutTrailingSlashes(QString address)
{
    while (address.endsWith(u'/'))
        address.chop(1);
    return address;
}

QString fromEnv(const char *name, const char *fallback)
{
    const QString value = qEnvironmentVariable(name);
    return withoutTrailingSlashes(value.isEmpty() ? QString::fromUtf8(fallback) : value);
}

// A service address from the environment, unless it would send the service's traffic in the clear.
QString serviceAddressFromEnv(const char *name, const char *fallback)
{
    const QString value = qEnvironmentVariable(name);
    // Same check that overrideRefusal reports, so an override that would be refused there is never
    // used here.
    if (value.isEmpty() || !BuildConfig::addressRefusal(QString::fromLatin1(name), value).isEmpty())
        return withoutTrailingSlashes(QString::fromUtf8(fallback));
    return withoutTrailingSlashes(value);
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

namespace BuildConfig {

QString apiBase() { return serviceAddressFromEnv("QARN_API_BASE", QARN_BUILD_API_BASE); }
QString website() { return fromEnv("QARN_WEBSITE", QARN_BUILD_WEBSITE); }

QString speedTestBase()
{
    const QString base = serviceAddressFromEnv("QARN_SPEEDTEST_BASE", QARN_BUILD_SPEEDTEST_BASE);
    // A package is configured with its own speed-test base; only development builds borrow.
    return base.isEmpty() && !QARN_BUILD_PACKAGE ? apiBase() : base;
}

QString probeUrl()
{
    const QString chosen = fromEnv("QARN_PROBE_URL", QARN_BUILD_PROBE_URL);
    if (!chosen.isEmpty())
        return chosen;
    // Plain http: a TLS handshake a minute would cost an idle tunnel several times more.
    QUrl api(apiBase());
    if (api.scheme() != u"http") {
        api.setScheme(QStringLiteral("http"));
        api.setPort(-1);
    }
    api.setPath(QStringLiteral("/"));
    return api.toString();
}

QString dataDir() { return qEnvironmentVariable("QARN_DATA_DIR"); }
QString platform() { return QStringLiteral(QARN_BUILD_PLATFORM); }
QString versionName() { return QStringLiteral(QARN_BUILD_VERSION_NAME); }
int versionCode() { return QARN_BUILD_VERSION_CODE; }
QString fontDir() { return QStringLiteral(QARN_BUILD_FONT_DIR); }

QString addressRefusal(const QString &name, const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http"))
        return QStringLiteral("%1 refused: not an http:// or https:// address").arg(name);
    if (scheme == u"http" && !isLoopbackHost(url.host()))
        return QStringLiteral("%1=%2 refused: plain http:// is allowed only to this machine "
                              "(127.0.0.0/8, ::1, localhost); use https://")
            .arg(name, url.toDisplayString(QUrl::RemoveUserInfo));
    return {};
}

QString overrideRefusal()
{
    // The order decides which refusal is returned when both variables are refused.
    for (const char *name : {"QARN_API_BASE", "QARN_SPEEDTEST_BASE"}) {
        const QString value = qEnvironmentVariable(name);
        if (value.isEmpty())
            continue;
        const QString refusal = addressRefusal(QString::fromLatin1(name), value);
        if (!refusal.isEmpty())
            return refusal;
    }
    return {};
}

} // namespace BuildConfig
