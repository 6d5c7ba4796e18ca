#pragma once

#include <QObject>
#include <QQmlEngine>

// What the shell reads from the account: the number of unread support messages for the badge
// on the Account tab (0 when the account data or the field is missing).
class ShellController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int unread READ unread NOTIFY changed)

public:
    explicit ShellController(QObject *parent = nullptr);
    int unread() const;
    static int unreadOf(const QVariantMap &me);

Q_SIGNALS:
    void changed();
};
