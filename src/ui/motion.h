#pragma once

#include <QObject>
#include <QQmlEngine>

// Whether the system lets us animate (an accessibility setting can turn animations off). When it
// does not, the page background stands still and cards do not tilt. The setting is followed
// while the program runs (Windows reports each change to the program's windows).
class Motion : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    static Motion *instance();
    static Motion *create(QQmlEngine *, QJSEngine *);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    // Reads the system setting again (at start and whenever the system reports a change).
    void refreshFromSystem();

Q_SIGNALS:
    void enabledChanged();

private:
    explicit Motion(QObject *parent = nullptr);
    bool m_enabled = true;
};
