/*
 * Keeps the session marker and inspects processes that an earlier run left behind. The marker is
 * written whole with owner-only permissions and read back in one of three ways: absent (nullopt),
 * damaged (an empty object) or the stored object. ownerFields and heldByAnotherRun pair a process
 * id with that process's start time, so an id that another program now uses does not pass for a
 * live owner. LeftoverProcess answers the same questions per platform, from process handles on
 * Windows and from /proc and signals elsewhere.
 */
#include "session_marker.h"

#include "core/build_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QCoreApplication>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

SessionMarker::SessionMarker(QString path) : m_path(std::move(path)) {}

QString SessionMarker::defaultPath()
{
    // When the build configuration gives an empty data folder, the per-user application data
    // location is used instead.
    QString dir = BuildConfig::dataDir();
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return QDir(dir).filePath(QStringLiteral("vpn-session.json"));
}

bool SessionMarker::write(const QJsonObject &content) const
{
    // QSaveFile cannot make its temporary file in a folder that does not exist. If this mkpath
    // fails, open below fails and write returns false.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Writes go to a temporary file that is renamed over the marker on commit, so a reader never
    // finds half a marker.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(content).toJson(QJsonDocument::Compact));
    return file.commit();
}

std::optional<QJsonObject> SessionMarker::read() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return QJsonObject{}; // damaged: still a sign of an unclean end
    return doc.object();
}

void SessionMarker::remove() const
{
    QFile::remove(m_path);
}

QJsonObject SessionMarker::ownerFields()
{
    const qint64 self = QCoreApplication::applicationPid();
    return {{QStringLiteral("owner"), self},
            {QStringLiteral("owner_start"), LeftoverProcess::startTime(self)}};
}

qint64 SessionMarker::heldByAnotherRun(const QJsonObject &content)
{
    // Markers written before owners were recorded name none: treated as left by a crash.
    const qint64 owner = content.value(QStringLiteral("owner")).toInteger();
    // A missing or non-numeric owner reads as 0. This process's own marker and a dead owner also
    // give 0, so the session is treated as left behind.
    if (owner <= 0 || owner == QCoreApplication::applicationPid() ||
        !LeftoverProcess::alive(owner))
        return 0;
    const qint64 started = content.value(QStringLiteral("owner_start")).toInteger();
    // A start time recorded as 0 skips this check. Example: the marker names owner 4242 with start
    // 9000; if 4242 is alive now but started at 9100, the result is 0.
    if (started != 0 && LeftoverProcess::startTime(owner) != started)
        return 0; // the id now belongs to another process
    return owner;
}

namespace LeftoverProcess
{

#ifdef Q_OS_WIN

bool alive(qint64 pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h)
        return false;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

qint64 startTime(qint64 pid)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h)
        return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
    CloseHandle(h);
    // FILETIME holds the creation time as two 32-bit halves. They are joined into one 64-bit
    // value, which only has to compare equal for the same process.
    return ok ? (qint64(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

bool isOurCore(qint64 pid, const QString &corePath)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!h)
        return false;
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = DWORD(std::size(buffer));
    const bool ok = QueryFullProcessImageNameW(h, 0, buffer, &size);
    CloseHandle(h);
    return ok &&
           QFileInfo(QString::fromWCharArray(buffer, int(size)))
                   .canonicalFilePath()
                   .compare(QFileInfo(corePath).canonicalFilePath(), Qt::CaseInsensitive) == 0;
}

// Windows has no polite end here: both terminate and kill force the process off with exit code 1.
void terminate(qint64 pid)
{
    kill(pid);
}

void kill(qint64 pid)
{
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (h) {
        TerminateProcess(h, 1);
        CloseHandle(h);
    }
}

#else

bool alive(qint64 pid)
{
    // Signal 0 only checks that the process exists and may be signalled, so a process this user
    // may not signal also reads as not alive.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

qint64 startTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    // Field 22, counted after the command name, which may itself hold spaces and parentheses.
    const QByteArray text = stat.readAll();
    // The last ')' is searched for because the command name may contain one. The +2 skips it and
    // the space after it, so fields[0] is the state (field 3) and fields[19] is field 22.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toLongLong() : 0;
}

// The real user of a process; /proc/PID itself belongs to root while the process holds a
// capability.
static qint64 realUid(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The Uid line lists the real, effective, saved and filesystem ids, and the first of these
        // is the real one.
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool isOurCore(qint64 pid, const QString &corePath)
{
    if (pid <= 0 || corePath.isEmpty())
        return false;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile cmdline(proc + QStringLiteral("cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    if (!args.contains("stdin:"))
        return false;
    const QString exe = QFileInfo(proc + QStringLiteral("exe")).symLinkTarget();
    if (exe.isEmpty()) {
        // A core that holds a capability (whole-device mode without root) hides its executable
        // even from its own user; then it must be ours and name the recorded program itself.
        return realUid(pid) == qint64(geteuid()) && QFile::decodeName(args.value(0)) == corePath;
    }
    const QString wanted = QFileInfo(corePath).canonicalFilePath();
    return !wanted.isEmpty() && QFileInfo(exe).canonicalFilePath() == wanted;
}

void terminate(qint64 pid)
{
    // A pid of 0 or below would signal a process group or every process that may be signalled, so
    // such a pid is ignored.
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
}

void kill(qint64 pid)
{
    if (pid > 0)
        ::kill(pid_t(pid), SIGKILL);
}

#endif

} // namespace LeftoverProcess
