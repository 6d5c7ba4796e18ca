#include "keyboard_focus.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QQuickItem>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqml.h>
#include <utility>

namespace
{

bool isPressKey(int key)
{
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool isButton(const QObject *item)
{
    return item->inherits("QQuickAbstractButton");
}

// Roles of drawn items that act when pressed; text fields and plain texts keep their keys.
bool pressableRole(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::PageTab:
    case QAccessible::RadioButton:
    case QAccessible::CheckBox:
    case QAccessible::ListItem:
    case QAccessible::Link:
        return true;
    default:
        return false;
    }
}

// The item's Accessible attached objects. Looked up among its children: the interface is often
// made while the first is still being built (its first event asks for it), before QML lists it
// as the item's attached object, and Qt 6.4 can then build a second one, the one that QML keeps.
QList<QObject *> accessibleAttached(QObject *item)
{
    QList<QObject *> out;
    for (QObject *child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached"))
            out << child;
    }
    return out;
}

// The one QML keeps for the item, made when there is none.
QObject *keptAttached(QObject *item)
{
    static const QMetaObject *type =
        QMetaType::fromName("QQuickAccessibleAttached*").metaObject();
    return type ? qmlAttachedPropertiesObject(item, qmlAttachedPropertiesFunction(item, type), true)
                : nullptr;
}

// The button's own Space handling, as from the keyboard: press, then release, which clicks it
// (and toggles a check box or switch).
void clickWithSpace(QQuickItem *item)
{
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(item, &space);
    }
}

} // namespace

KeyboardFocus::KeyboardFocus(QObject *parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

void KeyboardFocus::watchAssistantActions()
{
    static bool installed = false;
    if (std::exchange(installed, true))
        return;
    // Asked before Qt Quick's own factory (the later one first), it only looks at each item
    // whose interface is being made and leaves the making to Qt.
    QAccessible::installFactory(&KeyboardFocus::watchButtons);
}

QAccessibleInterface *KeyboardFocus::watchButtons(const QString &, QObject *object)
{
    if (!object || !isButton(object))
        return nullptr;
    for (QObject *attached : accessibleAttached(object))
        instance()->listen(attached);
    // Again once the item is built: by then the interface exists, so making the attached object
    // QML keeps (when there is none yet) asks no factory again.
    QMetaObject::invokeMethod(
        instance(),
        [button = QPointer<QObject>(object)] {
            if (!button)
                return;
            instance()->listen(keptAttached(button));
            for (QObject *attached : accessibleAttached(button))
                instance()->listen(attached);
        },
        Qt::QueuedConnection);
    return nullptr;
}

void KeyboardFocus::listen(QObject *attached)
{
    if (!attached)
        return;
    // Unique: the factory is asked more than once for an item.
    for (const char *action : {SIGNAL(pressAction()), SIGNAL(toggleAction())})
        connect(attached, action, this, SLOT(clickFromAssistant()), Qt::UniqueConnection);
}

void KeyboardFocus::clickFromAssistant()
{
    auto *item = qobject_cast<QQuickItem *>(sender() ? sender()->parent() : nullptr);
    if (item && item->isEnabled() && item->isVisible())
        clickWithSpace(item);
}

KeyboardFocus *KeyboardFocus::instance()
{
    static KeyboardFocus *focus = new KeyboardFocus(QCoreApplication::instance());
    return focus;
}

KeyboardFocus *KeyboardFocus::create(QQmlEngine *, QJSEngine *)
{
    KeyboardFocus *focus = instance();
    QJSEngine::setObjectOwnership(focus, QJSEngine::CppOwnership);
    return focus;
}

QQuickItem *KeyboardFocus::focusedItem(QQuickItem *item)
{
    return item && item->window() ? item->window()->activeFocusItem() : nullptr;
}

void KeyboardFocus::setFromKeyboard(bool on)
{
    if (m_fromKeyboard == on)
        return;
    m_fromKeyboard = on;
    Q_EMIT fromKeyboardChanged();
}

bool KeyboardFocus::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        setFromKeyboard(false);
        break;
    case QEvent::FocusIn:
        if (qobject_cast<QQuickItem *>(watched)) {
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason
                || reason == Qt::ShortcutFocusReason)
                setFromKeyboard(true);
            else if (reason == Qt::MouseFocusReason)
                setFromKeyboard(false);
        }
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (auto *item = qobject_cast<QQuickItem *>(watched))
            return press(item, event);
        break;
    default:
        break;
    }
    return false;
}

bool KeyboardFocus::press(QQuickItem *item, QEvent *event)
{
    auto *key = static_cast<QKeyEvent *>(event);
    // Keys reach the focused item first and then, unaccepted, its parents: act only on the first.
    if (!isPressKey(key->key()) || key->modifiers() & ~Qt::KeypadModifier || !item->window()
        || item->window()->activeFocusItem() != item)
        return false;
    if (isButton(item)) {
        if (key->key() == Qt::Key_Space)
            return false;
        // The button's own Space handling: press on the key's press, click (or toggle) on its
        // release, nothing on auto-repeat.
        QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                        key->isAutoRepeat());
        QCoreApplication::sendEvent(item, &space);
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
    if (!actions || !pressableRole(iface->role())
        || !actions->actionNames().contains(QAccessibleActionInterface::pressAction()))
        return false;
    if (!key->isAutoRepeat())
        actions->doAction(QAccessibleActionInterface::pressAction());
    return true;
}
