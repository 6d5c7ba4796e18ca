#pragma once

#include <QtGlobal>

class QWindow;

// The pieces of the Windows shell that have no counterpart elsewhere; each does nothing on
// other systems.
namespace WinShell
{

// Console output: attach to the parent's console; without one but under a debugger, open a
// console of our own and send standard output and error to it.
void attachConsole();

// COM for this thread as a single-threaded apartment, for the life of the object.
class ComApartment
{
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;

private:
    bool m_initialized = false;
};

// Draws the window's frame dark exactly when the user's "AppsUseLightTheme" is 0, and again
// whenever the system reports a change of the colourisation colour.
void followSystemTitleBarTheme(QWindow *window);

} // namespace WinShell
