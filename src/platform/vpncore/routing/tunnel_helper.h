#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

// The client's end of qarn-tunnel-helper, the small root program that changes the machine's
// network for whole-device mode. Started once per session: directly when we are root, else
// through pkexec (the desktop's own authorisation prompt). It keeps its rules only as long as
// this end is open: whatever ends the client, the helper sees its input close and removes them.
class TunnelHelper : public QObject
{
    Q_OBJECT

public:
    explicit TunnelHelper(QObject *parent = nullptr);
    ~TunnelHelper() override;

    // Beside our executable first, then ../libexec/qarnvpn/. Empty when there is none.
    static QString locate();
    void setProgram(const QString &path) { m_program = path; }
    QString program() const { return m_program.isEmpty() ? locate() : m_program; }
    // pkexec by its full path, never through PATH: a program of the user's placed first on the
    // path would be handed the helper's arguments and ride on a kept authorisation.
    static constexpr char kPkexec[] = "/usr/bin/pkexec";
    void setPkexec(const QString &path) { m_pkexec = path; } // another authorising launcher
    QString pkexec() const;

    // How a client that is not root starts the core so that it may open transparent sockets:
    // pkexec runs the helper, which executes a copy of the core (a copy: the ambient
    // capability would not survive a core installed with file capabilities) as our user with
    // CAP_NET_ADMIN. nullopt where that cannot be had.
    struct CoreCommand {
        QString program;
        QStringList arguments;
        QString executable; // what the running core's /proc/PID/exe names
    };
    std::optional<CoreCommand> coreCommand(const QString &core, const QStringList &arguments) const;
    static constexpr char kCoreCopies[] = "/var/lib/qarnvpn"; // the helper's CoreLaunch::kCopies

    // The refusal of a helper while another one (another user's or program's session) holds
    // the machine's rules.
    static bool refusedAsBusy(const QString &reason);

    bool running() const;
    // Starts the helper if needed and sends one request line; empty on "ok", else the reason.
    QCoro::Task<QString> request(QByteArray line);
    // Asks for everything to be removed and lets the helper end.
    // (Requests: "apply …" puts the rules in but holds back what would go to the core;
    // "confirm" redirects once the helper sees the session's core holding the ports.)
    QCoro::Task<void> close();

Q_SIGNALS:
    // The helper ended while its rules were wanted.
    void lost();

private:
    QCoro::Task<QString> open();

    QString m_program;
    QString m_pkexec = QLatin1String(kPkexec);
    QPointer<QProcess> m_process;
    QByteArray m_pending;
    int m_exitCode = -1; // of the last helper, once it ended
};
