// qarn-lab-target: the plain destination of the namespace lab (tools/netns-lab.sh), run in its
// server namespace. Every answer names the address the request came from, so a test can tell
// whether it arrived through the core server or straight from the client.
//   TCP 80    HTTP: "peer ADDR\n"; GET /bytes/N answers N bytes
//   UDP 7     "peer ADDR"
//   UDP 53, TCP 53   DNS: any A question is answered with the asking address (IPv4 askers),
//                    but names under target.example with the target's own address
#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>

namespace
{

QString plain(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip).toString() : address.toString();
}

// The answer to one DNS query (without the TCP length prefix); empty for garbage.
QByteArray dnsAnswer(const QByteArray &query, const QHostAddress &peer)
{
    if (query.size() < 17)
        return {};
    qsizetype at = 12;
    while (at < query.size() && query.at(at) != 0)
        at += 1 + quint8(query.at(at));
    if (at + 5 > query.size())
        return {};
    const QByteArray question = query.mid(12, at + 5 - 12);
    const quint16 type = qFromBigEndian<quint16>(query.constData() + at + 1);
    bool v4 = false;
    // In wire form: "\x06target\x07example\x00" ends the question's name.
    const bool ours = query.left(at + 1).endsWith(QByteArray("\x06target\x07example\x00", 16));
    const quint32 ip = ours ? QHostAddress(QStringLiteral("203.0.113.10")).toIPv4Address()
                            : peer.toIPv4Address(&v4);
    const bool answer = type == 1 && (v4 || ours);
    QByteArray out = query.left(2);
    out += QByteArray::fromHex("8180 0001").replace(' ', "");
    out += answer ? QByteArray::fromHex("0001") : QByteArray::fromHex("0000");
    out += QByteArray::fromHex("00000000");
    out += question;
    if (answer) {
        out += QByteArray::fromHex("c00c000100010000003c0004");
        char raw[4];
        qToBigEndian(ip, raw);
        out += QByteArray(raw, 4);
    }
    return out;
}

void serveHttp(QTcpSocket *socket)
{
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        if (socket->property("answered").toBool())
            return;
        const QByteArray head = socket->peek(8192);
        if (!head.contains("\r\n\r\n"))
            return;
        socket->setProperty("answered", true);
        socket->readAll();
        const QByteArray path = head.split(' ').value(1);
        qint64 size = -1;
        if (path.startsWith("/bytes/"))
            size = path.mid(7).toLongLong();
        const QByteArray body =
            size < 0 ? "peer " + plain(socket->peerAddress()).toLatin1() + "\n" : QByteArray();
        const qint64 length = size < 0 ? body.size() : size;
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                      "Content-Length: " +
                      QByteArray::number(length) + "\r\n\r\n" + body);
        auto left = std::make_shared<qint64>(size < 0 ? 0 : size);
        auto pump = [socket, left] {
            static const QByteArray chunk(256 * 1024, 'x');
            while (*left > 0 && socket->bytesToWrite() < 4 * chunk.size()) {
                const qint64 n = qMin<qint64>(*left, chunk.size());
                socket->write(chunk.constData(), n);
                *left -= n;
            }
            if (*left == 0 && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        pump();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void serveDnsTcp(QTcpSocket *socket)
{
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
        while (socket->bytesAvailable() >= 2) {
            const QByteArray prefix = socket->peek(2);
            const quint16 length = qFromBigEndian<quint16>(prefix.constData());
            if (socket->bytesAvailable() < 2 + length)
                return;
            socket->read(2);
            const QByteArray answer = dnsAnswer(socket->read(length), socket->peerAddress());
            char size[2];
            qToBigEndian(quint16(answer.size()), size);
            socket->write(QByteArray(size, 2) + answer);
        }
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTcpServer http, dnsTcp;
    QUdpSocket echo, dns;
    if (!http.listen(QHostAddress::Any, 80) || !dnsTcp.listen(QHostAddress::Any, 53) ||
        !echo.bind(QHostAddress::Any, 7) || !dns.bind(QHostAddress::Any, 53)) {
        qCritical("lab target: cannot listen");
        return 1;
    }
    QObject::connect(&http, &QTcpServer::newConnection, &http, [&] {
        while (QTcpSocket *s = http.nextPendingConnection())
            serveHttp(s);
    });
    QObject::connect(&dnsTcp, &QTcpServer::newConnection, &dnsTcp, [&] {
        while (QTcpSocket *s = dnsTcp.nextPendingConnection())
            serveDnsTcp(s);
    });
    QObject::connect(&echo, &QUdpSocket::readyRead, &echo, [&] {
        while (echo.hasPendingDatagrams()) {
            const QNetworkDatagram d = echo.receiveDatagram();
            echo.writeDatagram(d.makeReply("peer " + plain(d.senderAddress()).toLatin1()));
        }
    });
    QObject::connect(&dns, &QUdpSocket::readyRead, &dns, [&] {
        while (dns.hasPendingDatagrams()) {
            const QNetworkDatagram d = dns.receiveDatagram();
            const QByteArray answer = dnsAnswer(d.data(), d.senderAddress());
            if (!answer.isEmpty())
                dns.writeDatagram(d.makeReply(answer));
        }
    });
    // Ready: the lab waits for this line before it sends anything.
    fputs("listening\n", stdout);
    fflush(stdout);
    return app.exec();
}
