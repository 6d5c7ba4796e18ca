#pragma once

#include "core/api.h"
#include "support/http_peer.h"

#include <QObject>

#include <chrono>

// Gives `api` a short head limit for one request only: the next one it sends after the peer has
// received `after`. Requests already out keep the limit they started with, and once that next
// request reaches the peer the usual limit is back, so a busy machine cannot time out a request
// that is meant to succeed.
class ShortHeadLimit
{
public:
    ShortHeadLimit(HttpPeer &peer, Api &api, const QString &after,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(300))
        : m_api(api)
    {
        m_connection = QObject::connect(
            &peer, &HttpPeer::requestReceived, &peer,
            [this, after, limit](const HttpPeer::Request &request) {
                if (!m_short && (request.path == after || request.target == after)) {
                    m_short = true;
                    m_api.setHeadTimeout(limit);
                } else if (m_short) {
                    restore();
                }
            });
    }
    ~ShortHeadLimit() { restore(); }
    ShortHeadLimit(const ShortHeadLimit &) = delete;
    ShortHeadLimit &operator=(const ShortHeadLimit &) = delete;

    void restore()
    {
        QObject::disconnect(m_connection);
        m_api.setHeadTimeout(kUsual);
    }

    static constexpr std::chrono::milliseconds kUsual{25000}; // Api's own default

private:
    Api &m_api;
    QMetaObject::Connection m_connection;
    bool m_short = false;
};
