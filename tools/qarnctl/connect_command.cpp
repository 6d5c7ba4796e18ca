/*
 * Runs the `connect` command. parse turns the arguments into Options; exec starts the event loop
 * and queues run, which checks the link, clears what a crashed run left, asks permission and
 * starts the core through m_core while m_keeper watches it. Core status, keeper and signal events
 * all come back on the loop: onStatus and tellHealth print state, speeds and health, onGaveUp and
 * the core's own end choose between waiting under the kill switch and exiting, and onSignal leads
 * to shutDown. m_phase moves Preparing, Running, Stopping, Done, and every exit from the running
 * loop goes through finish.
 */
#include "connect_command.h"

#include "link_check.h"
#include "core/build_config.h"
#include "platform/vpncore/links/link_converter.h"
#include "ui/format.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace
{

void out(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout); // read line by line by scripts and tests
}

void err(const QString &line)
{
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

// Names the connection after the link's decoded #fragment. A link ending in #Home%201 gives
// "QarnVPN · Home 1"; a missing or blank fragment gives "QarnVPN · qarnctl".
QString connectionName(const QString &link)
{
    const QString fragment = QUrl(link).fragment(QUrl::FullyDecoded).trimmed();
    return QStringLiteral("QarnVPN · ") +
           (fragment.isEmpty() ? QStringLiteral("qarnctl") : fragment);
}

} // namespace

namespace
{

// --except APP, --only APP, --bypass RANGE|HOST (as one word or two): false when `arg` is
// none of them; a value that cannot be used goes to *error.
bool routingOption(const QStringList &args, int *i, AppRoutingChoice *routing, QString *error)
{
    const QString &arg = args.at(*i);
    QString value;
    QString name;
    for (const char *option : {"--except", "--only", "--bypass"}) {
        const QString o = QLatin1String(option);
        if (arg == o) {
            name = o;
            // The value is the next argument, and *i moves past it so the caller's loop skips it.
            // With nothing left the option is still claimed (true), so the caller reports the
            // error instead of printing usage.
            if (++*i >= args.size()) {
                *error = o + QStringLiteral(" needs a value");
                return true;
            }
            value = args.at(*i);
        } else if (arg.startsWith(o + u'=')) {
            name = o;
            value = arg.mid(o.size() + 1);
        }
    }
    // No option matched: *i is unchanged and the caller tries its other forms.
    if (name.isEmpty())
        return false;
    // The caller stops at any non-empty error, so the appended bypass only counts when bypassError
    // returned empty.
    if (name == u"--bypass") {
        *error = AppRouting::bypassError(value);
        routing->bypass.append(value);
        return true;
    }
    const AppRoutingMode mode = name == u"--only" ? AppRoutingMode::Only : AppRoutingMode::Except;
    // All apps share one mode. The first --only or --except fixes it, and a later option of the
    // other kind is refused: `--only a --except b` fails at b. Repeating the same kind just adds
    // apps.
    if (!routing->apps.isEmpty() && routing->mode != mode)
        *error = QStringLiteral("--only and --except cannot be mixed");
    else
        *error = AppRouting::appError(value);
    routing->mode = mode;
    routing->apps.append(value);
    return true;
}

} // namespace

std::optional<ForegroundTunnel::Options> ForegroundTunnel::parse(const QStringList &args,
                                                                 QString *error)
{
    Options options;
    // Defaults before any argument: whole-device mode, kill switch off, no routing lists.
    options.tunnel = TunnelOptions{TunnelMode::WholeDevice, false};
    bool haveLink = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        QString mode;
        if (arg == u"--kill-switch") {
            options.tunnel.killSwitch = true;
            continue;
        }
        QString why;
        // Routing options are tried before --mode and the link, and they consume their own value.
        // An app path given after --only is therefore never taken as the link.
        if (routingOption(args, &i, &options.tunnel.routing, &why)) {
            if (!why.isEmpty()) {
                if (error)
                    *error = why;
                // A routing value that cannot be used gives nullopt with the reason, which main
                // prints with status 64.
                return std::nullopt;
            }
            continue;
        }
        if (arg == u"--mode") {
            if (++i >= args.size())
                return std::nullopt;
            mode = args.at(i);
        } else if (arg.startsWith(u"--mode=")) {
            mode = arg.mid(7);
        } else if (!arg.startsWith(u"--") && !haveLink) {
            options.link = arg;
            haveLink = true;
            continue;
        } else {
            return std::nullopt;
        }
        // Only full and proxy are accepted. The empty value from a bare `--mode=` is refused too.
        if (mode == u"full")
            options.tunnel.mode = TunnelMode::WholeDevice;
        else if (mode == u"proxy")
            options.tunnel.mode = TunnelMode::SystemProxy;
        else
            return std::nullopt;
    }
    if (!haveLink)
        return std::nullopt;
    return options;
}

ForegroundTunnel::ForegroundTunnel(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    // Every source of events is wired before exec: core status, the keeper's health, reconnects,
    // sign-in pages and giving up, and the signal pipe.
    connect(&m_core, &CoreBackend::status, this, &ForegroundTunnel::onStatus);
    connect(&m_core, &CoreBackend::wholeDeviceUnavailable, this, [](const QString &reason) {
        err(QStringLiteral("whole-device mode unavailable (%1): running in system-proxy mode")
                .arg(reason));
    });
    m_keeper.setProbeUrl(QUrl(BuildConfig::probeUrl()));
    connect(&m_keeper, &ConnectionKeeper::healthChanged, this, &ForegroundTunnel::tellHealth);
    // Only the start of a reconnect is printed. Setting m_lastState makes the core's next
    // CONNECTING or CONNECTED differ from it, so that state gets printed.
    connect(&m_keeper, &ConnectionKeeper::reconnectingChanged, this, [this](bool on) {
        if (on) {
            m_lastState = QStringLiteral("reconnecting");
            out(QStringLiteral("state: reconnecting"));
        }
    });
    connect(&m_keeper, &ConnectionKeeper::signInNeededChanged, this, [](bool needed) {
        if (needed)
            err(QStringLiteral("the network answers with a sign-in page: stop qarnctl to reach it"));
    });
    connect(&m_keeper, &ConnectionKeeper::gaveUp, this, &ForegroundTunnel::onGaveUp);
    connect(&m_signals, &SignalPipe::received, this, &ForegroundTunnel::onSignal);
}

int ForegroundTunnel::exec()
{
    // Without the signal pipe a SIGINT would end the process with the tunnel still up. So it
    // refuses with status 1 before anything is touched.
    if (!m_signals.ok()) {
        err(QStringLiteral("cannot watch for signals; not starting a tunnel that could not be "
                           "stopped cleanly"));
        return 1;
    }
    // run is queued rather than called, so any finish it reaches calls QCoreApplication::exit
    // while the loop is running. An exit before exec starts would do nothing.
    QTimer::singleShot(0, this, [this] { run(); });
    return QCoreApplication::exec();
}

QCoro::Task<> ForegroundTunnel::run()
{
    // The check of `check`, word for word, before anything on the machine changes.
    const CoreInfo found = co_await CoreInfo::discover();
    const LinkCheck check = co_await checkLink(m_options.link, found);
    // A refusal exits with status 2, the same status `check` gives for this link.
    if (!check.refusal.isEmpty()) {
        err(check.refusal);
        finish(2);
        co_return;
    }
    QString failure;
    // The core steps report failure by exception. The reason is only recorded here, because
    // co_await is not allowed inside a catch handler and the cleanup below needs one.
    try {
        m_core.setCore(found);
        co_await m_core.initialize();
        out(QStringLiteral("core: %1 %2 %3")
                .arg(m_core.core().kindName(), m_core.core().version, m_core.core().path));
        // What a crashed run left (proxy setting, core, marker) goes first, as at the
        // application's start.
        co_await m_core.stop();
        // A signal during the steps above only set m_stopAsked. Here nothing new has been started
        // yet, so the program exits 0 without a tunnel.
        if (m_stopAsked) {
            finish(0);
            co_return;
        }
        if (!co_await m_core.requestPermission()) {
            err(QStringLiteral("not allowed to create the tunnel here"));
            finish(1);
            co_return;
        }
        m_core.setTunnelOptions(m_options.tunnel);
        CoreStartRequest request;
        request.config = check.config;
        // The local ports are read from the converted configuration for the proxy line printed at
        // CONNECTED.
        m_ports = LinkConverter::portsOf(QJsonDocument::fromJson(check.config.toUtf8()).object());
        request.name = connectionName(m_options.link);
        request.disconnectLabel = QStringLiteral("Disconnect");
        co_await m_core.start(request);
        // The keeper is handed the same request the core was started with.
        m_keeper.begin(request);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        err(QStringLiteral("could not connect: ") + failure);
        co_await m_core.stop(); // whatever half of it started
        finish(1);
        co_return;
    }
    // From here onSignal stops the tunnel itself. A signal that came during the last steps is
    // acted on just below.
    m_phase = Phase::Running;
    if (m_stopAsked)
        co_await shutDown();
}

void ForegroundTunnel::onStatus(const CoreStatus &status)
{
    // A core replaced or dead while the keeper wants the tunnel: the keeper has the word.
    const bool kept = m_keeper.wanted() && status.state != u"CONNECTING" &&
                      status.state != u"CONNECTED";
    if (kept)
        return;
    // Only state changes are printed. The repeated CONNECTED statuses add only the speed line.
    if (status.state != m_lastState) {
        m_lastState = status.state;
        out(QStringLiteral("state: ") + status.state);
        if (status.state == u"CONNECTED")
            out(QStringLiteral("proxy: socks5 127.0.0.1:%1, http 127.0.0.1:%2")
                    .arg(m_ports.socks)
                    .arg(m_ports.http));
    }
    // Each CONNECTED status prints a speed line and lets tellHealth report any change of health.
    if (status.state == u"CONNECTED") {
        tellHealth();
        out(QStringLiteral("speed: down %1, up %2 (%3 s, %4 down, %5 up)")
                .arg(fmtSpeed(status.downSpeed), fmtSpeed(status.upSpeed))
                .arg(status.duration)
                .arg(fmtBytes(status.downTotal), fmtBytes(status.upTotal)));
        return;
    }
    // Past this point there is a DISCONNECTED while running that the keeper does not claim.
    // m_ended makes it count only once.
    if (status.state != u"DISCONNECTED" || m_phase != Phase::Running || m_ended)
        return;
    // The core ended on its own. With the kill switch the machine stays blocked until the user
    // stops this program; without it there is nothing left to run.
    m_ended = true;
    if (m_options.tunnel.killSwitch)
        return;
    err(QStringLiteral("the tunnel ended unexpectedly"));
    finish(1);
}

void ForegroundTunnel::tellHealth()
{
    // Silent unless the keeper wants the tunnel. m_toldHealth starts empty, so the first call
    // prints. Any health other than Good or Unstable reads as "no signal".
    if (!m_keeper.wanted())
        return;
    const Health health = m_keeper.health();
    const QString word = health == Health::Good       ? QStringLiteral("good")
                         : health == Health::Unstable ? QStringLiteral("unstable")
                                                      : QStringLiteral("no signal");
    if (word == m_toldHealth)
        return;
    m_toldHealth = word;
    out(QStringLiteral("health: ") + word);
}

void ForegroundTunnel::onGaveUp(const QString &reason)
{
    err(QStringLiteral("the tunnel cannot be restarted: ") + reason);
    m_keeper.end();
    // onStatus may have held back the core's DISCONNECTED while the keeper wanted the tunnel, so
    // it is printed here. It is also recorded in m_lastState so a later one is not repeated.
    out(QStringLiteral("state: DISCONNECTED"));
    m_lastState = QStringLiteral("DISCONNECTED");
    // m_ended also keeps onStatus from ending the program again on a later DISCONNECTED.
    m_ended = true;
    // With the kill switch the phase stays Running, so a later signal still goes through shutDown
    // and exits 0.
    if (m_options.tunnel.killSwitch) {
        err(QStringLiteral("the connection dropped: traffic stays blocked until qarnctl is "
                           "stopped (Ctrl+C)"));
        return;
    }
    finish(1);
}

void ForegroundTunnel::onSignal(int signal)
{
    if (m_phase == Phase::Stopping || m_phase == Phase::Done || m_stopAsked)
        return; // already on the way out
    err(QStringLiteral("signal %1: disconnecting").arg(signal));
    m_stopAsked = true;
    // While preparing, run() looks at m_stopAsked after its current step: a stop now could
    // miss the core that step is starting.
    if (m_phase == Phase::Running)
        shutDown();
}

QCoro::Task<> ForegroundTunnel::shutDown()
{
    // Runs only from Running. The keeper is ended before the core is stopped, so it does not
    // restart the core that stop takes down; then the program exits 0.
    if (m_phase != Phase::Running)
        co_return;
    m_phase = Phase::Stopping;
    m_keeper.end();
    co_await m_core.stop();
    finish(0);
}

void ForegroundTunnel::finish(int status)
{
    // Only the first call counts. For example, finish(1) from onStatus followed by finish(0)
    // leaves status 1.
    if (m_phase == Phase::Done)
        return;
    m_phase = Phase::Done;
    QCoreApplication::exit(status);
}
