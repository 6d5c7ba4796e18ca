#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// One line of /proc/PID/status (Uid, CapEff …), its value with spaces folded; empty when the
// process or the line is not there.
inline QByteArray procStatusLine(qint64 pid, const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).simplified();
    }
    return {};
}
