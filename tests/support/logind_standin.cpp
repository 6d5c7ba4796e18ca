/*
 * Runs a private dbus-daemon in a temporary folder and connects to it under its own connection
 * name, so tests can act as logind on that bus. start writes the bus configuration, launches the
 * daemon and reads its address, and it must succeed before anything else is called. Once started,
 * the name can be claimed or released and PrepareForSleep sent through that connection. The
 * destructor closes the connection and then stops the daemon.
 */
#include "logind_standin.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>

namespace
{

// Anyone on this bus may own any name and send anything: it stands in for the system bus only.
const char *const kBusConfig = "<busconfig>\n"
                               "  <listen>unix:path=%1</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow own=\"*\"/>\n"
                               "    <allow send_destination=\"*\"/>\n"
                               "    <allow receive_sender=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n";

// logind's well-known bus name; owning it is what makes a client treat this connection as logind.
const QString kName = QStringLiteral("org.freedesktop.login1");

} // namespace

LogindStandin::~LogindStandin()
{
    // The connection is dropped before the daemon is stopped.
    if (!m_connection.isEmpty())
        QDBusConnection::disconnectFromBus(m_connection);
    if (m_bus.state() != QProcess::NotRunning) {
        // terminate asks politely first; if the daemon has not ended after 5 s, it is killed and
        // waited for again.
        m_bus.terminate();
        if (!m_bus.waitForFinished(5000))
            m_bus.kill();
        m_bus.waitForFinished(5000);
    }
}

bool LogindStandin::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    // The listen socket is placed inside the temporary folder, so it goes away with the folder.
    file.write(QString::fromLatin1(kBusConfig).arg(m_dir.filePath(QStringLiteral("bus"))).toUtf8());
    file.close();
    m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                 QStringLiteral("--nofork"), QStringLiteral("--nosyslog"),
                                                 QStringLiteral("--print-address")});
    // A program that cannot start at all is reported as the daemon being absent.
    if (!m_bus.waitForStarted(5000)) {
        m_error = QStringLiteral("dbus-daemon is missing (package dbus)");
        return false;
    }
    const QDeadlineTimer deadline(10000);
    // With --print-address, the daemon writes its address as one line on stdout; this waits up to
    // 10 s for that line, or until the process ends.
    while (!m_bus.canReadLine() && !deadline.hasExpired() && m_bus.state() == QProcess::Running)
        m_bus.waitForReadyRead(100);
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    if (m_address.isEmpty()) {
        m_error = QStringLiteral("the test's dbus-daemon reported no address");
        return false;
    }
    m_connection = QStringLiteral("logind-standin-%1").arg(m_bus.processId());
    if (!QDBusConnection::connectToBus(m_address, m_connection).isConnected()) {
        m_error = QStringLiteral("cannot connect to the test's bus");
        return false;
    }
    return true;
}

bool LogindStandin::claimName()
{
    return QDBusConnection(m_connection).registerService(kName);
}

bool LogindStandin::releaseName()
{
    return QDBusConnection(m_connection).unregisterService(kName);
}

bool LogindStandin::sendPrepareForSleep(bool sleeping)
{
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    // The only argument is a boolean, matching what the signal carries: true before sleep, false
    // after waking.
    signal << sleeping;
    return QDBusConnection(m_connection).send(signal);
}
