#pragma once

#include <QString>

// Settings of the build. Each address can be replaced at run time by an environment variable so
// the client can be pointed at a local service; the rest are fixed for a given build.
namespace BuildConfig {

QString apiBase();       // QARN_API_BASE, without a trailing slash
QString website();       // QARN_WEBSITE, without a trailing slash
QString speedTestBase(); // QARN_SPEEDTEST_BASE, else the API base
QString dataDir();       // QARN_DATA_DIR, else empty (the platform's own locations)
QString platform();      // "windows"
QString versionName();   // "1.0.1"
int versionCode();       // 2

} // namespace BuildConfig
