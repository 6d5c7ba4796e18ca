#include "win_shell.h"

#ifndef Q_OS_WIN
#include <QtGlobal>

namespace WinShell
{

void attachConsole() {}
ComApartment::ComApartment() {}
ComApartment::~ComApartment() {}
void followSystemTitleBarTheme(QWindow *) {}

} // namespace WinShell
#endif
