#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>
#include <QVariantMap>

#include "screens/account/page_lifetime.h"

#include <QCoroTask>

#include <optional>

// The devices page: one entry per device of the `/me` answer, and removal after the user's
// confirmation. The page keeps no copy of the list; it follows AppState's notifications.
class DevicesController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    // The confirmation being asked, valid while `confirming` is true.
    Q_PROPERTY(bool confirming READ confirming NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmBody READ confirmBody NOTIFY confirmationChanged)

public:
    explicit DevicesController(QObject *parent = nullptr);

    // Each entry: id, name, subtitle, icon (a Material icon name), current.
    QVariantList devices() const;
    QString body() const;
    bool confirming() const { return m_pending.has_value(); }
    QString confirmTitle() const;
    QString confirmBody() const;

    static QString iconFor(const QVariant &platform);
    static QString nameOf(const QVariantMap &device);
    static QString subtitleOf(const QVariantMap &device);

    // Asks to remove the device at `index` of `devices`; the page shows the confirmation dialog.
    Q_INVOKABLE void askRemove(int index);
    // The dialog's answer: true removes the device, false (Cancel, dismissed) removes nothing.
    Q_INVOKABLE void answer(bool confirmed);

Q_SIGNALS:
    void changed();
    void confirmationChanged();

private:
    struct Pending {
        qint64 id;
        bool current;
        QString name;
    };
    QCoro::Task<> remove(qint64 id);

    std::optional<Pending> m_pending;
    PageLifetime m_page{this};
};
