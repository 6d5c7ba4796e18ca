#pragma once

#include "platform/apps/desktop_apps.h"

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>

// The page of what goes around the tunnel: the routing choice (all, only, except), the
// installed applications with a check box each (filtered by a search), and the bypassed
// destinations. Every change is stored at once and, while connected, put in force.
class RoutingController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // 0 everything through the tunnel, 1 only the checked applications, 2 all but them.
    Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY changed)
    Q_PROPERTY(QString modeHint READ modeHint NOTIFY changed)
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY appsChanged)
    // {id, name, icon, checked} of the applications the filter lets through.
    Q_PROPERTY(QVariantList apps READ apps NOTIFY appsChanged)
    Q_PROPERTY(int checkedCount READ checkedCount NOTIFY changed)
    Q_PROPERTY(QStringList destinations READ destinations NOTIFY changed)
    Q_PROPERTY(QString entryError READ entryError NOTIFY entryErrorChanged)

public:
    explicit RoutingController(QObject *parent = nullptr);

    int mode() const;
    void setMode(int mode);
    QString modeHint() const;
    QString filter() const { return m_filter; }
    void setFilter(const QString &filter);
    QVariantList apps() const;
    int checkedCount() const;
    QStringList destinations() const;
    QString entryError() const { return m_entryError; }

    Q_INVOKABLE void setChecked(const QString &id, bool checked);
    // False, with entryError said, for an entry that is no range or host name, or is listed.
    Q_INVOKABLE bool addDestination(const QString &text);
    Q_INVOKABLE void removeDestination(int index);

    // The applications to list; by default the desktop's (tests give their own).
    void setInstalled(const QList<DesktopApp> &apps);

Q_SIGNALS:
    void changed();
    void appsChanged();
    void entryErrorChanged();

private:
    void store(int mode, const QStringList &apps, const QStringList &destinations);
    void setEntryError(const QString &text);

    QList<DesktopApp> m_installed;
    QString m_filter;
    QString m_entryError;
};
