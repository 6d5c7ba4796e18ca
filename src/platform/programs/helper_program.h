#pragma once

#include <QString>

namespace HelperProgram
{

// A program of ours that this one starts: beside it (a build tree, the Windows folder), or where a
// package installs helpers (libexec/qarnvpn). The canonical path, or empty when neither has it.
QString locate(const QString &name);

} // namespace HelperProgram
