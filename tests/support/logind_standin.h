#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A system bus of the test's own (a private dbus-daemon that activates nothing) with a stand-in
// for logind on it: it owns logind's name only when asked, and sends PrepareForSleep as logind
// does around a sleep. The bus ends with the object.
class LogindStandin
{
public:
    LogindStandin() = default;
    ~LogindStandin();
    LogindStandin(const LogindStandin &) = delete;
    LogindStandin &operator=(const LogindStandin &) = delete;

    // Starts the bus; false with error().
    bool start();
    QString error() const { return m_error; }
    // What DBUS_SYSTEM_BUS_ADDRESS names for a client of this bus.
    QString address() const { return m_address; }
    qint64 busPid() const { return m_bus.processId(); }

    // Takes logind's name on the bus, or gives it back.
    bool claimName();
    bool releaseName();
    // logind's signal: true before the machine sleeps, false once it has woken.
    bool sendPrepareForSleep(bool sleeping);

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
    QString m_error;
    QString m_connection; // the stand-in's own connection to the bus
};
