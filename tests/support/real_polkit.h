#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

// The real pkexec and polkitd for one test (root only): a system bus and polkitd started here
// (their PIDs known, ended here), the tunnel helper and its policy installed where the package
// puts them, a throw-away user with a password who is also the administrator polkit asks for,
// and its rules. Everything goes away with the object.
class RealPolkit
{
public:
    static inline const QString kHelper = QStringLiteral("/usr/libexec/qarnvpn/qarn-tunnel-helper");
    static inline const QString kAction = QStringLiteral("org.qarnvpn.tunnel-helper");

    RealPolkit() = default;
    ~RealPolkit();
    RealPolkit(const RealPolkit &) = delete;
    RealPolkit &operator=(const RealPolkit &) = delete;

    // Why this machine cannot have it (not root, pkexec missing, a qarnvpn package installed, a
    // system bus already running); empty when it can.
    static QString unavailable();

    // helper: the built tunnel helper; policy: its policy file.
    bool up(const QString &helper, const QString &policy);
    QString error() const { return m_error; }

    uid_t uid() const { return m_uid; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }

    // Polkit's answer for the user and the action: YES, NO, or nothing (the policy's default,
    // which asks for a password); returns once polkitd answers so.
    bool setResult(std::optional<bool> allowed);
    // polkitd started afresh: the authorisations it kept (auth_admin_keep) are gone, as after
    // their few minutes, and so is every agent registered with it.
    bool forgetAuthorisations();

private:
    bool startPolkitd();
    void stopPolkitd();
    void down();
    bool writeRules(const QString &result);
    int check(); // pkcheck's exit code for a process of the user

    QString m_error;
    QString m_user;
    QString m_password;
    uid_t m_uid = 0;
    qint64 m_bus = 0;
    QProcess m_polkitd;
    QStringList m_installed; // files to remove
    QStringList m_folders;   // folders made here, removed when empty
    bool m_userMade = false;
};

// pkttyagent registered for one process (the client that runs pkexec) on a pseudo-terminal of
// its own, answering every password prompt with the same password, counting them. Never waits on
// a person: a test that gets no prompt simply sees none.
class PasswordAgent
{
public:
    PasswordAgent() = default;
    ~PasswordAgent();
    PasswordAgent(const PasswordAgent &) = delete;
    PasswordAgent &operator=(const PasswordAgent &) = delete;

    // Returns once the agent is registered for subject (false when it did not within seconds).
    bool start(qint64 subject, const QString &password);
    // Answers what was asked meanwhile; the number of prompts so far.
    int prompts();
    QByteArray transcript() const { return m_seen; }

private:
    pid_t m_pid = -1;
    int m_terminal = -1;
    QByteArray m_password;
    QByteArray m_seen;
    qsizetype m_scanned = 0;
    int m_prompts = 0;
};
