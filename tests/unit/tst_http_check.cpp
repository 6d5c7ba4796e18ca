// The plain HTTP request of the health check and the sign-in page check: parsed answers, and the
// request itself against a real loopback peer (answering, redirecting, silent, refused).
#include "platform/health/http_check.h"
#include "support/await_task.h"
#include "support/closed_port.h"
#include "support/http_peer.h"

#include <QtTest>

using namespace std::chrono_literals;

// Checks the parsing of an HTTP answer head first, then real HEAD requests against a loopback peer
// scripted per row.
class TestHttpCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recognisesASignInPage_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("answered");
        // answered says the head began with an HTTP status line that has a code. signIn is what
        // looksLikeSignIn says, given the server's own address.
        QTest::addColumn<bool>("signIn");
        // The request went to the VPN server's own address, 203.0.113.5.
        QTest::newRow("server's own page") << QByteArray("HTTP/1.1 200 OK\r\nServer: x") << true
                                           << false;
        QTest::newRow("server refuses the path") << QByteArray("HTTP/1.0 404 Not Found") << true
                                                 << false;
        // A Location pointing to another host marks a sign-in page. The header name is matched
        // whatever its case.
        QTest::newRow("redirect to a login host")
            << QByteArray("HTTP/1.1 302 Found\r\nLOCATION:  http://login.hotel.test/?r=1 ") << true
            << true;
        // A redirect to the server's own address or to a relative path stays on the server, so it
        // is not a sign-in.
        QTest::newRow("redirect within the server")
            << QByteArray("HTTP/1.1 301 Moved\r\nLocation: http://203.0.113.5/index") << true
            << false;
        QTest::newRow("relative redirect") << QByteArray("HTTP/1.1 302 Found\r\nLocation: /x")
                                           << true << false;
        // Status 511 counts as a sign-in without any Location header.
        QTest::newRow("network authentication required")
            << QByteArray("HTTP/1.1 511 Network Authentication Required") << true << true;
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2") << false << false;
        QTest::newRow("nothing") << QByteArray() << false << false;
        // A status line without a numeric code is not taken as an answer.
        QTest::newRow("no code") << QByteArray("HTTP/1.1 OK") << false << false;
    }
    void recognisesASignInPage()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, answered);
        QFETCH(bool, signIn);
        const HttpAnswer answer = parseHttpHead(head);
        QCOMPARE(answer.answered, answered);
        QCOMPARE(answer.looksLikeSignIn(QStringLiteral("203.0.113.5")), signIn);
    }

    void asksAPeer_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("status");
        QTest::newRow("answers") << "ok" << true << 204;
        QTest::newRow("redirects") << "redirect" << true << 302;
        // Accepts the connection but never replies, so only the request's timeout ends the wait.
        QTest::newRow("accepts and stays silent") << "silent" << false << 0;
        QTest::newRow("closes without a word") << "drop" << false << 0;
        // When nothing answers, status stays 0.
        QTest::newRow("refused") << "closed" << false << 0;
    }
    void asksAPeer()
    {
        QFETCH(QString, peer);
        QFETCH(bool, answered);
        QFETCH(int, status);
        HttpPeer http;
        HttpPeer::Reply reply;
        reply.status = 204;
        if (peer == u"redirect") {
            reply.status = 302;
            reply.headers = {{"Location", "http://login.hotel.test/"}};
        }
        reply.silent = peer == u"silent";
        reply.drop = peer == u"drop";
        http.on("HEAD", "/probe", reply);
        // Provides a port with no listener, used by the refused row.
        ClosedPort closed;
        const quint16 port = peer == u"closed" ? closed.port() : http.port();
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/probe").arg(port));

        // No proxy, so the request goes straight to loopback. The 800 ms limit bounds the silent
        // and dropped rows.
        const HttpAnswer answer = awaitTask(
            headRequest(url, QNetworkProxy(QNetworkProxy::NoProxy), std::chrono::milliseconds(800)));
        QCOMPARE(answer.answered, answered);
        QCOMPARE(answer.status, status);
        if (peer == u"redirect")
            QCOMPARE(answer.location, QStringLiteral("http://login.hotel.test/"));
        // A refused connection never reaches the peer, so there is no request to count.
        if (peer != u"closed") {
            // A bare HEAD on a connection of its own: nothing kept alive between checks.
            QTRY_COMPARE(http.count("HEAD", "/probe"), 1);
            QCOMPARE(http.last().header("connection"), QByteArray("close"));
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpCheck)
#include "tst_http_check.moc"
