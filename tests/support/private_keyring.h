#pragma once

#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <sys/types.h>

// A session bus and a GNOME keyring daemon of the test's own, for the life of the object.
//
// The bus starts no service but those named (copied from the system's service files), so nothing
// on it can start a second keyring daemon or an unlock prompt: a keyring that is locked makes a
// keychain call fail at once instead of waiting on a dialog. The daemon runs in the foreground as
// a child of the test and lives in a throw-away home; its end during the test aborts the test.
//
// start() uses no Qt event machinery, so a test's main() can call it before the application
// object exists (and so before anything in the process has opened the session bus); it points
// DBUS_SESSION_BUS_ADDRESS at the new bus, for this process and every program it starts.
class PrivateKeyring
{
public:
    struct Options {
        // The login keyring is created with this password and unlocked; empty: it is never
        // unlocked (loginKeyringFile should then name one to copy in).
        QString password = QStringLiteral("qarn-test-keyring");
        QString loginKeyringFile;
        QStringList services; // session services the bus may start, e.g. "org.a11y.Bus"
        // Point this process's DBUS_SESSION_BUS_ADDRESS at the bus (restored at the end).
        bool exportAddress = true;
    };

    PrivateKeyring();
    explicit PrivateKeyring(Options options);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring &) = delete;
    PrivateKeyring &operator=(const PrivateKeyring &) = delete;

    bool start();
    // Needs the application object. Waits until the daemon serves the bus and reads the default
    // collection's lock state; empty when it is as the options ask, otherwise what is wrong.
    QString check();
    // Aborts the test as soon as the daemon or the bus ends before this object does.
    void supervise();

    QString error() const { return m_error; }
    QString busAddress() const { return m_address; }
    QString home() const { return m_home; }
    // The keyring whose bus this process's DBUS_SESSION_BUS_ADDRESS names, if any.
    static PrivateKeyring *exported();

private:
    bool startBus();
    bool startDaemon();
    void stopChild(pid_t &pid);

    Options m_options;
    QString m_home;
    QString m_address;
    QString m_error;
    QByteArray m_previousAddress;
    pid_t m_bus = -1;
    pid_t m_daemon = -1;
};

// For a main() of its own: starts `keyring`, makes the application with `makeApp`, checks the
// keyring and supervises it, then runs `test`. Fails (status 1) with a message at the first fault.
int runWithKeyring(PrivateKeyring &keyring, int argc, char **argv,
                   const std::function<std::unique_ptr<QObject>(int &, char **)> &makeApp,
                   const std::function<std::unique_ptr<QObject>()> &makeTest);

// QTEST_MAIN for a test that needs the keychain: its own keyring, unlocked, before the
// application object.
#define QARN_KEYRING_TEST_MAIN(TestObject)                                                         \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        PrivateKeyring keyring;                                                                    \
        return runWithKeyring(                                                                     \
            keyring, argc, argv,                                                                   \
            [](int &c, char **v) {                                                                 \
                auto app = std::make_unique<QGuiApplication>(c, v);                                \
                app->setAttribute(Qt::AA_Use96Dpi, true);                                          \
                return std::unique_ptr<QObject>(std::move(app));                                   \
            },                                                                                     \
            [] { return std::unique_ptr<QObject>(std::make_unique<TestObject>()); });              \
    }
