/*
 * Prepares the app's shared singletons for a home-screen test: a signed-in storage, an Api pointed
 * at a scripted peer, and a VpnController driven by a ScriptedCore. The peer answers /me and
 * /app/info from m_me and m_info at request time. setMe and setInfo therefore change a member and
 * then refresh through AppState::refreshMe. The VPN starts out disconnected, with server choice 0
 * and auto-connect off.
 */
#include "support/home_fixture.h"

#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"

HomeFixture::HomeFixture()
    : m_data(std::make_unique<ScopedDataDir>()), m_peer(std::make_unique<HttpPeer>())
{
    auto secrets = std::make_shared<MemoryStore>();
    // The tokens are in the store before storage init, so the app starts out signed in.
    secrets->values.insert(QStringLiteral("access_token"), QStringLiteral("acc"));
    secrets->values.insert(QStringLiteral("refresh_token"), QStringLiteral("ref"));
    Storage *storage = Storage::instance();
    storage->setSecureStore(secrets);
    testing::wait(storage->init());
    Api::instance()->setBaseUrl(m_peer->baseUrl());
    // The handlers read m_me and m_info when a request arrives, not when they are registered, so
    // later setMe or setInfo calls are what gets served.
    m_peer->on("GET", "/me",
               [this](const HttpPeer::Request &) { return HttpPeer::json(200, m_me); });
    m_peer->on("GET", "/app/info?platform=windows&version_code=2",
               [this](const HttpPeer::Request &) { return HttpPeer::json(200, m_info); });

    VpnController *vpn = VpnController::instance();
    m_core = new ScriptedCore;
    // The backend is replaced before vpn->init, so init works against the scripted core.
    vpn->setBackend(m_core);
    // The kernel's and logind's news are not the scripted core's: a network change elsewhere on
    // this machine must not restart it.
    vpn->keeper()->setWatching(false);
    testing::wait(vpn->init());
    report(QStringLiteral("DISCONNECTED"));
    setChoice(0);
    setAutoConnect(false);
}

HomeFixture::~HomeFixture()
{
    // The singletons outlive the fixture, so the VPN state is put back to DISCONNECTED for
    // whatever runs next.
    report(QStringLiteral("DISCONNECTED"));
}

void HomeFixture::setMe(const QJsonObject &me)
{
    m_me = me;
    testing::wait(AppState::instance()->refreshMe());
}

void HomeFixture::setInfo(const QJsonObject &info)
{
    m_info = info;
    testing::wait(AppState::instance()->refreshMe());
}

void HomeFixture::setChoice(qint64 id)
{
    testing::wait(VpnController::instance()->setServerChoice(id));
}

void HomeFixture::setAutoConnect(bool on)
{
    testing::wait(VpnController::instance()->setAutoConnect(on));
}

void HomeFixture::report(const QString &state, qint64 duration, qint64 up, qint64 down)
{
    m_core->report(state, duration, up, down);
}

int HomeFixture::meRequests() const
{
    return m_peer->count("GET", QStringLiteral("/me"));
}

QJsonObject HomeFixture::server(int id, const QString &name, const QString &country,
                                const QString &load, bool available, bool enabled, double usedBytes)
{
    QJsonObject s{
        {"server_id", id},
        {"name", name},
        {"country_code", country},
        {"host", QStringLiteral("127.0.0.%1").arg(id)},
        {"available", available},
        {"enabled", enabled},
        {"links", QJsonArray{QStringLiteral("vless://id@127.0.0.%1:1#%2").arg(id).arg(name)}},
        {"used_today_bytes", usedBytes}};
    // An empty load leaves the key out altogether instead of storing an empty string.
    if (!load.isEmpty())
        s.insert("load", load);
    return s;
}
