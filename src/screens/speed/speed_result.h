#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One completed speed test, also the record kept under `speed_history`: a JSON object with the
// keys t, d, u, p, j, v in that order (time text, download and upload in bytes per second, ping
// and jitter in ms, whether the VPN was connected when the test began).
struct SpeedResult {
    QString time; // local ISO-8601 date-time without a zone suffix
    double download = 0;
    double upload = 0;
    double ping = 0;
    double jitter = 0;
    bool viaVpn = false;

    static constexpr int kHistoryLimit = 20;
    static inline const QString kKey = QStringLiteral("speed_history");

    QString toJson() const;
    // None when the text is not such an object, `t` is no date-time or a figure is missing or not
    // a number; `v` is true only when it is the JSON value true.
    static std::optional<SpeedResult> fromJson(const QString &text);

    // Stored texts to results, in stored order, leaving out the unreadable ones.
    static QList<SpeedResult> decode(const QStringList &stored);
    static QStringList encode(const QList<SpeedResult> &results);

    // The completion time as stored: now, local, with milliseconds.
    static QString now();
};
