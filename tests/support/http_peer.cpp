/*
 * Runs a scripted HTTP/1.1 server for tests that records every request and answers each one from a
 * route table. Incoming bytes collect in a buffer for each socket. onData cuts complete requests
 * out of that buffer, logs each one, emits requestReceived and passes it to answer. answer picks
 * the newest matching route and sends the reply at once, after a delay, or later once its
 * holdUntil condition holds. Held replies are checked again after every later request and whenever
 * releaseHeld is called.
 */
#include "http_peer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

QByteArray HttpPeer::Request::header(const QByteArray &name) const
{
    // Stored header names are already lower case, so only the queried name needs folding; a lookup
    // for "Content-Type" finds "content-type".
    const QByteArray lower = name.toLower();
    for (const auto &h : headers)
        if (h.first == lower)
            return h.second;
    return {};
}

bool HttpPeer::Request::hasHeader(const QByteArray &name) const
{
    const QByteArray lower = name.toLower();
    for (const auto &h : headers)
        if (h.first == lower)
            return true;
    return false;
}

QJsonValue HttpPeer::Request::json() const
{
    QJsonParseError error;
    // QJsonDocument accepts only an object or an array, so the body is wrapped in brackets so that
    // a bare scalar such as `42` can parse.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + body + ']', &error);
    // A body of "1,2" parses to two elements and an empty body to none, and both give undefined
    // rather than a partial value.
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().at(0);
}

HttpPeer::HttpPeer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpPeer::onConnection);
    // Port 0 lets the system pick a free port, and port() then reports it; a failed listen stops
    // the whole test run.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qFatal("HttpPeer: cannot listen on loopback: %s", qPrintable(m_server.errorString()));
}

HttpPeer::~HttpPeer()
{
    // Sockets are children of this peer and are destroyed after this body runs, so their
    // connections to the peer's lambdas are cut first, keeping them from touching m_buffers during
    // teardown.
    for (auto it = m_buffers.begin(); it != m_buffers.end(); ++it)
        it.key()->disconnect(this);
}

QString HttpPeer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void HttpPeer::on(const QByteArray &method, const QString &path, Reply reply)
{
    on(method, path, [reply](const Request &) { return reply; });
}

void HttpPeer::on(const QByteArray &method, const QString &path, Handler handler)
{
    // Later routes win, so a test can override an earlier setup.
    m_routes.prepend({{method, path}, std::move(handler)});
}

HttpPeer::Reply HttpPeer::json(int status, const QJsonValue &body)
{
    QByteArray bytes;
    if (body.isObject())
        bytes = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        bytes = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    else {
        // For a scalar such as true, the compact array "[true]" is built and its outer brackets
        // are stripped, leaving "true".
        bytes = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact);
        bytes = bytes.mid(1, bytes.size() - 2);
    }
    return raw(status, bytes, "application/json");
}

HttpPeer::Reply HttpPeer::error(int status, const QString &detail)
{
    return json(status, QJsonObject{{QStringLiteral("detail"), detail}});
}

HttpPeer::Reply HttpPeer::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    if (!contentType.isEmpty())
        reply.headers.append({"Content-Type", contentType});
    return reply;
}

QList<HttpPeer::Request> HttpPeer::requests(const QByteArray &method, const QString &path) const
{
    QList<Request> result;
    for (const Request &r : m_requests)
        if (r.method == method && (r.path == path || r.target == path))
            result.append(r);
    return result;
}

int HttpPeer::count(const QByteArray &method, const QString &path) const
{
    return int(requests(method, path).size());
}

void HttpPeer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Parenting the socket to the peer ties its lifetime to the peer, and the buffer entry
        // starts empty.
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpPeer::onData(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Loops so that several pipelined requests arriving in one read are each answered, in order.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        // Lines are split on '\n' and trimmed, so the trailing '\r' of each header line is
        // dropped.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        Request request;
        request.method = start.value(0);
        request.target = QString::fromUtf8(start.value(1));
        request.path = request.target.section(u'?', 0, 0);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name == "content-length")
                length = value.toLongLong();
        }
        // The body is incomplete, so the bytes stay in the buffer for the next readyRead; with
        // headEnd at 40 and Content-Length 5, 49 bytes are needed.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        answer(socket, request);
        // Each arriving request is also a chance for held replies whose condition now holds to go
        // out.
        releaseHeld();
    }
}

void HttpPeer::releaseHeld()
{
    for (int i = 0; i < m_held.size();) {
        // Entries are taken out before they are dispatched; the index only advances past entries
        // that stay held.
        if (m_held.at(i).first()) {
            const auto dispatch = m_held.takeAt(i).second;
            dispatch();
        } else {
            ++i;
        }
    }
}

void HttpPeer::answer(QTcpSocket *socket, const Request &request)
{
    Reply reply;
    // With no matching route, the reply is 404 with an empty body.
    reply.status = 404;
    for (const auto &route : m_routes) {
        const QString &routePath = route.first.second;
        const bool pathMatches =
            routePath.contains(u'?') ? routePath == request.target : routePath == request.path;
        if (route.first.first == request.method && pathMatches) {
            reply = route.second(request);
            break;
        }
    }
    if (reply.silent)
        return;
    // The socket may disconnect before a delayed or held reply runs; the QPointer turns that into
    // a no-op.
    QPointer<QTcpSocket> guard(socket);
    auto send = [guard, reply] {
        if (!guard)
            return;
        if (reply.drop) {
            guard->abort();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
        bool hasLength = false;
        for (const auto &h : reply.headers) {
            out += h.first + ": " + h.second + "\r\n";
            hasLength = hasLength || h.first.toLower() == "content-length";
        }
        // A Content-Length is always sent when the route gave none, so the client can tell where
        // the body ends.
        if (!hasLength)
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "\r\n";
        if (reply.bodyDelayMs <= 0) {
            guard->write(out + reply.body);
            return;
        }
        guard->write(out);
        // The head goes out now and the body after bodyDelayMs, which lets a test observe a
        // half-received reply.
        QTimer::singleShot(reply.bodyDelayMs, guard.data(), [guard, body = reply.body] {
            if (guard)
                guard->write(body);
        });
    };
    auto dispatch = [this, send, delay = reply.headDelayMs] {
        if (delay > 0)
            QTimer::singleShot(delay, this, send);
        else
            send();
    };
    // A held reply waits with its whole dispatch, head delay included, which starts only once the
    // condition is true.
    if (reply.holdUntil && !reply.holdUntil())
        m_held.append({reply.holdUntil, dispatch});
    else
        dispatch();
}
