#include "build_config.h"

#include "qarn_config.h"

namespace {

QString fromEnv(const char *name, const char *fallback)
{
    const QString value = qEnvironmentVariable(name);
    QString result = value.isEmpty() ? QString::fromUtf8(fallback) : value;
    while (result.endsWith(u'/'))
        result.chop(1);
    return result;
}

} // namespace

namespace BuildConfig {

QString apiBase() { return fromEnv("QARN_API_BASE", QARN_BUILD_API_BASE); }
QString website() { return fromEnv("QARN_WEBSITE", QARN_BUILD_WEBSITE); }

QString speedTestBase()
{
    const QString base = fromEnv("QARN_SPEEDTEST_BASE", QARN_BUILD_SPEEDTEST_BASE);
    return base.isEmpty() ? apiBase() : base;
}

QString dataDir() { return qEnvironmentVariable("QARN_DATA_DIR"); }
QString platform() { return QStringLiteral(QARN_BUILD_PLATFORM); }
QString versionName() { return QStringLiteral(QARN_BUILD_VERSION_NAME); }
int versionCode() { return QARN_BUILD_VERSION_CODE; }

} // namespace BuildConfig
