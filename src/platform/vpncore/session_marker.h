#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// A small file in the data folder that exists while a core of ours runs: the core's process id
// and path, and the proxy settings we replaced. A run that finds it at start knows the previous
// one ended without cleaning up. Holds no credentials.
class SessionMarker
{
public:
    explicit SessionMarker(QString path = defaultPath());
    static QString defaultPath(); // <data folder>/vpn-session.json

    QString path() const { return m_path; }
    bool write(const QJsonObject &content) const; // owner-only file
    std::optional<QJsonObject> read() const;
    void remove() const;

private:
    QString m_path;
};

// A process left behind by an earlier run, checked before anything is done to it.
namespace LeftoverProcess
{

bool alive(qint64 pid);
// True only when the process runs the given core binary reading its configuration from
// standard input, i.e. the way we start it.
bool isOurCore(qint64 pid, const QString &corePath);
void terminate(qint64 pid);
void kill(qint64 pid);

} // namespace LeftoverProcess
