#pragma once

#include "support/http_peer.h"
#include "support/test_env.h"

#include <QJsonObject>

#include <memory>

class MemoryStore;

// A signed-in client against a scripted peer: a fresh data folder, an in-memory secure store with
// tokens, the process-wide Api pointed at the peer and AppState started, so that `me` holds the
// given `/me` answer. `setMe` changes the answer and refreshes.
class SignedInPeer
{
public:
    explicit SignedInPeer(const QJsonObject &me);
    ~SignedInPeer();

    HttpPeer &peer() { return m_peer; }
    void setMe(const QJsonObject &me); // answers the new `/me` and waits for the refresh
    void answerMe(const QJsonObject &me) { m_me = me; } // from the next `/me` request on

private:
    ScopedDataDir m_data;
    HttpPeer m_peer;
    std::shared_ptr<MemoryStore> m_secrets;
    QJsonObject m_me;
};
