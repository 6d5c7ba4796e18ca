#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The VPN core processes (v2ray or xray) running as children of a process, read from /proc.
namespace CoreProcesses
{

// Running (not zombie) children of `parent` whose command is a core.
QList<qint64> childrenOf(qint64 parent);

// A core started the way the driver starts it (configuration on standard input) but detached
// from this process, like one that outlived a crashed run. Its pid, 0 on failure; the
// configuration is written to a file in `dir`.
qint64 startOrphan(const QString &corePath, const QByteArray &config, const QString &dir);

} // namespace CoreProcesses
