#include "signed_in_peer.h"

#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "state/app_state.h"
#include "support/coro_wait.h"

SignedInPeer::SignedInPeer(const QJsonObject &me) : m_secrets(std::make_shared<MemoryStore>())
{
    m_secrets->values.insert(QStringLiteral("access_token"), QStringLiteral("test-access"));
    m_secrets->values.insert(QStringLiteral("refresh_token"), QStringLiteral("test-refresh"));
    Storage *storage = Storage::instance();
    storage->setSecureStore(m_secrets);
    testing::wait(storage->init());
    Api::instance()->setBaseUrl(m_peer.baseUrl());
    m_peer.on("GET", QStringLiteral("/app/info?platform=windows&version_code=2"),
              HttpPeer::json(200, QJsonObject{}));
    m_me = me;
    m_peer.on("GET", QStringLiteral("/me"),
              [this](const HttpPeer::Request &) { return HttpPeer::json(200, m_me); });
    testing::wait(AppState::instance()->start());
}

SignedInPeer::~SignedInPeer() = default;

void SignedInPeer::setMe(const QJsonObject &me)
{
    m_me = me;
    testing::wait(AppState::instance()->refreshMe());
}
