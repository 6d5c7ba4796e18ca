/*
 * Reads, sets and puts back GNOME's proxy keys by running the gsettings tool once per key.
 * current() reads the mode and the host and port of the http, https and socks schemas, keyed as
 * "schema/key" with gsettings' own value text. apply() writes the given host and ports with mode
 * manual, and restore() writes a saved object back verbatim. Every call goes through run(), which
 * logs a failed or stuck gsettings and yields nullopt rather than stopping. Both writers set mode
 * last.
 */
#include "system_proxy.h"

#include <QDebug>
#include <QProcess>
#include <QStandardPaths>
#include <qcoro/qcoroprocess.h>

namespace
{

const QString kBase = QStringLiteral("org.gnome.system.proxy");

// schema suffix, key
const QList<QPair<QString, QString>> kKeys = {
    {QString(), QStringLiteral("mode")},
    {QStringLiteral(".http"), QStringLiteral("host")},
    {QStringLiteral(".http"), QStringLiteral("port")},
    {QStringLiteral(".https"), QStringLiteral("host")},
    {QStringLiteral(".https"), QStringLiteral("port")},
    {QStringLiteral(".socks"), QStringLiteral("host")},
    {QStringLiteral(".socks"), QStringLiteral("port")},
};

QString gsettings()
{
    return QStandardPaths::findExecutable(QStringLiteral("gsettings"));
}

// Gives gsettings 5 s to start and 5 s to finish. A failure, a non-zero exit or a crash kills it
// if still running, logs its standard error and gives nullopt; otherwise the result is the trimmed
// standard output.
QCoro::Task<std::optional<QString>> run(QStringList args)
{
    QProcess process;
    process.start(gsettings(), args);
    auto co = qCoro(process);
    // Awaited outside the condition: GCC 12 leaks the frame of a coroutine that returns from a
    // branch whose condition awaits a task.
    const bool started = co_await co.waitForStarted(5000);
    bool finished = false;
    if (started)
        finished = co_await co.waitForFinished(5000);
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (process.state() != QProcess::NotRunning)
            process.kill();
        qWarning().noquote() << "gsettings" << args.value(0) << "failed:"
                             << QString::fromUtf8(process.readAllStandardError()).trimmed();
        co_return std::nullopt;
    }
    co_return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString quoted(const QString &text)
{
    return u'\'' + text + u'\'';
}

// (GCC 12 miscompiles braced lists inside coroutines, so argument lists are built here.)
QStringList command(const QString &verb, const QString &schema, const QString &key,
                    const QString &value = {})
{
    QStringList args{verb, schema, key};
    // The default value is null, so a get gets only three arguments.
    if (!value.isNull())
        args.append(value);
    return args;
}

// schema, key, value triples; mode last so the desktop never sees a half-set proxy.
QStringList ourSettings(const QString &host, int httpPort, int socksPort)
{
    return {kBase + QStringLiteral(".http"),
            QStringLiteral("host"),
            quoted(host),
            kBase + QStringLiteral(".http"),
            QStringLiteral("port"),
            QString::number(httpPort),
            kBase + QStringLiteral(".https"),
            QStringLiteral("host"),
            quoted(host),
            kBase + QStringLiteral(".https"),
            QStringLiteral("port"),
            QString::number(httpPort),
            kBase + QStringLiteral(".socks"),
            QStringLiteral("host"),
            quoted(host),
            kBase + QStringLiteral(".socks"),
            QStringLiteral("port"),
            QString::number(socksPort),
            kBase,
            QStringLiteral("mode"),
            quoted(QStringLiteral("manual"))};
}

} // namespace

bool GnomeProxy::available() const
{
    return !gsettings().isEmpty();
}

QCoro::Task<QJsonObject> GnomeProxy::current()
{
    QJsonObject previous;
    for (const auto &entry : kKeys) {
        const auto value =
            co_await run(command(QStringLiteral("get"), kBase + entry.first, entry.second));
        // A key gsettings could not read is left out, so restore() will not touch it.
        if (value)
            previous[kBase + entry.first + u'/' + entry.second] = *value;
    }
    co_return previous;
}

QCoro::Task<void> GnomeProxy::apply(QString host, int httpPort, int socksPort)
{
    const QStringList wanted = ourSettings(host, httpPort, socksPort);
    // Steps through ourSettings three entries at a time (schema, key, value). A set that fails is
    // logged by run(), and the remaining sets still go.
    for (qsizetype i = 0; i + 2 < wanted.size(); i += 3)
        co_await run(
            command(QStringLiteral("set"), wanted.at(i), wanted.at(i + 1), wanted.at(i + 2)));
}

QCoro::Task<void> GnomeProxy::restore(QJsonObject previous)
{
    // Mode last, so the desktop never points at a half-restored proxy.
    QStringList paths = previous.keys();
    const QString mode = kBase + QStringLiteral("/mode");
    // Keys come in QJsonObject's sorted order; this moves mode to the end, and an object without
    // mode is restored without it.
    if (paths.removeAll(mode) > 0)
        paths.append(mode);
    for (const QString &path : paths) {
        // A path such as org.gnome.system.proxy.http/port splits at the slash into schema and key.
        // The stored text, e.g. 8080 or 'none', goes back exactly as get printed it.
        co_await run(command(QStringLiteral("set"), path.section(u'/', 0, 0), path.section(u'/', 1),
                             previous.value(path).toString()));
    }
}

std::unique_ptr<SystemProxy> SystemProxy::platformDefault()
{
#ifdef Q_OS_WIN
    return std::make_unique<WinInetProxy>();
#else
    // Returned even where gsettings is missing; available() then reports false.
    return std::make_unique<GnomeProxy>();
#endif
}
