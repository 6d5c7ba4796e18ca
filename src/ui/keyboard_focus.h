#pragma once

#include <QObject>
#include <QQmlEngine>

class QQuickItem;

// How the focus last moved, for the focus ring: `fromKeyboard` turns true when Tab, Shift+Tab or a
// shortcut moves the focus and false at any press of a mouse button or touch, so the ring shows
// only for keyboard users. It also lets the keyboard press what it focuses: Enter and Return press
// a focused button or switch as Space does, and Space, Enter and Return run the accessible press
// action of a drawn item that declares one (a card, a chip, a tab of the tab bar), so an item
// gets its keyboard use from the same declaration that names it for a screen reader.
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

Q_SIGNALS:
    void fromKeyboardChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit KeyboardFocus(QObject *parent = nullptr);
    void setFromKeyboard(bool on);
    // The item's key press, when the key presses it; true when handled.
    bool press(QQuickItem *item, QEvent *event);

    bool m_fromKeyboard = false;
};
