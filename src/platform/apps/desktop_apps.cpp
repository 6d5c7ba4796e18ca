/*
 * Reads desktop entry files to list installed applications. folders() builds the search order from
 * the XDG variables. scan() walks each folder, derives ids and skips ids already seen. parse()
 * turns one file's text into an entry, or an empty one, and iconFile() resolves the Icon value to
 * a file URL. The result is sorted using the user's locale.
 */
#include "desktop_apps.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>

namespace DesktopApps
{

QStringList folders()
{
    QStringList out;
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    out << home + QStringLiteral("/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    // Empty parts such as those in "a::b" are skipped, so they never become a bare
    // "/applications".
    for (const QString &dir : dirs.split(u':', Qt::SkipEmptyParts))
        out << dir + QStringLiteral("/applications");
    return out;
}

DesktopApp parse(const QString &id, const QByteArray &text, const QString &language)
{
    QHash<QString, QString> keys;
    bool inEntry = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            // Only keys inside [Desktop Entry] count; any other group header, such as a desktop
            // action, stops reading until that group appears again.
            inEntry = line == u"[Desktop Entry]";
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inEntry || line.startsWith(u'#') || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first occurrence of a key wins; a repeated Name later in the group is ignored.
        if (!keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed());
    }
    const auto yes = [&keys](const char *key) { return keys.value(QLatin1String(key)) == u"true"; };
    if (keys.value(QStringLiteral("Type")) != u"Application" || yes("NoDisplay") || yes("Hidden"))
        return {};
    // A localized key such as Name[ar] is tried first; when it is absent or empty the plain Name
    // is used, and an entry with neither is dropped.
    QString name = keys.value(QStringLiteral("Name[%1]").arg(language));
    if (name.isEmpty())
        name = keys.value(QStringLiteral("Name"));
    if (name.isEmpty())
        return {};
    return DesktopApp{id, name, iconFile(keys.value(QStringLiteral("Icon")))};
}

QString iconFile(const QString &icon)
{
    if (icon.isEmpty())
        return {};
    if (QDir::isAbsolutePath(icon))
        return QFileInfo(icon).isFile() ? QUrl::fromLocalFile(icon).toString() : QString();
    // A relative value containing '/' is not searched for and gives no icon.
    if (icon.contains(u'/'))
        return {};
    QStringList roots;
    for (const QString &data :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        roots << data + QStringLiteral("/icons/hicolor");
    for (const QString &root : std::as_const(roots)) {
        // Within each root, sizes are tried in this order with png before svg at each size, and
        // the first existing file wins; e.g. with 48x48/apps/x.svg and 64x64/apps/x.png both
        // present, the 48x48 svg is chosen.
        for (const char *size : {"48x48", "64x64", "scalable", "128x128", "256x256", "32x32"}) {
            for (const char *ext : {".png", ".svg"}) {
                const QString path = QStringLiteral("%1/%2/apps/%3%4")
                                         .arg(root, QLatin1String(size), icon, QLatin1String(ext));
                if (QFileInfo(path).isFile())
                    return QUrl::fromLocalFile(path).toString();
            }
        }
    }
    for (const char *ext : {".png", ".svg"}) {
        const QString path = QStringLiteral("/usr/share/pixmaps/") + icon + QLatin1String(ext);
        if (QFileInfo(path).isFile())
            return QUrl::fromLocalFile(path).toString();
    }
    return {};
}

QList<DesktopApp> scan(const QStringList &folders, const QString &language)
{
    QList<DesktopApp> apps;
    QSet<QString> seen;
    for (const QString &folder : folders) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The id is the path under the folder with the 8 characters of ".desktop" chopped and
            // '/' turned into '-', e.g. kde/foo.desktop becomes kde-foo.
            QString id = QDir(folder).relativeFilePath(path);
            id.chop(8);
            id.replace(u'/', u'-');
            if (seen.contains(id))
                continue;
            seen.insert(id); // hidden here hides it in later folders too, as the desktop does
            QFile file(path);
            // Files that fail to open or are larger than 1 << 20 bytes (one megabyte) are skipped,
            // but their id stays marked as seen.
            if (!file.open(QIODevice::ReadOnly) || file.size() > 1 << 20)
                continue;
            const DesktopApp app = parse(id, file.readAll(), language);
            if (!app.id.isEmpty())
                apps.append(app);
        }
    }
    std::sort(apps.begin(), apps.end(), [](const DesktopApp &a, const DesktopApp &b) {
        return a.name.localeAwareCompare(b.name) < 0;
    });
    return apps;
}

} // namespace DesktopApps
