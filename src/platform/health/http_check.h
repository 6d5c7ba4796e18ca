#pragma once

#include <QNetworkProxy>
#include <QString>
#include <QUrl>
#include <chrono>
#include <qcoro/qcorotask.h>

// What a plain HTTP request got back: the status line's code and, for a redirect, where to.
struct HttpAnswer {
    bool answered = false; // a status line came back within the time limit
    int status = 0;
    QString location;
    qint64 ms = 0; // from the first byte sent to the status line

    // A redirect elsewhere, or 511 (network authentication required): the sign of a network
    // that holds its users on a sign-in page.
    bool looksLikeSignIn(const QString &askedHost) const;
};

// One HEAD request, on a connection of its own that closes after it (nothing kept alive, so each
// check crosses the whole path again), through `proxy` (a SOCKS5 proxy, or NoProxy). Reads no
// more than the header. Never throws.
QCoro::Task<HttpAnswer> headRequest(QUrl url, QNetworkProxy proxy, std::chrono::milliseconds limit);

// The status line and Location header of a response header; answered stays false when it is
// not one.
HttpAnswer parseHttpHead(const QByteArray &head);
