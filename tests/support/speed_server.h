#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <array>

class SpeedServerWorker;

// A loopback HTTP/1.1 peer with the speed-test service's endpoints (`/__down?bytes=N`, `/__up`)
// whose rates and failures the caller sets. It runs on its own thread so that pacing is not
// disturbed by the client under test, which runs on the caller's event loop.
class SpeedServer
{
public:
    enum Kind { Probe, Download, Upload, Other, KindCount };

    SpeedServer();
    ~SpeedServer();
    SpeedServer(const SpeedServer &) = delete;
    SpeedServer &operator=(const SpeedServer &) = delete;

    QUrl url() const;

    // Bytes per second; 0 means as fast as loopback allows.
    void setDownloadRate(double rate);
    void setUploadRate(double rate);
    // The request of this kind with this index (counted from 0) and every later one is answered by
    // dropping the connection before a byte of the answer is sent.
    void failFrom(Kind kind, int index);
    // Every download drops its connection after sending this many body bytes (-1: never).
    void setDownloadDropAfter(qint64 bytes);
    // Downloads answer with at most this many bytes, whatever was asked (-1: as asked).
    void setDownloadBodyCap(qint64 bytes);

    int requests(Kind kind) const;
    // Milliseconds since the server started at which each request of a kind arrived.
    QList<double> arrivals(Kind kind) const;
    // Milliseconds since the server started at which each upload's body had been read whole.
    QList<double> uploadsReceived() const;
    qint64 bodyBytesSent() const;
    qint64 bodyBytesReceived() const;
    // Downloads whose connection the client closed before the whole body was sent.
    int downloadsCutShort() const;

    struct Config {
        double downloadRate = 0;
        double uploadRate = 0;
        std::array<int, KindCount> failFrom{-1, -1, -1, -1};
        qint64 downloadDropAfter = -1;
        qint64 downloadBodyCap = -1;
    };
    struct Stats {
        std::array<QList<double>, KindCount> arrivals;
        QList<double> uploadsReceived;
        qint64 sent = 0;
        qint64 received = 0;
        int cutShort = 0;
    };

private:
    friend class SpeedServerWorker;
    mutable QMutex m_mutex;
    Config m_config;
    Stats m_stats;
    QThread m_thread;
    SpeedServerWorker *m_worker = nullptr;
    quint16 m_port = 0;
};
