#pragma once

#include "support/http_peer.h"
#include "support/scripted_core.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonObject>
#include <memory>

// The process-wide AppState, Api, Storage and VpnController of a home-tab test, pointed at a
// scripted peer (the account data) and a scripted core, with a temporary profile. `me` can be
// changed at any time; the next /me request answers with it.
class HomeFixture
{
public:
    HomeFixture();
    ~HomeFixture();

    // Sets the account answer and loads it into AppState (waits).
    void setMe(const QJsonObject &me);
    void setInfo(const QJsonObject &info);
    void setChoice(qint64 id);
    void setAutoConnect(bool on);
    // Brings the controller to the given core state text ("CONNECTED" …) with these figures.
    void report(const QString &state, qint64 duration = 0, qint64 up = 0, qint64 down = 0);

    // A usable server on loopback host 127.0.0.<n>.
    static QJsonObject server(int id, const QString &name, const QString &country,
                              const QString &load = {}, bool available = true, bool enabled = true,
                              double usedBytes = 0);

    HttpPeer &peer() { return *m_peer; }
    ScriptedCore &core() { return *m_core; }
    int meRequests() const;

private:
    std::unique_ptr<ScopedDataDir> m_data;
    std::unique_ptr<HttpPeer> m_peer;
    QJsonObject m_me;
    QJsonObject m_info;
    ScriptedCore *m_core = nullptr; // owned by the VpnController
};
