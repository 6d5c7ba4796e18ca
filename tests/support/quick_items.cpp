/*
 * Finds and presses items of the harness's window in tests. Searches walk the visual item tree,
 * where items made by repeaters, views and popups appear, and visible() also takes the object
 * tree. click() scrolls the nearest enclosing flickable so that the item lies within the window
 * before sending a synthetic left click at its centre.
 */
#include "quick_items.h"

#include "qml_harness.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>

namespace quick
{

namespace
{

// Depth first, parent before children, so the outer item of that name comes first.
void collect(QQuickItem *root, const QString &name, QList<QQuickItem *> &out)
{
    if (root->objectName() == name)
        out.append(root);
    for (QQuickItem *child : root->childItems())
        collect(child, name, out);
}

} // namespace

QQuickItem *byName(QQuickItem *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *hit = byName(child, objectName))
            return hit;
    }
    return nullptr;
}

QQuickItem *visible(QmlHarness &ui, const QString &objectName)
{
    if (!ui.window())
        return nullptr;
    // Object-tree matches come first and item-tree matches follow; an item found both ways appears
    // twice, which does no harm because only the first visible one is returned.
    QList<QQuickItem *> all = ui.window()->findChildren<QQuickItem *>(objectName);
    collect(ui.window()->contentItem(), objectName, all);
    for (QQuickItem *item : all) {
        if (item->isVisible())
            return item;
    }
    return nullptr;
}

// A hidden item cuts off its whole subtree, since the children of an invisible item are invisible
// too.
QQuickItem *withText(QQuickItem *root, const QString &text)
{
    if (!root || !root->isVisible())
        return nullptr;
    if (root->property("text").toString() == text)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *hit = withText(child, text))
            return hit;
    }
    return nullptr;
}

namespace
{

// Scrolls the page that holds the item until the item is within the window, as a user would
// before pressing it.
void scrollIntoView(QQuickItem *item, const QQuickWindow *window)
{
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable"))
            continue;
        // Example: a flickable 600 high at scene y 60 in an 860 window shows 600; an item at 700
        // with height 50 ends at 750, so with contentY 0 the wanted contentY is 750 - 600 = 150,
        // clamped into 0 … contentHeight - 600.
        const qreal top = item->mapToItem(up, QPointF()).y();
        const qreal bottom = top + item->height();
        const qreal visible = std::min(up->height(), window->height() - up->mapToScene({}).y());
        if (top >= 0 && bottom <= visible)
            return;
        const qreal contentY = up->property("contentY").toReal();
        const qreal most = std::max<qreal>(0, up->property("contentHeight").toReal() - visible);
        const qreal wanted = top < 0 ? contentY + top : contentY + bottom - visible;
        up->setProperty("contentY", std::clamp<qreal>(wanted, 0, most));
        // Only the nearest flickable is moved; outer flickables are left as they are.
        return;
    }
}

} // namespace

bool click(QmlHarness &ui, QQuickItem *item)
{
    if (!item || !item->isVisible() || !ui.window())
        return false;
    scrollIntoView(item, ui.window());
    // The click goes to the window at the item's scene position, so whatever lies on top there
    // receives it, as for a user.
    QTest::mouseClick(ui.window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    return true;
}

bool popupOpen(QmlHarness &ui, const QString &objectName)
{
    if (!ui.window())
        return false;
    // A tab kept alive by the shell and the same page pushed above it each hold their own.
    const QList<QObject *> popups = ui.window()->findChildren<QObject *>(objectName);
    return std::any_of(popups.cbegin(), popups.cend(),
                       [](QObject *popup) { return popup->property("opened").toBool(); });
}

} // namespace quick
