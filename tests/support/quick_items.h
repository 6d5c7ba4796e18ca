#pragma once

#include <QString>

class QQuickItem;
class QmlHarness;

// Finding and pressing items of a real window in tests. Items made by repeaters, views and
// popups are reached through the item tree; the object tree does not always hold them.
namespace quick
{

QQuickItem *byName(QQuickItem *root, const QString &objectName);
// The first visible item of that name anywhere in the harness's window (a closed dialog keeps
// its items).
QQuickItem *visible(QmlHarness &ui, const QString &objectName);
// A visible item below `root` whose `text` is exactly `text`.
QQuickItem *withText(QQuickItem *root, const QString &text);
// A left click at the item's centre; false when it is missing or hidden.
bool click(QmlHarness &ui, QQuickItem *item);
// Whether a popup (dialog, sheet) of that name is open.
bool popupOpen(QmlHarness &ui, const QString &objectName);

} // namespace quick
