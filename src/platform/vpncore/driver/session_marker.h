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

    // Who wrote the marker: this process's id and start time, so that a run can tell a session
    // of another live process (the application beside `qarnctl connect`) from a crashed one.
    static QJsonObject ownerFields();
    // The process id of another live run that holds the session, or 0.
    static qint64 heldByAnotherRun(const QJsonObject &content);

private:
    QString m_path;
};

// A process left behind by an earlier run, checked before anything is done to it.
namespace LeftoverProcess
{

bool alive(qint64 pid);
// When the process started, in the system's own unit (0 when unknown): a reused id differs.
qint64 startTime(qint64 pid);
// True only when the process runs the given core binary reading its configuration from
// standard input, i.e. the way we start it.
bool isOurCore(qint64 pid, const QString &corePath);
void terminate(qint64 pid);
void kill(qint64 pid);

} // namespace LeftoverProcess
