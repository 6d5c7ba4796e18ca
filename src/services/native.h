#pragma once

#include <QObject>
#include <QQmlEngine>

// The few services needed from the operating system outside the UI toolkit.
class Native : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static Native *instance();
    static Native *create(QQmlEngine *, QJSEngine *);

    // Hands an http(s) address to the system's handler (normally the default browser), without
    // waiting for it. Other schemes are refused. True when the handler was started.
    Q_INVOKABLE static bool openUrl(const QString &url);
    // This computer's host name, or "Windows PC" when it has none.
    Q_INVOKABLE static QString deviceName();
    static QString deviceNameFor(const QString &hostName);
    // Puts the text on the clipboard; always true.
    Q_INVOKABLE static bool share(const QString &text);

private:
    explicit Native(QObject *parent = nullptr);
};
