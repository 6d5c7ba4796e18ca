#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QTimer>

// The e-mail verification screen: the six-digit code, its confirmation, and asking for a new code
// at most once a minute after each successful request.
class VerifyController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
    Q_PROPERTY(bool canResend READ canResend NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)

public:
    explicit VerifyController(QObject *parent = nullptr);

    QString code() const { return m_code; }
    // Keeps only the digits of what was typed or pasted, at most six.
    void setCode(const QString &text);
    int secondsLeft() const { return m_secondsLeft; }
    bool canResend() const { return m_secondsLeft <= 0; }
    // The account's address from the held /me answer, empty when there is none.
    QString email() const;

    QCoro::Task<> verify();
    Q_INVOKABLE QCoro::QmlTask verifyTask() { return verify(); }
    Q_INVOKABLE void verifyFromKeyboard();
    QCoro::Task<> resend();
    Q_INVOKABLE void resendNow();
    Q_INVOKABLE void useOtherEmail();

    // Starts (or restarts) the 60-second wait, counted down once a second.
    void startWait();
    // The countdown's period; tests shorten it.
    void setTickInterval(int ms) { m_timer.setInterval(ms); }

Q_SIGNALS:
    void changed();

private:
    void tick();

    QString m_code;
    int m_secondsLeft = 0;
    QTimer m_timer;
};
