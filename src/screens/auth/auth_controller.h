#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <optional>
#include <utility>

// The sign-in and create-account form. The fields' texts live here as typed; field errors are
// translation keys, set only by submit() and kept until the next submit.
class AuthController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool registering READ registering WRITE setRegistering NOTIFY changed)
    Q_PROPERTY(bool passwordShown READ passwordShown WRITE setPasswordShown NOTIFY changed)
    Q_PROPERTY(bool inviteFieldShown READ inviteFieldShown WRITE setInviteFieldShown NOTIFY changed)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString emailConfirm READ emailConfirm WRITE setEmailConfirm NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
    Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
    Q_PROPERTY(QString confirmError READ confirmError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    // The amber card: only in sign-in mode and only while a session notice is held.
    Q_PROPERTY(bool noticeShown READ noticeShown NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)

public:
    explicit AuthController(QObject *parent = nullptr);

    bool registering() const { return m_registering; }
    void setRegistering(bool on);
    bool passwordShown() const { return m_passwordShown; }
    void setPasswordShown(bool on);
    bool inviteFieldShown() const { return m_inviteFieldShown; }
    // The invite field stays open for the life of the screen once opened.
    void setInviteFieldShown(bool on);
    bool remember() const { return m_remember; }
    void setRemember(bool on);
    QString email() const { return m_email; }
    void setEmail(const QString &text);
    QString emailConfirm() const { return m_emailConfirm; }
    void setEmailConfirm(const QString &text);
    QString password() const { return m_password; }
    void setPassword(const QString &text);
    QString inviteCode() const { return m_inviteCode; }
    void setInviteCode(const QString &text);
    QString emailError() const { return m_emailError; }
    QString confirmError() const { return m_confirmError; }
    QString passwordError() const { return m_passwordError; }
    bool noticeShown() const;
    QString noticeText() const;

    // Runs every check of the current mode; true when all pass. The errors show under the fields.
    Q_INVOKABLE bool validate();
    // Checks, then the captcha page (create-account mode) and the request; failures are shown.
    QCoro::Task<> submit();
    Q_INVOKABLE QCoro::QmlTask submitTask() { return submit(); }
    // Enter in the password field: the same, without the button's busy guard.
    Q_INVOKABLE void submitFromKeyboard();
    // The captcha page closed: with a token, or without one (the user went back).
    Q_INVOKABLE void captchaClosed(bool hasToken, const QString &token);
    Q_INVOKABLE void openTerms();
    Q_INVOKABLE void openPrivacy();

    // Reads the remembered password when the remember box is on, and puts it into an empty
    // password field. Started once by the screen.
    QCoro::Task<> fillSavedPassword();
    Q_INVOKABLE void start();

Q_SIGNALS:
    void changed();
    // The screen opens the captcha page and reports back through captchaClosed().
    void captchaRequested();
    // The form is done; the screen drops the keyboard focus.
    void focusReleased();
    // Internal: the captcha page's answer reaches the waiting submit.
    void captchaAnswered(bool hasToken, QString token);

private:
    template <typename T> void set(T &field, const T &value);

    bool m_registering = false;
    bool m_passwordShown = false;
    bool m_inviteFieldShown = false;
    bool m_remember = true;
    QString m_email;
    QString m_emailConfirm;
    QString m_password;
    QString m_inviteCode;
    QString m_emailError;
    QString m_confirmError;
    QString m_passwordError;
    bool m_started = false;
    // The captcha page's answer to the submit that asked for it.
    std::optional<std::pair<bool, QString>> m_captchaAnswer;
};
