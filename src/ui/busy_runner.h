#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlEngine>

// The rule behind BusyButton: one run of the action at a time. A press while the action runs
// does nothing. The action may return a promise-like value (anything with `then`, such as a
// QCoro QmlTask or a JS Promise); busy lasts until it settles.
class BusyRunner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit BusyRunner(QObject *parent = nullptr) : QObject(parent) {}

    bool busy() const { return m_busy; }
    // Returns false when the press was ignored because a run is still going.
    Q_INVOKABLE bool run(const QJSValue &action);

    // Called when the action's promise settles.
    Q_INVOKABLE void settle();
    Q_INVOKABLE void settleFailed(const QJSValue &error);

Q_SIGNALS:
    void busyChanged();
    // The action failed in a way it did not handle itself; it goes on to the error hook.
    void failed(const QJSValue &error);

private:
    void setBusy(bool busy);
    bool m_busy = false;
};
