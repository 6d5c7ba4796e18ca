#pragma once

#include <QObject>
#include <QQmlEngine>

class QAccessibleInterface;
class QQuickItem;

// How the focus last moved, for the focus ring: `fromKeyboard` turns true when Tab, Shift+Tab or a
// shortcut moves the focus and false at any press of a mouse button or touch, so the ring shows
// only for keyboard users. It also lets the keyboard press what it focuses: Enter and Return press
// a focused button or switch as Space does, and Space, Enter and Return run the accessible press
// action of a drawn item that declares one (a card, a chip, a tab of the tab bar), so an item
// gets its keyboard use from the same declaration that names it for a screen reader.
//
// A screen reader's press (or toggle) of a Qt Quick Controls button clicks it as Space does:
// Qt 6.4 accepts the action but looks for an invokable accessiblePressAction() that the
// buttons do not declare, so nothing would happen. (Buttons therefore declare no
// Accessible.onPressAction of their own.)
//
// Created with the first QML use; it watches the events of the whole application.
class KeyboardFocus : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool fromKeyboard READ fromKeyboard NOTIFY fromKeyboardChanged)

public:
    static KeyboardFocus *instance();
    static KeyboardFocus *create(QQmlEngine *, QJSEngine *);

    bool fromKeyboard() const { return m_fromKeyboard; }
    // The item that has the keyboard focus in the window of `item` (null when none).
    Q_INVOKABLE static QQuickItem *focusedItem(QQuickItem *item);
    // From here on, a screen reader's press or toggle of a button clicks it. Called by the root
    // view before any control exists (Qt Quick's own accessibility is set up by then).
    Q_INVOKABLE static void watchAssistantActions();

Q_SIGNALS:
    void fromKeyboardChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void clickFromAssistant();

private:
    explicit KeyboardFocus(QObject *parent = nullptr);
    static QAccessibleInterface *watchButtons(const QString &className, QObject *object);
    void listen(QObject *attached);
    void setFromKeyboard(bool on);
    // The item's key press, when the key presses it; true when handled.
    bool press(QQuickItem *item, QEvent *event);

    bool m_fromKeyboard = false;
};
