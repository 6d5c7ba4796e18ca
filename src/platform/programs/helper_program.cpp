/*
 * Looks for an executable of the given name in the application's folder, then in
 * ../libexec/qarnvpn beside it, and returns the first one's canonical path, or empty.
 */
#include "helper_program.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace HelperProgram
{

QString locate(const QString &name)
{
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString &path :
         {here.filePath(name), here.filePath(QStringLiteral("../libexec/qarnvpn/") + name)}) {
        const QFileInfo file(path);
        if (file.isFile() && file.isExecutable())
            return file.canonicalFilePath();
    }
    return {};
}

} // namespace HelperProgram
