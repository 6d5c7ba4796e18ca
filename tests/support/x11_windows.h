#pragma once

#include <QSize>
#include <QString>

// Talks to the X server the tests run on (Xvfb) the way a window manager would.
namespace X11Windows
{

// Asks every viewable top-level window of process `pid` titled `title` to close, as the title
// bar's close button does (WM_DELETE_WINDOW). Returns how many windows were asked; 0 when the
// application does not run on X11.
int requestClose(qint64 pid, const QString &title);
// Presses and releases the key of `keysym` (X11 key symbol, e.g. 0xff09 for Tab) as the keyboard
// would, for whichever window has the input focus, in any program. False without X11 or the key.
bool pressKey(quint32 keysym);
// The size of the first icon image such a window offers the window manager; empty without one.
QSize iconSize(qint64 pid, const QString &title);

// Removes a property of the display's root window; false without a display.
bool removeRootProperty(const char *name);

} // namespace X11Windows
