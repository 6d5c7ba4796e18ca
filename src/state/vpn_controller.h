#pragma once

#include <QObject>
#include <QQmlEngine>

// The one owner of the VPN core: connection state, speeds and connected time.
class VpnController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static VpnController *instance();
    static VpnController *create(QQmlEngine *, QJSEngine *);

    Q_INVOKABLE void init();

Q_SIGNALS:
    void changed();

private:
    explicit VpnController(QObject *parent = nullptr);
};
