#pragma once

#include <QAccessible>
#include <QList>
#include <QPointer>
#include <QString>

class QQuickWindow;

// The accessibility tree of a window as a screen reader gets it (QAccessible interfaces from the
// window down), and the checks every screen must pass.
namespace accessible
{

// Asks Qt's platform bridge to stay on (QT_LINUX_ACCESSIBILITY_ALWAYS_ON), as a running screen
// reader would have it; call before the application object exists. Returns true.
bool alwaysOn();
// Starts the session's accessibility bus (at-spi2-core, activated through the session bus) and
// waits until the bridge of this process has joined it, so every control exposes itself as it
// does for a screen reader. False when there is no such bus.
bool startBus();

struct Node {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString description;
    QPointer<QObject> object;
    QString type; // the object's class, e.g. "Icon_QMLTYPE_12" or "QQuickTextField"
    bool focused = false;
};

// Every node that is shown: the subtrees of hidden items (invisible state) are left out.
QList<Node> shownNodes(QQuickWindow *window);

// Roles a user acts on; each needs a name.
bool interactive(QAccessible::Role role);
QString roleName(QAccessible::Role role);
// One line for a failure message: "Button \"Sign in\" (QQuickButton)".
QString describe(const Node &node);

// Items that only decorate: icon glyphs, the logo and other pictures, icon tiles, the animated
// background and the button's dot network. None of them may be in the tree.
bool decorative(const Node &node);

} // namespace accessible
