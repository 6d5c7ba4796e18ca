#pragma once

#include <QObject>
#include <QQmlEngine>

#include <QCoroTask>

// The settings tab: auto-connect, the tunnel mode and kill switch, the website links, sign-out
// after confirmation, the version.
class SettingsController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool autoConnect READ autoConnect WRITE setAutoConnect NOTIFY changed)
    // Whether the mode and kill-switch rows mean anything on this platform.
    Q_PROPERTY(bool modeChoice READ modeChoice NOTIFY changed)
    Q_PROPERTY(bool wholeDevice READ wholeDevice WRITE setWholeDevice NOTIFY changed)
    Q_PROPERTY(QString modeHint READ modeHint NOTIFY changed)
    Q_PROPERTY(bool killSwitch READ killSwitch WRITE setKillSwitch NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(bool confirmingLogout READ confirmingLogout NOTIFY confirmationChanged)

public:
    enum class Link { Website, Privacy, Terms };
    Q_ENUM(Link)

    explicit SettingsController(QObject *parent = nullptr);

    bool autoConnect() const;
    void setAutoConnect(bool on);
    bool modeChoice() const;
    // Both taken at the next connect; a change while a tunnel runs says so.
    bool wholeDevice() const;
    void setWholeDevice(bool on);
    QString modeHint() const; // what the chosen mode carries
    bool killSwitch() const;
    void setKillSwitch(bool on);
    static QString versionLine();
    static QString linkUrl(Link link);
    bool confirmingLogout() const { return m_confirmingLogout; }

    Q_INVOKABLE void open(Link link);
    // Sign-out asks first; `answerLogout(true)` disconnects the VPN, then signs out.
    Q_INVOKABLE void askLogout();
    Q_INVOKABLE void answerLogout(bool confirmed);

Q_SIGNALS:
    void changed();
    void confirmationChanged();

private:
    QCoro::Task<> logout();
    void sayWhenItApplies() const;

    bool m_confirmingLogout = false;
};
