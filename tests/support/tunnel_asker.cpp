/*
 * Sends repeated GETs through a local SOCKS5 proxy and logs the timing of answers whose body
 * length matched. The constructor connects the timer to ask(), and start() begins the ticks. Each
 * reply's finished handler appends an (asked, answered) pair measured on one elapsed clock, and
 * the query methods scan those pairs.
 */
#include "tunnel_asker.h"

#include <QNetworkProxy>
#include <QNetworkReply>

TunnelAsker::TunnelAsker(quint16 socksPort, QUrl url, qint64 expectedBytes, int intervalMs)
    : m_url(std::move(url)), m_expected(expectedBytes)
{
    m_manager.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"),
                                     socksPort));
    m_clock.start();
    m_timer.setInterval(intervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, &m_manager, [this] { ask(); });
}

qint64 TunnelAsker::firstAnswerAskedFrom(qint64 since) const
{
    qint64 first = -1;
    // Only requests asked at or after since count; among them the earliest answer time wins, so a
    // request asked later but answered sooner is still picked.
    for (const auto &[asked, answered] : m_answers) {
        if (asked >= since && (first < 0 || answered < first))
            first = answered;
    }
    return first;
}

qint64 TunnelAsker::firstAnsweredAsk() const
{
    qint64 first = -1;
    for (const auto &answer : m_answers) {
        if (first < 0 || answer.first < first)
            first = answer.first;
    }
    return first;
}

qint64 TunnelAsker::lastAnsweredAsk() const
{
    qint64 last = -1;
    for (const auto &answer : m_answers)
        last = qMax(last, answer.first);
    return last;
}

void TunnelAsker::ask()
{
    QNetworkRequest request(m_url);
    request.setTransferTimeout(3000);
    const qint64 asked = now();
    QNetworkReply *reply = m_manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, asked] {
        // A failed or timed-out reply, or a body of another length, records nothing, so carried()
        // counts only complete answers.
        if (reply->error() == QNetworkReply::NoError && reply->readAll().size() == m_expected)
            m_answers.append({asked, now()});
        reply->deleteLater();
    });
}
