/*
 * Sends a HEAD request over a plain socket through the given proxy and reads back only the status
 * line and headers, all within one time limit counted from the start of headRequest().
 * parseHttpHead() turns the head into an HttpAnswer, and looksLikeSignIn() judges from its status
 * and Location whether a sign-in page answered instead of the asked host.
 */
#include "http_check.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <qcoro/qcorosignal.h>

namespace
{

// At most this many bytes are read while looking for the end of the head.
constexpr qsizetype kMaxHead = 16 * 1024;

// Waits for `signal` of `socket` no longer than what is left of the time limit.
template <typename Signal>
QCoro::Task<bool> within(QTcpSocket &socket, Signal signal, const QElapsedTimer &clock,
                         std::chrono::milliseconds limit)
{
    // All waits share one budget; e.g. a 3000 ms limit with 2200 ms already spent leaves 800 ms
    // for this wait, and none once it is used up.
    const qint64 left = qint64(limit.count()) - clock.elapsed();
    if (left <= 0)
        co_return false;
    co_await qCoro(&socket, signal, std::chrono::milliseconds(left));
    co_return true;
}

} // namespace

bool HttpAnswer::looksLikeSignIn(const QString &askedHost) const
{
    if (!answered)
        return false;
    if (status == 511)
        return true;
    // A redirect counts only when it names another host; a relative Location, or one naming the
    // asked host in any letter case, does not.
    if (status < 300 || status >= 400 || location.isEmpty())
        return false;
    const QUrl target(location);
    return target.isRelative() ? false
                               : target.host().compare(askedHost, Qt::CaseInsensitive) != 0;
}

HttpAnswer parseHttpHead(const QByteArray &head)
{
    HttpAnswer answer;
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    if (status.size() < 2 || !status.at(0).startsWith("HTTP/1."))
        return answer;
    bool ok = false;
    answer.status = status.at(1).toInt(&ok);
    // A status that is not a number or lies outside 100–599 gives an empty answer, with answered
    // false.
    if (!ok || answer.status < 100 || answer.status > 599)
        return HttpAnswer{};
    answer.answered = true;
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "location")
            answer.location = QString::fromLatin1(line.mid(colon + 1).trimmed());
    }
    return answer;
}

QCoro::Task<HttpAnswer> headRequest(QUrl url, QNetworkProxy proxy, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    // Without an explicit port in the URL, the scheme decides: 443 for https, 80 otherwise.
    const quint16 port = quint16(url.port(url.scheme() == u"https" ? 443 : 80));
    QTcpSocket socket;
    socket.setProxy(proxy);
    socket.connectToHost(url.host(), port);
    while (socket.state() != QAbstractSocket::ConnectedState &&
           socket.state() != QAbstractSocket::UnconnectedState) {
        if (!co_await within(socket, &QAbstractSocket::stateChanged, clock, limit))
            co_return HttpAnswer{};
    }
    if (socket.state() != QAbstractSocket::ConnectedState)
        co_return HttpAnswer{};
    // The reported ms is timed from the request being sent, not from the start of the connection.
    QElapsedTimer asked;
    asked.start();
    const QByteArray path = url.path(QUrl::FullyEncoded).isEmpty()
                                ? QByteArray("/")
                                : url.path(QUrl::FullyEncoded).toLatin1();
    socket.write("HEAD " + path + " HTTP/1.1\r\nHost: " + url.authority().toLatin1() +
                 "\r\nUser-Agent: QarnVPN\r\nConnection: close\r\n\r\n");
    QByteArray head;
    while (!head.contains("\r\n\r\n") && head.size() < kMaxHead) {
        head += socket.read(kMaxHead - head.size());
        if (head.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState)
            break;
        if (!co_await within(socket, &QIODevice::readyRead, clock, limit))
            break;
    }
    head += socket.read(kMaxHead - head.size());
    // The head is cut at the blank line; when none arrived, indexOf gives -1 and left(-1) keeps
    // everything read.
    HttpAnswer answer = parseHttpHead(head.left(head.indexOf("\r\n\r\n")));
    answer.ms = asked.elapsed();
    socket.abort();
    co_return answer;
}
