#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QTimer>
#include <QUrl>

// An application that keeps asking through the core's SOCKS inbound (a fixed port: it never goes
// around the tunnel, even while the core is being replaced): GET `url` every `intervalMs`, each
// request given 3 s. Records when each answer that came whole was asked and when it came, on one
// clock.
class TunnelAsker
{
public:
    TunnelAsker(quint16 socksPort, QUrl url, qint64 expectedBytes, int intervalMs = 500);
    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    qint64 now() const { return m_clock.elapsed(); }
    int carried() const { return int(m_answers.size()); }
    // When the first answer to a request asked at or after `since` came; -1 when none yet.
    qint64 firstAnswerAskedFrom(qint64 since) const;
    // When the first and the last request that was answered were asked; -1 when none was.
    qint64 firstAnsweredAsk() const;
    qint64 lastAnsweredAsk() const;

private:
    void ask();

    QUrl m_url;
    qint64 m_expected;
    QNetworkAccessManager m_manager;
    QTimer m_timer;
    QElapsedTimer m_clock;
    QList<QPair<qint64, qint64>> m_answers;
};
