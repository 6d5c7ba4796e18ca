#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>

// The password reset page: step 1 asks for a code, step 2 sets the new password with it.
class ForgotController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY changed)

public:
    explicit ForgotController(QObject *parent = nullptr);

    QString email() const { return m_email; }
    // Editable in step 1 only.
    void setEmail(const QString &text);
    QString code() const { return m_code; }
    void setCode(const QString &text); // digits only, at most six
    QString newPassword() const { return m_newPassword; }
    void setNewPassword(const QString &text);
    bool codeSent() const { return m_codeSent; }

    QCoro::Task<> send();
    Q_INVOKABLE QCoro::QmlTask sendTask() { return send(); }
    Q_INVOKABLE void sendAgain();
    QCoro::Task<> reset();
    Q_INVOKABLE QCoro::QmlTask resetTask() { return reset(); }

Q_SIGNALS:
    void changed();
    // The new password is set: the page closes.
    void done();

private:
    QString m_email;
    QString m_code;
    QString m_newPassword;
    bool m_codeSent = false;
};
