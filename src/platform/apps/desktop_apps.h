#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The applications installed for the desktop, as its menus list them: the XDG desktop entries
// of type Application that are not hidden, by their desktop id (the entry's path under an
// `applications` folder, '/' read as '-', without ".desktop"), with the name in the user's
// language and an icon file where one is found.
struct DesktopApp {
    QString id;
    QString name;
    QString icon; // a file URL, or empty
    bool operator==(const DesktopApp &) const = default;
};

namespace DesktopApps
{

// The `applications` folders, most important first ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
QStringList folders();
// Every application in `folders`, sorted by name; an id found twice is the first folder's.
QList<DesktopApp> scan(const QStringList &folders, const QString &language);
// One entry's text; nullopt-like empty id when it is not listed (hidden, not an application).
DesktopApp parse(const QString &id, const QByteArray &text, const QString &language);
// The icon's file: an absolute path as given, else a size-48-or-larger hicolor or pixmaps file.
QString iconFile(const QString &icon);

} // namespace DesktopApps
