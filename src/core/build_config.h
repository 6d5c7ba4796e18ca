#pragma once

#include <QString>

// Settings of the build. Each address can be replaced at run time by an environment variable so
// the client can be pointed at a local service; the rest are fixed for a given build.
namespace BuildConfig {

QString apiBase();       // QARN_API_BASE, without a trailing slash
QString website();       // QARN_WEBSITE, without a trailing slash
QString speedTestBase(); // QARN_SPEEDTEST_BASE, else the API base (not in a package build)
// QARN_PROBE_URL, else the build's, else http:// to the API's host and port (port 80 where the
// API is https://): the small request the health check sends through the tunnel. It carries
// nothing of the user's, so plain http:// to anywhere is allowed.
QString probeUrl();
QString dataDir();       // QARN_DATA_DIR, else empty (the platform's own locations)
QString platform();      // "windows"
QString versionName();   // "1.0.1"
int versionCode();       // 2
QString fontDir();       // the installed program's font folder, relative to its own folder

// Why `address`, given as the value of the variable `name`, may not be a service address: empty
// for https://, and for http:// to loopback (127.0.0.0/8, ::1, localhost); a sentence otherwise.
QString addressRefusal(const QString &name, const QString &address);
// The refusal of the first of QARN_API_BASE and QARN_SPEEDTEST_BASE that is set and refused;
// empty when both are acceptable. A refused override is never used: apiBase() and
// speedTestBase() fall back to the build's own value.
QString overrideRefusal();

} // namespace BuildConfig
