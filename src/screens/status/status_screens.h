#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantMap>

// What the maintenance and update-required screens show, taken from AppState's `info` and
// `announcements` as they are at the moment, in the current language.
class StatusScreens : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString maintenanceBody READ maintenanceBody NOTIFY changed)
    Q_PROPERTY(QString updateBody READ updateBody NOTIFY changed)
    Q_PROPERTY(QString latestVersionLine READ latestVersionLine NOTIFY changed)
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY changed)

public:
    static StatusScreens *instance();
    static StatusScreens *create(QQmlEngine *, QJSEngine *);

    // The rules, on explicit inputs.
    static QString maintenanceBody(const QVariantList &announcements);
    static QString updateBody(const QVariantMap &update);
    static QString latestVersionLine(const QVariantMap &update);
    static QString downloadUrl(const QVariantMap &update);

    QString maintenanceBody() const;
    QString updateBody() const;
    QString latestVersionLine() const;
    QString downloadUrl() const;

Q_SIGNALS:
    void changed();

private:
    explicit StatusScreens(QObject *parent = nullptr);
    QVariantMap update() const; // info.update, or an empty map
};
