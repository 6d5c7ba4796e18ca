/*
 * Finds v2ray or xray processes by their parent pid by reading /proc, and starts a detached core
 * to stand in for one left over from an earlier run.
 */
#include "core_processes.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace CoreProcesses
{

QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> cores;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Only numeric entries in /proc are processes; entries such as "self" or "sys" are
        // skipped.
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid …; comm may hold blanks, so read after the last ')'.
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        // Given "1234 (my core) S 99 …", comm becomes "my core" and rest becomes ["S", "99", …],
        // so rest[0] is the state and rest[1] the parent pid.
        const QByteArray comm = line.mid(open + 1, close - open - 1);
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // A zombie (state Z) is no longer running, so it is left out even when its parent matches.
        if (rest.size() > 1 && rest.at(0) != "Z" && rest.at(1).toLongLong() == parent &&
            (comm == "v2ray" || comm == "xray"))
            cores.append(pid);
    }
    return cores;
}

qint64 startOrphan(const QString &corePath, const QByteArray &config, const QString &dir)
{
    const QString configFile = QDir(dir).filePath(QStringLiteral("left.json"));
    QFile file(configFile);
    // A failed open or a short write returns 0 before any process is started.
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return 0;
    file.close();
    qint64 pid = 0;
    // exec makes the core replace the shell, so the pid returned here is the core's own pid. The
    // file on standard input feeds "-config stdin:".
    const bool started = QProcess::startDetached(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("exec '%1' -config stdin: < '%2' > /dev/null 2>&1")
                                   .arg(corePath, configFile)},
        {}, &pid);
    return started ? pid : 0;
}

} // namespace CoreProcesses
