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
    QList<QQuickItem *> all = ui.window()->findChildren<QQuickItem *>(objectName);
    collect(ui.window()->contentItem(), objectName, all);
    for (QQuickItem *item : all) {
        if (item->isVisible())
            return item;
    }
    return nullptr;
}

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

bool click(QmlHarness &ui, QQuickItem *item)
{
    if (!item || !item->isVisible() || !ui.window())
        return false;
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
