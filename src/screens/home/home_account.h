#pragma once

#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>
#include <QTimer>
#include <QVariantMap>

// The account side of the home tab: the e-mail of the top bar, the quota card, the update notice
// and the announcement banner, and the refresh of the account data (every 60 seconds, on return
// to the foreground and on pull to refresh). Rebuilt whenever AppState or the language changes.
class HomeAccount : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email NOTIFY changed)
    // {fraction, percent, finished, plan, status, figures, bonus ("" when none), footer}
    Q_PROPERTY(QVariantMap quota READ quota NOTIFY changed)
    // {text} when an optional update is offered, else empty
    Q_PROPERTY(QVariantMap update READ update NOTIFY changed)
    // {id, plain, title, body, showBody} of the first announcement not dismissed, else empty
    Q_PROPERTY(QVariantMap announcement READ announcement NOTIFY changed)

public:
    static constexpr int kRefreshMs = 60000;

    explicit HomeAccount(QObject *parent = nullptr);

    QString email() const;
    QVariantMap quota() const;
    QVariantMap update() const;
    QVariantMap announcement() const;

    // Time between two quiet refreshes of the account data (kRefreshMs unless changed).
    void setRefreshInterval(int ms) { m_refreshTimer.setInterval(ms); }

    Q_INVOKABLE void refresh(); // pull to refresh; `refreshed()` when done
    Q_INVOKABLE void openUpdate();
    Q_INVOKABLE void dismissAnnouncement();

    // The address the update notice opens: the update's own, else the website's download anchor.
    static QString updateUrl(const QVariantMap &update);

Q_SIGNALS:
    void changed();
    void refreshed();

private:
    void onApplicationState(Qt::ApplicationState state);

    QTimer m_refreshTimer;
    Qt::ApplicationState m_appState = Qt::ApplicationActive;
};
