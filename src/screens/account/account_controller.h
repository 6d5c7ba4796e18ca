#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantMap>

// What the account tab shows, read from the `/me` answer that AppState holds. The tab starts no
// request; every text follows AppState's notifications (a refreshed `/me`, a new language).
class AccountController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(QString planLine READ planLine NOTIFY changed)
    Q_PROPERTY(QString untilLine READ untilLine NOTIFY changed)
    Q_PROPERTY(QString inviteSubtitle READ inviteSubtitle NOTIFY changed)
    Q_PROPERTY(int supportUnread READ supportUnread NOTIFY changed)
    Q_PROPERTY(QString devicesSubtitle READ devicesSubtitle NOTIFY changed)

public:
    explicit AccountController(QObject *parent = nullptr);

    QString email() const;
    QString planName() const;
    QString planLine() const;
    QString untilLine() const; // empty when the plan has no end date
    QString inviteSubtitle() const;
    int supportUnread() const;
    QString devicesSubtitle() const;

    // "-" for a missing device limit, else the limit as text.
    static QString deviceLimit(const QVariantMap &me);

Q_SIGNALS:
    void changed();

private:
    QVariantMap me() const;
};
