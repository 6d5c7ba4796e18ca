// WinINET per-connection proxy options (Windows only).
#include "system_proxy.h"

#ifdef Q_OS_WIN

#include <windows.h>
#include <wininet.h>

#ifdef _MSC_VER
#pragma comment(lib, "wininet.lib")
#endif

namespace
{

// One snapshot of the four per-connection options. The default flags mean a direct connection,
// which is also what query() gives when WinINET cannot be asked.
struct Options {
    DWORD flags = PROXY_TYPE_DIRECT;
    QString server;
    QString bypass;
    QString autoConfigUrl;
};

Options query()
{
    // Asks the default (LAN) connection for all four options in one call.
    INTERNET_PER_CONN_OPTIONW option[4];
    option[0].dwOption = INTERNET_PER_CONN_FLAGS;
    option[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    option[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    option[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr; // the LAN / default connection
    list.dwOptionCount = 4;
    list.pOptions = option;
    DWORD size = sizeof(list);
    Options out;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return out;
    // WinINET allocates the returned strings for the caller to free with GlobalFree; a null string
    // becomes a null QString.
    auto take = [](LPWSTR text) {
        QString value = text ? QString::fromWCharArray(text) : QString();
        if (text)
            GlobalFree(text);
        return value;
    };
    out.flags = option[0].Value.dwValue;
    out.server = take(option[1].Value.pszValue);
    out.bypass = take(option[2].Value.pszValue);
    out.autoConfigUrl = take(option[3].Value.pszValue);
    return out;
}

bool set(const Options &o)
{
    // These wide strings must outlive InternetSetOptionW, since the option list points into their
    // buffers.
    std::wstring server = o.server.toStdWString();
    std::wstring bypass = o.bypass.toStdWString();
    std::wstring pac = o.autoConfigUrl.toStdWString();
    INTERNET_PER_CONN_OPTIONW option[4];
    option[0].dwOption = INTERNET_PER_CONN_FLAGS;
    option[0].Value.dwValue = o.flags;
    option[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    option[1].Value.pszValue = server.data();
    option[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    option[2].Value.pszValue = bypass.data();
    option[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    option[3].Value.pszValue = pac.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    list.dwOptionCount = 4;
    list.pOptions = option;
    const bool ok =
        InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list));
    // Tell running applications to re-read the setting.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return ok;
}

} // namespace

QCoro::Task<QJsonObject> WinInetProxy::current()
{
    // Saved even when the query failed, in which case it holds a direct connection with empty
    // strings.
    const Options before = query();
    co_return QJsonObject{{QStringLiteral("flags"), static_cast<qint64>(before.flags)},
                          {QStringLiteral("server"), before.server},
                          {QStringLiteral("bypass"), before.bypass},
                          {QStringLiteral("autoConfigUrl"), before.autoConfigUrl}};
}

QCoro::Task<void> WinInetProxy::apply(QString host, int httpPort, int socksPort)
{
    Options ours;
    // Direct plus proxy, without the autoconfig flag, so the empty autoConfigUrl is not used.
    ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    ours.server =
        QStringLiteral("http=%1:%2;https=%1:%2;socks=%1:%3").arg(host).arg(httpPort).arg(socksPort);
    // Loopback and private ranges go direct, as does <local>, which covers names without a dot.
    ours.bypass = QStringLiteral("localhost;127.*;10.*;172.16.*;192.168.*;<local>");
    set(ours);
    co_return;
}

QCoro::Task<void> WinInetProxy::restore(QJsonObject previous)
{
    Options o;
    // current() stored the flags as a JSON integer. A marker without them falls back to a direct
    // connection, and missing strings become empty.
    o.flags =
        static_cast<DWORD>(previous.value(QStringLiteral("flags")).toInteger(PROXY_TYPE_DIRECT));
    o.server = previous.value(QStringLiteral("server")).toString();
    o.bypass = previous.value(QStringLiteral("bypass")).toString();
    o.autoConfigUrl = previous.value(QStringLiteral("autoConfigUrl")).toString();
    set(o);
    co_return;
}

#endif
