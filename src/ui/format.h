#pragma once

#include <QString>
#include <QVariant>

// How every screen writes byte counts, rates, plain numbers and dates, and how it tells the user
// about a success or a failure. Digits and units are the same in every language.

QString fmtBytes(double n); // 1024-based: "1.50 GB", "700 MB", "2 KB", "0 B"
QString fmtSpeed(double n); // bytes per second: "3.00 MB/s", "2.0 KB/s", "200 KB/s", "512 B/s"
QString fmtNum(double n);   // "5", "2.5", "0.25"
QString fmtDate(const QVariant &s); // ISO-8601 text → local "yyyy-MM-dd HH:mm"; else "-"

// Shows `message` in the application's one message bar; a message already shown gives way at once.
void showMessage(const QString &message, bool error = false);
// The sentence for an error code (the translator's error rules).
QString errorText(const QString &code);
