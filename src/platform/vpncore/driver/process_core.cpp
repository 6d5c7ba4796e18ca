#include "process_core.h"

#include "port_retry.h"
#include "tcp_connect.h"

#include <QDebug>
#include <QHostInfo>
#include <QJsonDocument>
#include <QTcpSocket>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace
{

const QString kLoopback = QStringLiteral("127.0.0.1");

bool processIsElevated()
{
#ifdef Q_OS_WIN
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = sizeof(elevation);
    const bool ok = GetTokenInformation(token, TokenElevation, &elevation, size, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated;
#else
    return true;
#endif
}

// A client that dies without its orderly stop (SIGKILL, a crash) must not leave its core serving
// the proxy ports until the next start cleans up after it.
void tieToParentLife(QProcess *process)
{
#ifdef Q_OS_LINUX
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) // died between fork and prctl
            ::_exit(1);
    });
#else
    Q_UNUSED(process);
#endif
}

// The configuration as the core gets it when the kernel counts the traffic: the converter's,
// with the proxy outbound's counters off. The stats API stays; it just reports nothing.
QJsonObject withoutOutboundCounters(QJsonObject config)
{
    QJsonObject policy = config.value(QStringLiteral("policy")).toObject();
    QJsonObject system = policy.value(QStringLiteral("system")).toObject();
    system[QStringLiteral("statsOutboundUplink")] = false;
    system[QStringLiteral("statsOutboundDownlink")] = false;
    policy[QStringLiteral("system")] = system;
    config[QStringLiteral("policy")] = policy;
    return config;
}

} // namespace

ProcessCore::ProcessCore(QObject *parent)
    : CoreBackend(parent), m_proxy(SystemProxy::platformDefault())
{
    qRegisterMetaType<CoreStatus>();
    m_probeTimer.setInterval(100);
    m_statsTimer.setInterval(1000);
    connect(&m_probeTimer, &QTimer::timeout, this, &ProcessCore::probeTick);
    connect(&m_statsTimer, &QTimer::timeout, this, &ProcessCore::statsTick);
    // Without its rules the tunnel no longer covers the machine: end the session.
    connect(&m_device, &DeviceTunnel::lost, this, [this] {
        if (m_process)
            m_process->terminate();
    });
}

ProcessCore::~ProcessCore()
{
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

void ProcessCore::setSystemProxy(std::unique_ptr<SystemProxy> proxy)
{
    m_proxy = std::move(proxy);
}

void ProcessCore::setMarker(const SessionMarker &marker)
{
    m_marker = marker;
}

qint64 ProcessCore::corePid() const
{
    return m_process ? m_process->processId() : 0;
}

QCoro::Task<void> ProcessCore::initialize()
{
    if (!m_core.found())
        m_core = co_await CoreInfo::discover();
    if (!m_core.found())
        throw CoreError(QStringLiteral("no VPN core found (QARN_CORE, xray or v2ray on PATH)"));
    qInfo().noquote() << "VPN core:" << m_core.kindName() << m_core.version << m_core.path;
}

QCoro::Task<bool> ProcessCore::requestPermission()
{
    // A usable core, and on Windows the elevation the program's manifest asks for (changing
    // the machine's proxy and, later, routes needs it).
    co_return m_core.found() && processIsElevated();
}

QString ProcessCore::convert(const QString &link)
{
    const LinkConversion conversion = LinkConverter::convert(link);
    if (!conversion.ok())
        throw CoreError(QStringLiteral("link refused: ") + conversion.error);
    return QString::fromUtf8(conversion.text);
}

QCoro::Task<void> ProcessCore::start(CoreStartRequest request)
{
    co_await m_turns.acquire();
    const TurnGate::Held turn(m_turns);
    co_await startInTurn(std::move(request));
}

QCoro::Task<void> ProcessCore::stop()
{
    co_await m_turns.acquire();
    const TurnGate::Held turn(m_turns);
    co_await stopInTurn();
}

ProcessCore::Checked ProcessCore::check(const CoreStartRequest &request) const
{
    if (!m_core.found())
        throw CoreError(QStringLiteral("no VPN core"));
    const QJsonDocument doc = QJsonDocument::fromJson(request.config.toUtf8());
    if (!doc.isObject())
        throw CoreError(QStringLiteral("the configuration is not a JSON object"));
    const LocalPorts ports = LinkConverter::portsOf(doc.object());
    if (ports.socks <= 0)
        throw CoreError(QStringLiteral("the configuration has no local SOCKS inbound"));
    const QString refusal = m_core.refusal(doc.object());
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "VPN core cannot carry this server:" << refusal;
        throw CoreTooOld(refusal);
    }
    return Checked{doc.object(), ports};
}

QByteArray ProcessCore::coreConfig(const QJsonObject &config, const LocalPorts &ports,
                                   std::optional<SocketTraffic> *sockets) const
{
    QList<quint16> counted{quint16(ports.socks), quint16(ports.http)};
    if (m_sessionMode == TunnelMode::WholeDevice)
        counted << quint16(m_device.ports().tcp) << quint16(m_device.ports().dns);
    sockets->reset();
    if (m_source == TrafficSource::Sockets && SocketTraffic::available()) {
        sockets->emplace(counted);
        return QJsonDocument(withoutOutboundCounters(config)).toJson();
    }
    return QJsonDocument(config).toJson();
}

QCoro::Task<void> ProcessCore::startInTurn(CoreStartRequest request)
{
    if (m_process || m_ending)
        co_await stopInTurn();
    if (!m_core.found())
        throw CoreError(QStringLiteral("no VPN core"));
    // Two sessions would take each other's proxy setting and tunnel rules.
    if (const std::optional<QJsonObject> marker = m_marker.read()) {
        if (const qint64 other = SessionMarker::heldByAnotherRun(*marker))
            throw CoreError(QStringLiteral("another QarnVPN session is connected (process %1): "
                                           "disconnect it first")
                                .arg(other));
    }
    // Assigned, not initialised: GCC 12 destroys a coroutine's local whose initialiser threw.
    Checked checked;
    checked = check(request);

    QJsonObject object = checked.config;
    m_sessionMode = TunnelMode::SystemProxy;
    m_coreCommand.reset();
    if (m_options.mode != TunnelMode::WholeDevice && m_device.engaged())
        co_await m_device.release(); // a kill switch still holding from the last session
    if (m_options.mode == TunnelMode::WholeDevice) {
        if (const std::optional<QJsonObject> tunnelled = co_await enterWholeDevice(object)) {
            object = *tunnelled;
            m_sessionMode = TunnelMode::WholeDevice;
        }
    }
    std::optional<SocketTraffic> sockets;
    const QByteArray config = coreConfig(object, checked.ports, &sockets);
    // The core's own test last, so a configuration it would refuse fails here with its reason
    // rather than as a core that ended before it answered.
    const QString rejection = co_await CoreInfo::testConfig(m_core, config);
    if (!rejection.isEmpty()) {
        qWarning().noquote() << "VPN core:" << rejection;
        throw CoreError(rejection);
    }

    m_connectedClock.invalidate();
    m_carried = {};
    m_startConfig = checked.config;
    m_portRetries = 0;
    m_stopAsked = false;
    QString failed;
    try {
        m_sockets = std::move(sockets);
        co_await launch(config, checked.ports);
    } catch (const CoreError &e) {
        failed = e.reason();
    }
    if (!failed.isEmpty()) {
        co_await m_device.release();
        m_marker.remove();
        throw CoreError(failed);
    }
}

QCoro::Task<void> ProcessCore::launch(const QByteArray &config, const LocalPorts &ports)
{
    auto *process = new QProcess(this);
    process->setProcessChannelMode(QProcess::MergedChannels);
    m_portTaken = false;
    connect(process, &QProcess::readyRead, process, [this, process] {
        while (process->canReadLine()) {
            const QString line = QString::fromUtf8(process->readLine()).trimmed();
            if (process == m_process && PortRetry::saysPortTaken(line))
                m_portTaken = true;
            qDebug().noquote() << "core:" << line;
        }
    });
    if (m_coreCommand) { // set for whole-device sessions only
        process->start(m_coreCommand->program, m_coreCommand->arguments);
    } else {
        // The helper's core is a root process that ends with the helper's session instead.
        tieToParentLife(process);
        process->start(m_core.path, m_core.runArguments());
    }
    const bool started = co_await qCoro(*process).waitForStarted(10000);
    if (!started) {
        const QString why = process->errorString();
        process->deleteLater();
        throw CoreError(QStringLiteral("the core did not start: ") + why);
    }
    process->write(config);
    process->closeWriteChannel();

    ++m_generation;
    m_process = process;
    m_ports = ports;
    watchServer(ServerEndpoint::of(QJsonDocument::fromJson(config).object()), m_generation);
    m_phase = Phase::Connecting;
    m_totals = {};
    m_upSpeed = m_downSpeed = 0;
    connect(process, &QProcess::finished, this, [this, process] {
        if (process == m_process)
            onFinished();
    });
    writeMarker();
    emitStatus(QStringLiteral("CONNECTING"));
    m_probeTimer.start();
}

QCoro::Task<void> ProcessCore::replace(CoreStartRequest request)
{
    co_await m_turns.acquire();
    const TurnGate::Held turn(m_turns);
    if (m_ending) // the last core's end is still being settled
        co_await qCoro(this, &ProcessCore::ended, std::chrono::milliseconds(m_killDelay + 10000));
    // Held: the core died and the kill switch keeps the rules until a stop.
    if (!m_process && !m_device.engaged()) {
        co_await startInTurn(std::move(request));
        co_return;
    }
    co_await replaceInTurn(std::move(request));
}

QCoro::Task<void> ProcessCore::replaceInTurn(CoreStartRequest request)
{
    // Everything that can refuse the new core is asked while the old one still carries: the
    // server's name is then still looked up through the tunnel, and a refusal changes nothing.
    Checked next; // assigned, not initialised (see startInTurn)
    next = check(request);
    const bool whole = m_sessionMode == TunnelMode::WholeDevice && m_device.engaged();
    QJsonObject object = next.config;
    if (whole)
        object = co_await m_device.follow(object);
    std::optional<SocketTraffic> sockets;
    const QByteArray config = coreConfig(object, next.ports, &sockets);
    const QString rejection = co_await CoreInfo::testConfig(m_core, config);
    if (!rejection.isEmpty()) {
        qWarning().noquote() << "VPN core:" << rejection;
        throw CoreError(rejection);
    }
    m_startConfig = next.config;
    m_portRetries = 0;
    m_stopAsked = false;

    // The gap: what went to the old core is held back by the rules (whole device) or finds
    // nobody at the proxy's ports; nothing takes a way around either.
    std::optional<SocketTraffic> replaced;
    if (m_sockets && m_phase == Phase::Connected) {
        // What the old core moved since the last sample, read while its connections are open.
        if (const std::optional<TrafficTotals> last = m_sockets->sample())
            m_totals = *last;
        replaced = std::exchange(m_sockets, std::nullopt);
    }
    QProcess *old = m_process;
    m_process = nullptr;
    if (old)
        old->disconnect(this); // its end is no longer the session's
    ++m_generation;
    m_probeTimer.stop();
    m_statsTimer.stop();
    m_phase = Phase::Connecting;
    m_upSpeed = m_downSpeed = 0;
    const TrafficTotals counted = m_totals;
    m_carried.up += m_totals.up;
    m_carried.down += m_totals.down;
    m_totals = {};
    emitStatus(QStringLiteral("CONNECTING"));
    QString failed;
    if (whole)
        failed = co_await m_device.hold();
    if (old)
        co_await retire(old);
    if (replaced)
        followReplaced(std::move(*replaced), counted, sockets);
    if (failed.isEmpty()) {
        try {
            m_sockets = std::move(sockets);
            co_await launch(config, next.ports);
        } catch (const CoreError &e) {
            failed = e.reason();
        }
    }
    if (!failed.isEmpty())
        co_await failReplace(failed);
}

void ProcessCore::followReplaced(SocketTraffic traffic, TrafficTotals counted,
                                 std::optional<SocketTraffic> &next)
{
    // The old core has ended: every connection it took is known now, and the new core, which may
    // listen on the same ports, has taken none yet. What they still move or report as they close
    // is the session's; the new core's counters leave them alone.
    if (const std::optional<TrafficTotals> last = traffic.sample()) {
        m_carried.up += qMax<qint64>(0, last->up - counted.up);
        m_carried.down += qMax<qint64>(0, last->down - counted.down);
        counted = *last;
    }
    if (next)
        next->ignore(traffic.known());
    m_replaced.follow(std::move(traffic), counted);
}

QCoro::Task<void> ProcessCore::retire(QProcess *process)
{
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
#ifdef Q_OS_WIN
        process->kill(); // a console core never reads the WM_CLOSE that terminate() posts
#else
        process->terminate();
#endif
        // Awaited into a local, not inside the condition: GCC 12 ends the awaiter's temporaries
        // there before the coroutine resumes.
        const bool ended = co_await qCoro(process).waitForFinished(m_killDelay);
        if (!ended) {
            process->kill();
            const bool killed = co_await qCoro(process).waitForFinished(5000);
            Q_UNUSED(killed);
        }
    }
    process->deleteLater();
}

QCoro::Task<void> ProcessCore::failReplace(const QString &reason)
{
    qWarning().noquote() << "the core could not be replaced:" << reason;
    // As if the core had died: the kill switch keeps holding, else everything is put back.
    m_ending = true;
    ++m_generation;
    co_await finishEnd(true);
    throw CoreError(reason);
}

QCoro::Task<void> ProcessCore::stopInTurn()
{
    if (!m_process && !m_ending) {
        if (m_device.engaged()) {
            // The kill switch held the machine after the core died: lifted only here.
            co_await m_device.release();
            m_marker.remove();
            co_return;
        }
        co_await cleanLeftover();
        co_return;
    }
    if (m_process) {
        m_phase = Phase::Stopping;
        m_probeTimer.stop();
        m_statsTimer.stop();
        m_upSpeed = m_downSpeed = 0;
        emitStatus(QStringLiteral("DISCONNECTING"));
        co_await restoreProxy();
    }
    if (m_process) {
        QProcess *process = m_process;
#ifdef Q_OS_WIN
        // terminate() only posts WM_CLOSE, which a console core never reads, so every stop
        // would sit out the kill delay. The proxy is back and the marker written by now:
        // ending the core at once loses nothing.
        process->kill();
#else
        process->terminate();
        QTimer::singleShot(m_killDelay, process, [process] { process->kill(); });
#endif
    }
    if (!m_process && m_ending)
        m_stopAsked = true;
    if (m_process || m_ending)
        co_await qCoro(this, &ProcessCore::ended, std::chrono::milliseconds(m_killDelay + 10000));
}

QNetworkProxy ProcessCore::localProxy() const
{
    if (m_phase != Phase::Connected || m_ports.socks <= 0)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, kLoopback, quint16(m_ports.socks));
}

void ProcessCore::emitStatus(const QString &state)
{
    CoreStatus status;
    status.state = state;
    if (state == u"CONNECTED" || state == u"DISCONNECTING") {
        status.duration = m_connectedClock.isValid() ? m_connectedClock.elapsed() / 1000 : 0;
        status.upSpeed = m_upSpeed;
        status.downSpeed = m_downSpeed;
        status.upTotal = m_carried.up + m_totals.up;
        status.downTotal = m_carried.down + m_totals.down;
        // Per core: a replaced core's server counts start again, and so does the health baseline.
        status.serverTotal = m_totals.fromServer;
    }
    if (m_last && *m_last == status)
        return;
    m_last = status;
    Q_EMIT this->status(status);
}

void ProcessCore::probeTick()
{
    if (!m_probing && m_phase == Phase::Connecting)
        probe(m_generation);
}

QCoro::Task<void> ProcessCore::probe(quint64 generation)
{
    m_probing = true;
    bool answered = false;
    {
        // A SOCKS5 greeting answered by the core itself: its inbound is up and serving.
        QTcpSocket socket;
        const bool connected =
            co_await connectWithin(socket, kLoopback, quint16(m_ports.socks), 1000ms);
        if (connected) {
            socket.write(QByteArray("\x05\x01\x00", 3));
            const QByteArray reply = co_await readWithin(socket, 2, 1000ms);
            answered = reply.startsWith(QByteArray("\x05\x00", 2));
        }
    }
    m_probing = false;
    if (answered && generation == m_generation && m_phase == Phase::Connecting)
        co_await becomeConnected(generation);
}

QCoro::Task<void> ProcessCore::becomeConnected(quint64 generation)
{
    m_probeTimer.stop();
    if (m_sessionMode == TunnelMode::WholeDevice) {
        const QString refusal = co_await m_device.confirm();
        if (generation != m_generation || m_phase != Phase::Connecting)
            co_return;
        if (!refusal.isEmpty()) {
            // The rules hold the machine's traffic back; nothing of it reaches anyone else.
            qWarning().noquote() << "whole-device mode could not be completed:" << refusal;
            if (m_process)
                m_process->terminate();
            co_return;
        }
    }
    m_phase = Phase::Connected;
    if (m_proxy && m_proxy->available() && m_sessionMode == TunnelMode::SystemProxy) {
        // A replaced core's session keeps the setting it found before the first. (No co_await
        // inside ?: here: GCC 12 destroys the branch's temporary that was never made.)
        QJsonObject previous;
        if (m_proxyPrevious)
            previous = *m_proxyPrevious;
        else
            previous = co_await m_proxy->current();
        if (generation != m_generation || m_phase != Phase::Connected)
            co_return;
        // Recorded before the change: a crash halfway through still leaves a way back.
        m_proxyPrevious = previous;
        writeMarker();
        co_await m_proxy->apply(kLoopback, m_ports.http, m_ports.socks);
        if (generation != m_generation || m_phase != Phase::Connected) {
            // Stopped meanwhile, and that stop may have restored before we changed it: again.
            co_await m_proxy->restore(previous);
            co_return;
        }
    }
    if (!m_connectedClock.isValid()) // a replaced core's session keeps counting
        m_connectedClock.start();
    m_sampleClock.start();
    emitStatus(QStringLiteral("CONNECTED"));
    m_statsTimer.start();
}

void ProcessCore::statsTick()
{
    if (m_phase != Phase::Connected)
        return;
    if (m_sockets) {
        const TrafficTotals late = m_replaced.sample();
        m_carried.up += late.up;
        m_carried.down += late.down;
        takeSample(m_sockets->sample());
        return;
    }
    if (m_polling || m_ports.api <= 0) {
        emitStatus(QStringLiteral("CONNECTED")); // the clock still moves
        return;
    }
    pollStats(m_generation);
}

QCoro::Task<void> ProcessCore::pollStats(quint64 generation)
{
    m_polling = true;
    const std::optional<TrafficTotals> totals = co_await m_stats.query(m_core.kind, m_ports.api);
    m_polling = false;
    if (generation == m_generation && m_phase == Phase::Connected)
        takeSample(totals);
}

void ProcessCore::takeSample(const std::optional<TrafficTotals> &totals)
{
    const double seconds = m_sampleClock.restart() / 1000.0;
    if (totals && seconds > 0) {
        m_upSpeed = qint64(qMax<qint64>(0, totals->up - m_totals.up) / seconds);
        m_downSpeed = qint64(qMax<qint64>(0, totals->down - m_totals.down) / seconds);
        m_totals = *totals;
    } else {
        m_upSpeed = m_downSpeed = 0;
    }
    emitStatus(QStringLiteral("CONNECTED"));
}

void ProcessCore::watchServer(const ServerEndpoint &server, quint64 generation)
{
    if (!m_sockets || server.port == 0)
        return;
    if (const QHostAddress literal(server.host); !literal.isNull()) {
        m_sockets->watchServer({literal}, server.port);
        return;
    }
    // The name as the core will look it up; until it resolves the server's bytes are not counted.
    QHostInfo::lookupHost(server.host, this, [this, server, generation](const QHostInfo &info) {
        if (generation == m_generation && m_sockets)
            m_sockets->watchServer(info.addresses(), server.port);
    });
}

void ProcessCore::onFinished()
{
    QProcess *process = m_process;
    const bool unexpected = m_phase != Phase::Stopping;
    if (process) {
        const QString rest = QString::fromUtf8(process->readAll()).trimmed();
        if (!rest.isEmpty())
            qDebug().noquote() << "core:" << rest;
        if (PortRetry::saysPortTaken(rest))
            m_portTaken = true;
        qInfo().noquote() << "VPN core ended, exit code" << process->exitCode();
        process->deleteLater();
    }
    m_process = nullptr;
    m_probeTimer.stop();
    m_statsTimer.stop();
    m_ending = true;
    ++m_generation;
    // Ended before it served because a port it was given had been taken meanwhile.
    if (unexpected && m_phase == Phase::Connecting && m_portTaken &&
        m_portRetries < PortRetry::kAttempts) {
        retryOnOtherPorts();
        return;
    }
    finishEnd(unexpected);
}

QCoro::Task<void> ProcessCore::retryOnOtherPorts()
{
    ++m_portRetries;
    qInfo() << "a port of the VPN core was taken before it could bind it; trying others";
    QJsonObject object = PortRetry::withLocalPorts(m_startConfig, LocalPorts::pickFree());
    const LocalPorts ports = LinkConverter::portsOf(object);
    QString failed;
    if (m_sessionMode == TunnelMode::WholeDevice && m_device.engaged()) {
        // The rules follow the tunnel's new ports; they hold until the new core is confirmed.
        m_device.repickPorts();
        try {
            object = co_await m_device.follow(object);
        } catch (const CoreError &e) {
            failed = e.reason();
        }
        if (failed.isEmpty())
            failed = co_await m_device.hold();
    }
    if (failed.isEmpty() && !m_stopAsked) {
        std::optional<SocketTraffic> sockets;
        const QByteArray config = coreConfig(object, ports, &sockets);
        try {
            m_sockets = std::move(sockets);
            co_await launch(config, ports);
        } catch (const CoreError &e) {
            failed = e.reason();
        }
        if (failed.isEmpty()) {
            m_ending = false;
            if (m_stopAsked && m_process) { // its end completes that stop
                m_phase = Phase::Stopping;
                m_process->terminate();
            }
            co_return;
        }
    }
    if (!failed.isEmpty())
        qWarning().noquote() << "the VPN core could not be started on other ports:" << failed;
    co_await finishEnd(!m_stopAsked);
}

QCoro::Task<void> ProcessCore::finishEnd(bool unexpected)
{
    co_await restoreProxy();
    const bool held = co_await settleTunnel(unexpected);
    if (held)
        writeMarker(); // the rules stay until a stop: still ours to remove after a crash
    else
        m_marker.remove();
    m_phase = Phase::Idle;
    m_ports = {};
    m_sockets.reset();
    m_replaced.clear();
    m_upSpeed = m_downSpeed = 0;
    m_totals = {};
    m_carried = {};
    m_connectedClock.invalidate();
    m_ending = false;
    if (held)
        Q_EMIT dropped();
    emitStatus(QStringLiteral("DISCONNECTED"));
    Q_EMIT ended();
}

QCoro::Task<void> ProcessCore::restoreProxy()
{
    if (!m_proxyPrevious || !m_proxy)
        co_return;
    const QJsonObject previous = *m_proxyPrevious;
    m_proxyPrevious.reset();
    co_await m_proxy->restore(previous);
    if (m_process)
        writeMarker();
}

QCoro::Task<void> ProcessCore::cleanLeftover()
{
    const std::optional<QJsonObject> marker = m_marker.read();
    if (!marker)
        co_return;
    if (const qint64 other = SessionMarker::heldByAnotherRun(*marker)) {
        qInfo() << "a VPN session of process" << other << "is running; left alone";
        co_return;
    }
    qInfo() << "cleaning up after an earlier VPN session that did not end cleanly";
    const QJsonObject proxy = marker->value(QStringLiteral("proxy")).toObject();
    if (m_proxy && proxy.value(QStringLiteral("kind")).toString() == m_proxy->kind())
        co_await m_proxy->restore(proxy.value(QStringLiteral("previous")).toObject());
    if (marker->contains(QStringLiteral("tunnel"))) {
        const QString failed = co_await m_device.removeLeftover();
        if (!failed.isEmpty())
            qWarning().noquote() << "could not remove the earlier session's tunnel rules:" << failed;
    }

    const qint64 pid = marker->value(QStringLiteral("pid")).toInteger();
    const QString core = marker->value(QStringLiteral("core")).toString();
    if (LeftoverProcess::alive(pid) && LeftoverProcess::isOurCore(pid, core)) {
        LeftoverProcess::terminate(pid);
        for (int i = 0; i < 30 && LeftoverProcess::alive(pid); ++i)
            co_await QCoro::sleepFor(100ms);
        if (LeftoverProcess::isOurCore(pid, core))
            LeftoverProcess::kill(pid);
    }
    m_marker.remove();
}

void ProcessCore::writeMarker()
{
    QJsonObject content = SessionMarker::ownerFields();
    content[QStringLiteral("pid")] = corePid();
    content[QStringLiteral("core")] = m_coreCommand ? m_coreCommand->executable : m_core.path;
    if (m_proxyPrevious && m_proxy)
        content[QStringLiteral("proxy")] =
            QJsonObject{{QStringLiteral("kind"), m_proxy->kind()},
                        {QStringLiteral("previous"), *m_proxyPrevious}};
    if (m_device.engaged())
        content[QStringLiteral("tunnel")] = m_device.markerEntry();
    if (!m_marker.write(content))
        qWarning().noquote() << "could not write" << m_marker.path();
}
