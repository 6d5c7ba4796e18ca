/*
 * Gathers the accessibility tree of a Qt Quick window as a flat list and supplies the checks that
 * tests run over it. shownNodes walks the QAccessible interfaces depth-first from the window,
 * parent before children, and prunes each invisible subtree. Tests then filter that list with
 * interactive and decorative, and format failures with describe. For the tree to match what a
 * screen reader sees, alwaysOn must run before the application object exists, and startBus must
 * run once it does.
 */
#include "accessible_tree.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMetaEnum>
#include <QQuickWindow>
#include <QTest>

namespace accessible
{

namespace
{

// Recursion stops at depth 200, so a deep or looping tree still ends. Siblings keep the order of
// their child indexes.
void collect(QAccessibleInterface *iface, QList<Node> &out, int depth)
{
    if (!iface || !iface->isValid() || depth > 200)
        return;
    const QAccessible::State state = iface->state();
    // An invisible node is dropped together with all its descendants, because the recursion below
    // is never reached for it.
    if (state.invisible)
        return;
    Node node;
    node.role = iface->role();
    node.name = iface->text(QAccessible::Name);
    node.description = iface->text(QAccessible::Description);
    node.object = iface->object();
    // A node with no backing QObject gets an empty type, so decorative can only match it by the
    // Graphic role.
    node.type = iface->object() ? QString::fromLatin1(iface->object()->metaObject()->className())
                                : QString();
    node.focused = state.focused;
    out.append(node);
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), out, depth + 1);
}

} // namespace

bool alwaysOn()
{
    // Returns whether setting the variable succeeded.
    return qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
}

bool startBus()
{
    // The bridge exists from its first use and joins the bus when that appears. Qt's own
    // QAccessible::setActive only tells the controls that exist at that moment.
    if (QAccessible::isActive())
        return true;
    // Calling GetAddress on the well-known name makes the session bus activate the accessibility
    // bus if it is not running yet.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
    // An error reply or a timeout after 20 seconds means there is no accessibility bus to join.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return false;
    // The reply only proves the bus exists; the bridge joins it on its own, so this polls for up
    // to 20 seconds while events are processed.
    return QTest::qWaitFor([] { return QAccessible::isActive(); }, 20000);
}

QList<Node> shownNodes(QQuickWindow *window)
{
    QList<Node> nodes;
    collect(QAccessible::queryAccessibleInterface(window), nodes, 0);
    return nodes;
}

bool interactive(QAccessible::Role role)
{
    // These twelve roles count as interactive; all other roles, including NoRole, do not.
    switch (role) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::PageTab:
    case QAccessible::EditableText:
    case QAccessible::ListItem:
    case QAccessible::Link:
    case QAccessible::ComboBox:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::ButtonMenu:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

QString roleName(QAccessible::Role role)
{
    const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    const char *key = roles.valueToKey(role);
    // A value with no key in the enum comes out as its number, so a message never shows an empty
    // role.
    return key ? QString::fromLatin1(key) : QString::number(role);
}

QString describe(const Node &node)
{
    // For example, role Button, name Sign in and type QQuickButton give: Button "Sign in"
    // (QQuickButton).
    return QStringLiteral("%1 \"%2\" (%3)").arg(roleName(node.role), node.name, node.type);
}

bool decorative(const Node &node)
{
    if (node.role == QAccessible::Graphic)
        return true;
    // The match is by prefix because generated QML type names carry a numeric suffix, as in
    // "Icon_QMLTYPE_12".
    for (const char *type : {"Icon_QMLTYPE", "Logo_QMLTYPE", "IconCube_QMLTYPE",
                             "QBackground_QMLTYPE", "NetworkLayer", "ButtonNetworkItem",
                             "QQuickImage", "FocusRing_QMLTYPE", "Badge_QMLTYPE"}) {
        if (node.type.startsWith(QLatin1String(type)))
            return true;
    }
    return false;
}

} // namespace accessible
