/*
 * Puts a small shell script named gsettings first on PATH, with its values stored in a temporary
 * folder. The script and the get/set methods here share one layout: one file per schema and key,
 * named "schema key" and placed under store/. Code under test that runs gsettings therefore sees
 * values that a test wrote with set, and the reverse. The destructor restores the PATH that was
 * saved on construction.
 */
#include "fake_gsettings.h"

#include <QDir>
#include <QFile>

namespace
{

// A get for an unset key prints 0 for port, 'none' for mode and '' for anything else. A set writes
// its fourth argument followed by a newline. Any other command exits with status 1.
const char kScript[] = R"(#!/bin/sh
store="$(dirname "$0")/store"
mkdir -p "$store"
case "$1" in
get)
    if [ -f "$store/$2 $3" ]; then cat "$store/$2 $3"
    elif [ "$3" = port ]; then echo 0
    elif [ "$3" = mode ]; then echo "'none'"
    else echo "''"; fi ;;
set) printf '%s\n' "$4" > "$store/$2 $3" ;;
*) exit 1 ;;
esac
)";

} // namespace

FakeGsettings::FakeGsettings() : m_previousPath(qgetenv("PATH"))
{
    QFile script(m_dir.filePath(QStringLiteral("gsettings")));
    // If the script cannot be written, PATH stays unchanged and ok() returns false.
    if (!script.open(QIODevice::WriteOnly))
        return;
    script.write(kScript);
    script.close();
    // Only the owner may run it, which is enough for the test process that prepends it to PATH.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", m_dir.path().toUtf8() + ':' + m_previousPath);
    m_ok = true;
}

FakeGsettings::~FakeGsettings()
{
    qputenv("PATH", m_previousPath);
}

QString FakeGsettings::get(const QString &schema, const QString &key) const
{
    QFile file(m_dir.filePath(QStringLiteral("store/%1 %2").arg(schema, key)));
    if (!file.open(QIODevice::ReadOnly))
        return key == u"mode" ? QStringLiteral("'none'") : QString();
    // trimmed removes the newline that set and the script both add.
    return QString::fromUtf8(file.readAll()).trimmed();
}

void FakeGsettings::set(const QString &schema, const QString &key, const QString &value)
{
    // store/ is created here too, because the script creates it only when it runs.
    QDir().mkpath(m_dir.filePath(QStringLiteral("store")));
    QFile file(m_dir.filePath(QStringLiteral("store/%1 %2").arg(schema, key)));
    if (file.open(QIODevice::WriteOnly))
        file.write(value.toUtf8() + '\n');
}
