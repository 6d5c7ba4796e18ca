#include "win_shell.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWindow>
#include <cstdio>
#include <dwmapi.h>
#include <iostream>
#include <objbase.h>
#include <windows.h>

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif

namespace WinShell
{

void attachConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!IsDebuggerPresent() || !AllocConsole())
        return;
    FILE *unused = nullptr;
    freopen_s(&unused, "CONOUT$", "w", stdout);
    freopen_s(&unused, "CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
}

ComApartment::ComApartment()
{
    m_initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

ComApartment::~ComApartment()
{
    if (m_initialized)
        CoUninitialize();
}

namespace
{

void applyTitleBarTheme(HWND hwnd)
{
    DWORD light = 1;
    DWORD size = sizeof(light);
    const LSTATUS status = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    if (status != ERROR_SUCCESS)
        return; // unreadable: keep the system's frame
    const BOOL dark = light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
}

class ColorizationFilter : public QAbstractNativeEventFilter
{
public:
    explicit ColorizationFilter(QWindow *window) : m_window(window) {}
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "windows_generic_MSG" || !m_window)
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED && msg->hwnd == HWND(m_window->winId()))
            applyTitleBarTheme(msg->hwnd);
        return false;
    }

private:
    QPointer<QWindow> m_window;
};

} // namespace

void followSystemTitleBarTheme(QWindow *window)
{
    applyTitleBarTheme(HWND(window->winId()));
    static ColorizationFilter *filter = nullptr;
    if (!filter) {
        filter = new ColorizationFilter(window);
        QCoreApplication::instance()->installNativeEventFilter(filter);
    }
}

} // namespace WinShell
#endif
