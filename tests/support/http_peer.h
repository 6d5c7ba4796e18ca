#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A scripted HTTP/1.1 peer on a free loopback port for tests: records every request and answers
// from a table of routes. Usage:
//   HttpPeer peer;                                   // listens at once on 127.0.0.1:<free port>
//   api->setBaseUrl(peer.baseUrl());
//   peer.on("GET", "/me", HttpPeer::json(200, QJsonObject{{"email", "a@b.c"}}));
//   peer.on("POST", "/auth/refresh", [](const HttpPeer::Request &r) { return ...; });
//   ... peer.requests(), peer.count("POST", "/auth/refresh"), peer.last().header("authorization")
// A route matches on method and path; a route path with a '?' matches the whole target.
// Unmatched requests get 404 with an empty body.
class HttpPeer : public QObject
{
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QString target;                               // path with query, as sent
        QString path;                                 // without the query
        QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, in order
        QByteArray body;

        QByteArray header(const QByteArray &name) const; // "" when absent
        bool hasHeader(const QByteArray &name) const;
        QJsonValue json() const; // undefined when the body is not JSON
    };

    struct Reply {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers; // Content-Type/Length are added when missing
        int headDelayMs = 0;                          // wait before sending anything
        int bodyDelayMs = 0; // send the head, then the body after this long
        bool silent = false; // accept the request and never answer
        bool drop = false;   // close the connection without answering
        // Answer only once this holds: checked when the request arrives, again as each later
        // request arrives and at releaseHeld(). For a peer that answers once the client has
        // reached a state, rather than after a guess of how long that takes.
        std::function<bool()> holdUntil;
    };
    using Handler = std::function<Reply(const Request &)>;

    explicit HttpPeer(QObject *parent = nullptr);
    ~HttpPeer() override;

    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const;

    void on(const QByteArray &method, const QString &path, Reply reply);
    void on(const QByteArray &method, const QString &path, Handler handler);
    void clearRoutes() { m_routes.clear(); }

    static Reply json(int status, const QJsonValue &body);
    static Reply error(int status, const QString &detail); // {"detail": detail}
    static Reply raw(int status, const QByteArray &body, const QByteArray &contentType = {});

    const QList<Request> &requests() const { return m_requests; }
    QList<Request> requests(const QByteArray &method, const QString &path) const;
    int count(const QByteArray &method, const QString &path) const;
    Request last() const { return m_requests.isEmpty() ? Request() : m_requests.last(); }
    void clearRequests() { m_requests.clear(); }
    // Sends the held answers whose condition holds now.
    void releaseHeld();
    int heldCount() const { return int(m_held.size()); }

Q_SIGNALS:
    void requestReceived(const HttpPeer::Request &request);

private:
    void onConnection();
    void onData(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer m_server;
    QList<QPair<QPair<QByteArray, QString>, Handler>> m_routes;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPair<std::function<bool()>, std::function<void()>>> m_held; // condition, dispatch
};
