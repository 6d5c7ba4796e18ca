#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

// Which core binary carries the tunnel, and what it can honour.
struct CoreInfo {
    enum class Kind { None, Xray, V2Ray };

    QString path;
    Kind kind = Kind::None;
    QString version; // "4.34.0", empty when unknown

    bool found() const { return kind != Kind::None && !path.isEmpty(); }
    QString kindName() const; // "xray", "v2ray" or "none"

    // Where the core would be taken from: QARN_CORE, else xray on PATH, else v2ray, else a
    // binary next to this executable. Empty when there is none.
    static QString locate();
    // Runs the binary's version command to learn its kind and version.
    static QCoro::Task<CoreInfo> probe(QString path);
    static QCoro::Task<CoreInfo> discover();
    // Kind and version from a version banner ("V2Ray 4.34.0 (user) ...", "Xray 25.1.1 ...").
    static CoreInfo fromBanner(const QString &path, const QString &banner);

    // Why this core cannot carry the configuration; empty when it can. v2ray 4 accepts REALITY
    // and flow and then ignores them (traffic would go without the promised protection), so
    // whatever it would not honour is refused here.
    QString refusal(const QJsonObject &config) const;

    // What the core carries without although the link asks for it, in one line (empty when
    // nothing): things that change how the traffic looks, never what protects it (those are
    // refusals).
    QString shortfall(const QJsonObject &config) const;

    // Command line that reads the configuration from standard input.
    QStringList runArguments() const;
    // Same, for the core's own test of the configuration.
    QStringList testArguments() const;
    // The core's own verdict on a configuration, read from standard input so the credentials
    // never touch the disk: empty when it would run it, else its reason (credentials masked).
    static QCoro::Task<QString> testConfig(CoreInfo core, QByteArray config);
};
