#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QTimer>

// The application's one message host: every page shows its confirmations and failures through
// it (C++: showMessage() of format.h; QML: `Format.showMessage(text, true)`). A new message
// replaces the one on screen at once instead of queueing behind it. The bar that draws it is
// MessageBar.qml, placed once in the root window.
class MessageHost : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    // Raised by one for every message, so the bar can tell a replacement from an update.
    Q_PROPERTY(int serial READ serial NOTIFY changed)
    // Height from the window's bottom that the bar covers now (0 while hidden), written by the
    // bar: native child windows, which would hide it, keep out of it.
    Q_PROPERTY(qreal coveredHeight READ coveredHeight WRITE setCoveredHeight NOTIFY coveredChanged)

public:
    static constexpr int kShowMs = 4000;

    static MessageHost *instance();
    static MessageHost *create(QQmlEngine *, QJSEngine *);

    QString text() const { return m_text; }
    bool error() const { return m_error; }
    bool shown() const { return m_shown; }
    int serial() const { return m_serial; }
    qreal coveredHeight() const { return m_covered; }
    void setCoveredHeight(qreal height);

    Q_INVOKABLE void show(const QString &text, bool error = false);
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void changed();
    void coveredChanged();

private:
    explicit MessageHost(QObject *parent = nullptr);

    QString m_text;
    bool m_error = false;
    bool m_shown = false;
    int m_serial = 0;
    qreal m_covered = 0;
    QTimer m_timer;
};
