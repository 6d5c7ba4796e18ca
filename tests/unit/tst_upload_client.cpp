#include "services/speed_test.h"
#include "services/upload_client.h"
#include "support/await_task.h"
#include "support/closed_port.h"
#include "support/core_required.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <optional>

namespace
{

// A loopback HTTP peer that reads each POST whole and then does what the test scripted for that
// request: answer with given bytes (and maybe close), drop the connection, or keep silent.
class ScriptedPeer : public QObject
{
public:
    // Answer writes the bytes and waits for the next request, AnswerAndClose closes once written,
    // Drop aborts the connection, and Silent writes nothing.
    enum class Act { Answer, AnswerAndClose, Drop, Silent };
    struct Step {
        Act act;
        QByteArray answer;
    };

    explicit ScriptedPeer(QList<Step> script) : m_script(std::move(script))
    {
        // The server listens on loopback at a port the system picks, which port() reports.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                // Each connection keeps its own heap buffer, because a request can arrive over
                // many readyRead signals; the buffer is freed when its socket is destroyed.
                auto *buffer = new QByteArray;
                connect(socket, &QObject::destroyed, socket, [buffer] { delete buffer; });
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    serve(socket, *buffer);
                });
                // Sockets are deleted once the client disconnects, which also frees their buffers.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    // Counters and heads are public so tests can read what the peer saw.
    int connections = 0;
    int requests = 0;
    qint64 bodyBytes = 0;
    QList<QByteArray> heads;

private:
    // Handles every whole request now in the buffer and returns once a head or body is incomplete.
    // A request is whole when the buffer holds end+4+length bytes; with the head ending at 100 and
    // Content-Length 10, that is 114. The header name is matched in any case, and its 15
    // characters are cut before the value.
    void serve(QTcpSocket *socket, QByteArray &buffer)
    {
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qint64 length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < end + 4 + length)
                return;
            buffer.remove(0, end + 4 + length);
            heads.append(head);
            bodyBytes += length;
            // Past the end of the script the last step repeats, so a one-step script serves every
            // request the same way.
            const Step step = m_script.value(requests, m_script.last());
            ++requests;
            switch (step.act) {
            case Act::Answer:
                socket->write(step.answer);
                break;
            case Act::AnswerAndClose:
                socket->write(step.answer);
                socket->disconnectFromHost();
                // After closing or aborting, nothing more is read from the socket.
                return;
            case Act::Drop:
                socket->abort();
                return;
            case Act::Silent:
                break;
            }
        }
    }

    QTcpServer m_server;
    QList<Step> m_script;
};

using Act = ScriptedPeer::Act;
// 300 KiB, so each body arrives over many reads.
const QByteArray kBody(300 * 1024, 'u');

// awaitTask waits for each post and rethrows its error; the second post is never made once the
// first throws, and the first SpeedTestError is returned.
std::optional<SpeedTestError> postTwice(UploadClient &client)
{
    try {
        awaitTask(client.post(QStringLiteral("/__up"), "application/octet-stream", kBody));
        awaitTask(client.post(QStringLiteral("/__up"), "application/octet-stream", kBody));
    } catch (const SpeedTestError &e) {
        return e;
    }
    return std::nullopt;
}

QUrl local(quint16 port)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace

class TestUploadClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answerForms_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("peerCloses");
        QTest::addColumn<int>("connections");
        // Rows give the answer, whether the peer closes after it and how many connections the two
        // posts must use: one when the answer keeps the connection, two when it closes.
        QTest::newRow("sized, kept alive")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << false << 1;
        QTest::newRow("chunked with an extension and a trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "2;x=y\r\nok\r\n1\r\n!\r\n0\r\nX-Trailer: 1\r\n\r\n")
            << false << 1;
        QTest::newRow("interim answer first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            << false << 1;
        // A 500 answer still counts as success, because only the framing of the answer matters.
        QTest::newRow("status is not examined")
            << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad") << false << 1;
        QTest::newRow("close asked: a new connection each time")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
            << true << 2;
        // Without a length, the HTTP/1.0 body ends when the peer closes.
        QTest::newRow("HTTP/1.0 body running to the close")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\nok") << true << 2;
    }
    void answerForms()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, peerCloses);
        QFETCH(int, connections);
        ScriptedPeer peer({{peerCloses ? Act::AnswerAndClose : Act::Answer, answer}});
        UploadClient client(local(peer.port()), QNetworkProxy(QNetworkProxy::NoProxy), 5000);
        const auto error = postTwice(client);
        QVERIFY2(!error, error ? error->what() : "");
        QCOMPARE(peer.requests, 2);
        QCOMPARE(peer.connections, connections);
        QCOMPARE(peer.bodyBytes, 2 * kBody.size());
        // The first request must be a POST of the path with the given content type.
        QVERIFY(peer.heads.first().startsWith("POST /__up HTTP/1.1\r\n"));
        QVERIFY(
            peer.heads.first().toLower().contains("\r\ncontent-type: application/octet-stream"));
    }

    void idleConnectionClosedByThePeerIsReplacedOnce()
    {
        // Answered as kept alive, then closed anyway: the next request goes on a new connection.
        ScriptedPeer peer(
            {{Act::AnswerAndClose, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
        UploadClient client(local(peer.port()), QNetworkProxy(QNetworkProxy::NoProxy), 5000);
        const auto error = postTwice(client);
        QVERIFY2(!error, error ? error->what() : "");
        QCOMPARE(peer.connections, 2);
        QCOMPARE(peer.requests, 2);
    }

    void failures_data()
    {
        QTest::addColumn<int>("act");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("kind");
        QTest::newRow("dropped before answering")
            << int(Act::Drop) << QByteArray() << int(SpeedTestError::Network);
        QTest::newRow("answer cut short")
            << int(Act::AnswerAndClose)
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok")
            << int(SpeedTestError::Network);
        QTest::newRow("not HTTP") << int(Act::Answer) << QByteArray("SSH-2.0-x\r\n\r\n")
                                  << int(SpeedTestError::Network);
        QTest::newRow("silence") << int(Act::Silent) << QByteArray()
                                 << int(SpeedTestError::Timeout);
    }
    void failures()
    {
        QFETCH(int, act);
        QFETCH(QByteArray, answer);
        QFETCH(int, kind);
        ScriptedPeer peer({{Act(act), answer}});
        // Short only where the time-out is the point, so a busy machine cannot turn the others
        // into time-outs.
        const int timeoutMs = kind == SpeedTestError::Timeout ? 400 : 10000;
        UploadClient client(local(peer.port()), QNetworkProxy(QNetworkProxy::NoProxy), timeoutMs);
        const auto error = postTwice(client);
        // Exercises UploadClient against ScriptedPeer, a loopback HTTP peer that reads each POST
        // whole by its head and Content-Length and then carries out the step scripted for it. Each
        // test posts the same 300 KiB body twice through postTwice, then checks what the peer
        // counted: connections, requests, body bytes and request heads. It also checks which
        // SpeedTestError kind, if any, came back. The cases cover how answers are framed, reuse
        // and replacement of connections, network failures and time-outs, and a run through a real
        // SOCKS5 proxy started from the core with its configuration on stdin.
        QVERIFY(error);
        QCOMPARE(int(error->kind()), kind);
        // After a failed first post the peer saw only one request, so a fresh connection that
        // fails is not retried.
        QCOMPARE(peer.requests, 1); // a fresh connection that fails is not tried again
    }

    void nobodyListening()
    {
        const ClosedPort deadPort;
        // A zero port would mean no port was obtained.
        QVERIFY(deadPort.port());
        UploadClient client(local(deadPort.port()), QNetworkProxy(QNetworkProxy::NoProxy), 5000);
        const auto error = postTwice(client);
        QVERIFY(error);
        QCOMPARE(error->kind(), SpeedTestError::Network);
    }

    void goesThroughARealSocksProxy()
    {
        // v2ray as the SOCKS5 proxy, sending everything to the peer: the base names a host that
        // only the proxy's redirect can reach.
        const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
        QARN_REQUIRE_CORE(!v2ray.isEmpty());
        ScriptedPeer peer({{Act::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
        quint16 socksPort;
        {
            // Listening on port 0 picks a free port, which is released when the probe goes out of
            // scope and then handed to the core.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            socksPort = probe.serverPort();
        }
        // The SOCKS inbound needs no authentication, and the freedom outbound redirects every
        // connection to the peer whatever the requested host.
        const QJsonObject config{
            {"inbounds", QJsonArray{QJsonObject{{"listen", "127.0.0.1"},
                                                {"port", socksPort},
                                                {"protocol", "socks"},
                                                {"settings", QJsonObject{{"auth", "noauth"}}}}}},
            {"outbounds",
             QJsonArray{QJsonObject{
                 {"protocol", "freedom"},
                 {"settings",
                  QJsonObject{{"redirect", QStringLiteral("127.0.0.1:%1").arg(peer.port())}}}}}}};
        QProcess core;
        core.start(v2ray, {QStringLiteral("-config"), QStringLiteral("stdin:")});
        QVERIFY(core.waitForStarted());
        core.write(QJsonDocument(config).toJson());
        // Closing the write channel ends stdin, so the core can read the whole configuration.
        core.closeWriteChannel();
        // Waits up to 10 seconds until the SOCKS port accepts connections, trying each time for at
        // most 200 ms.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, socksPort);
                return probe.waitForConnected(200);
            }(),
            10000);

        UploadClient client(
            QUrl(QStringLiteral("http://speed.example.invalid")),
            QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort),
            5000);
        const auto error = postTwice(client);
        core.kill();
        core.waitForFinished();
        QVERIFY2(!error, error ? error->what() : "");
        QCOMPARE(peer.requests, 2);
        QCOMPARE(peer.bodyBytes, 2 * kBody.size());
        // The Host header keeps the name from the base URL, so the client sent the name to the
        // proxy rather than resolving it itself.
        QVERIFY(peer.heads.first().contains("\r\nHost: speed.example.invalid"));
    }
};

QARN_CORE_TEST_MAIN(TestUploadClient)
#include "tst_upload_client.moc"
