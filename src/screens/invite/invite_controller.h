#pragma once

#include <QObject>
#include <QQmlEngine>

// The invitation page. Code and count are read from `/me` once, when the page is built.
class InviteController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString code READ code CONSTANT)
    Q_PROPERTY(QString count READ count CONSTANT)

public:
    explicit InviteController(QObject *parent = nullptr);

    QString code() const { return m_code; }
    QString count() const { return m_count; }
    // The three-line invitation in the current language, with the code in its second line.
    Q_INVOKABLE QString inviteMessage() const;

    Q_INVOKABLE void copy();
    Q_INVOKABLE void share();

private:
    QString m_code;
    QString m_count;
};
