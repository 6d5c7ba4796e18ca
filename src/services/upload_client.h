#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QUrl>

#include <memory>

#include <QCoroTask>

class QAbstractSocket;

// The speed test's upload client: HTTP/1.1 over one socket (TLS for https), kept alive across
// requests, each body handed to the socket whole. QNetworkAccessManager moves an upload body
// from the caller's thread to its network thread 16 KiB per round trip, which on a busy machine
// caps an upload well below what the line carries and made the measured rate read low.
// Failures are thrown as SpeedTestError; the connection is dropped when the client goes.
class UploadClient
{
public:
    UploadClient(QUrl base, QNetworkProxy proxy, int timeoutMs);
    ~UploadClient();
    UploadClient(const UploadClient &) = delete;
    UploadClient &operator=(const UploadClient &) = delete;

    // Opens the connection now, if it is not open.
    QCoro::Task<void> open();
    // Sends one POST to `path` and reads the answer to its end, whatever its status.
    QCoro::Task<void> post(QString path, QByteArray contentType, const QByteArray &body);

private:
    enum class Outcome { Done, DroppedBeforeAnswer };

    QCoro::Task<void> connectSocket();
    QCoro::Task<Outcome> exchange(const QByteArray &head, const QByteArray &body);
    void drop();

    QUrl m_base;
    QNetworkProxy m_proxy;
    int m_timeoutMs;
    std::unique_ptr<QAbstractSocket> m_socket;
};
