#pragma once

#include "platform/vpncore/core_backend.h"
#include "platform/vpncore/driver/process_core.h"
#include "signal_pipe.h"
#include "state/connection_keeper.h"

#include <QObject>
#include <QStringList>
#include <optional>

// `qarnctl connect '<link>' [--mode full|proxy] [--kill-switch] [--except APP]… [--only APP]…
// [--bypass RANGE|HOST]…`: the tunnel in the foreground,
// run by the application's own driver (same session marker, same cleanup of what a crashed run
// left). Prints each state change and, while connected, the speeds once a second. SIGINT, SIGTERM
// or SIGHUP disconnect and put everything back before the program exits with status 0. Once
// connected it also names the core's local proxies, for programs that are given one. The tunnel's
// health is one line a change (`health: good`, `health: unstable`, `health: no signal`), and
// `state: reconnecting` when it restarts the core by itself (no signal, a network change, a
// resume, the core's death); the core's own DISCONNECTING and DISCONNECTED of such a restart are
// not printed.
//
// Exit status: 0 stopped by a signal; 1 the tunnel could not start, or ended on its own without
// the kill switch; 2 the found core cannot carry the link (the message of `check`); 64 usage.
class ForegroundTunnel : public QObject
{
    Q_OBJECT

public:
    struct Options {
        QString link;
        TunnelOptions tunnel;
    };
    // The arguments after "connect"; nullopt when they are not understood, with the reason in
    // *error when a value cannot be used (else it is a matter of usage).
    static std::optional<Options> parse(const QStringList &args, QString *error = nullptr);

    explicit ForegroundTunnel(Options options, QObject *parent = nullptr);
    // Runs the event loop until the tunnel is down again; the exit status.
    int exec();

private:
    QCoro::Task<> run();
    QCoro::Task<> shutDown();
    void onStatus(const CoreStatus &status);
    void onSignal(int signal);
    void onGaveUp(const QString &reason);
    void tellHealth(); // once a change, the first time once connected
    void finish(int status);

    Options m_options;
    ProcessCore m_core;
    ConnectionKeeper m_keeper{&m_core};
    SignalPipe m_signals;
    enum class Phase { Preparing, Running, Stopping, Done };

    QString m_lastState;
    QString m_toldHealth;
    LocalPorts m_ports; // the core's local inbounds, for programs that take a proxy
    Phase m_phase = Phase::Preparing;
    bool m_ended = false;     // the core ended on its own while running
    bool m_stopAsked = false; // a signal came while preparing
};
