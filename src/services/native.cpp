#include "native.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSysInfo>
#include <QUrl>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <shellapi.h>
#else
#include <QDesktopServices>
#endif

Native::Native(QObject *parent) : QObject(parent) {}

Native *Native::instance()
{
    static Native *self = new Native;
    return self;
}

Native *Native::create(QQmlEngine *, QJSEngine *)
{
    Native *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

bool Native::openUrl(const QString &url)
{
    // Only web addresses: anything else handed to the system's handler could start a program.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != u"http" && scheme != u"https") || parsed.host().isEmpty())
        return false;
#ifdef Q_OS_WIN
    // The shell's own "open" verb: no program is looked up by a bare name from this elevated
    // process, and the encoded address carries no spaces or quotes a handler could split.
    const std::wstring address = parsed.toString(QUrl::FullyEncoded).toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32; // ShellExecuteW reports success as a value above 32
#else
    return QDesktopServices::openUrl(parsed);
#endif
}

QString Native::deviceNameFor(const QString &hostName)
{
    return hostName.isEmpty() ? QStringLiteral("Windows PC") : hostName;
}

QString Native::deviceName()
{
    return deviceNameFor(QSysInfo::machineHostName());
}

bool Native::share(const QString &text)
{
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    return true;
}
