// ProcessCore's side of whole-device mode: entering it at start, and what becomes of the rules
// when the core ends.
#include "process_core.h"

#include <QDebug>

QCoro::Task<std::optional<QJsonObject>> ProcessCore::enterWholeDevice(QJsonObject config)
{
    QString why;
    QJsonObject tunnelled;
    // Transparent sockets for UDP: our own core has them when we may grant them, else the
    // helper starts it with them.
    const bool mayTproxy = DeviceTunnel::coreMayTproxy(m_core.path);
    m_device.setRouting(m_options.routing); // the bypassed names enter the configuration
    m_coreCommand.reset();
    if (!mayTproxy)
        m_coreCommand = m_device.helper().coreCommand(m_core.path, m_core.runArguments());
    try {
        tunnelled = co_await m_device.prepare(config, mayTproxy || m_coreCommand.has_value());
    } catch (const CoreError &e) {
        why = e.reason();
    }
    if (why.isEmpty())
        why = AppRouting::check(m_options.routing);
    if (why.isEmpty())
        why = co_await m_device.engage(m_options.killSwitch);
    if (why.isEmpty()) {
        writeMarker(); // before the core exists: a crash from here on leaves rules to remove
        co_return tunnelled;
    }
    m_coreCommand.reset();
    qWarning().noquote() << "whole-device mode unavailable, using the system proxy:" << why;
    Q_EMIT wholeDeviceUnavailable(why);
    co_return std::nullopt;
}

QCoro::Task<bool> ProcessCore::settleTunnel(bool unexpected)
{
    // The core died while the user still wants the tunnel and the kill switch is on: the rules
    // stay and keep everything from leaving outside it until stop(). They hold now rather than
    // at the helper's next look at the ports, so whoever takes them meanwhile gets nothing.
    if (unexpected && m_device.killSwitch()) {
        if (const QString refusal = co_await m_device.hold(); !refusal.isEmpty())
            qWarning().noquote() << "the kill switch could not hold the tunnel's rules:" << refusal;
        co_return m_device.engaged();
    }
    co_await m_device.release();
    co_return false;
}

QCoro::Task<RoutingChange> ProcessCore::changeRouting(AppRoutingChoice routing)
{
    co_await m_turns.acquire();
    const TurnGate::Held turn(m_turns);
    // The running core's configuration holds the bypassed names only in whole-device mode, and
    // only where it may mark its direct connections (it then has a UDP port).
    const bool namesInCore = m_device.engaged() && m_device.ports().udp != 0;
    const bool namesChange = AppRouting::hosts(routing) != AppRouting::hosts(m_device.routing());
    // A tunnel running as a system proxy has nothing to change: the choice waits for the next
    // whole-device start.
    if (const QString why = co_await m_device.changeRouting(routing); !why.isEmpty())
        co_return RoutingChange{why};
    m_options.routing = routing;
    co_return RoutingChange{QString(), namesInCore && namesChange};
}
