#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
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

    bool running() const;
    // Starts the helper if needed and sends one request line; empty on "ok", else the reason.
    QCoro::Task<QString> request(QByteArray line);
    // Asks for everything to be removed and lets the helper end.
    QCoro::Task<void> close();

Q_SIGNALS:
    // The helper ended while its rules were wanted.
    void lost();

private:
    QCoro::Task<QString> open();

    QString m_program;
    QPointer<QProcess> m_process;
    QByteArray m_pending;
};
