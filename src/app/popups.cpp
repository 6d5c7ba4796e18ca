/*
 * Gathers every QObject under the window, and also those under a Quick window's content item, into
 * one set so none is visited twice. It then asks each open QQuickPopup to close and returns how
 * many it found open.
 */
#include "popups.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

int Popups::closeAll(QObject *window)
{
    if (!window)
        return 0;
    QSet<QObject *> candidates;
    for (QObject *o : window->findChildren<QObject *>())
        candidates.insert(o);
    if (auto *w = qobject_cast<QQuickWindow *>(window)) {
        for (QObject *o : w->contentItem()->findChildren<QObject *>())
            candidates.insert(o);
    }
    int closed = 0;
    for (QObject *o : std::as_const(candidates)) {
        if (!o->inherits("QQuickPopup") || !o->property("opened").toBool())
            continue;
        QMetaObject::invokeMethod(o, "close");
        ++closed;
    }
    return closed;
}
