#pragma once

#include "core_server.h"

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <optional>

// The two-namespace network of tools/netns-lab.sh for one test process (root only): the
// calling thread moves into the client namespace, a real core server and the plain target
// (qarn-lab-target) run in the server namespace. Everything goes away with the object, and
// a lab left by a killed test is pruned by the next one.
class NetnsLab
{
public:
    static inline const QHostAddress kClient{QStringLiteral("192.0.2.2")};
    static inline const QHostAddress kClient6{QStringLiteral("2001:db8:1::2")};
    static inline const QHostAddress kCoreServer{QStringLiteral("198.51.100.1")};
    static inline const QHostAddress kTarget{QStringLiteral("203.0.113.10")};
    static inline const QHostAddress kTarget6{QStringLiteral("2001:db8:2::10")};

    NetnsLab();
    ~NetnsLab();
    NetnsLab(const NetnsLab &) = delete;
    NetnsLab &operator=(const NetnsLab &) = delete;

    // Why this machine cannot have the lab (not root, tools missing); empty when it can.
    static QString unavailable();

    // Creates the namespaces, enters the client one, starts the servers; false with error().
    bool up(CoreServer::Protocol protocol = CoreServer::Protocol::Vless);
    QString error() const { return m_error; }
    QString name() const { return m_name; }
    QString clientNamespace() const { return m_name + QStringLiteral("-c"); }
    QString serverNamespace() const { return m_name + QStringLiteral("-s"); }
    CoreServer &server() { return m_server; }

    struct Counters {
        qint64 direct4 = -1; // client → target, straight
        qint64 direct6 = -1;
        qint64 server = -1;  // client → core server
    };
    Counters counters() const;

    // Runs a program (found on PATH) in the client namespace: exit code, output in *out.
    static int run(const QString &program, const QStringList &args, QByteArray *out = nullptr,
                   int msec = 15000);

private:
    void down();
    int script(const QStringList &args, QByteArray *out = nullptr) const;

    QString m_name;
    QString m_error;
    int m_home = -1; // the namespace this thread came from
    bool m_entered = false;
    QProcess m_target;
    CoreServer m_server;
};
