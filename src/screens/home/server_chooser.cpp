/*
 * Backs the server sheet: it copies me's servers and upcoming servers once at construction, starts
 * one ping of the usable hosts, and builds a row map per server for the list. The rows' checked
 * marks follow VpnController's current choice. changed is emitted on VpnController or language
 * changes and once measuring ends, but the copied lists do not follow later AppState changes.
 */
#include "screens/home/server_chooser.h"

#include "core/i18n.h"
#include "core/launch.h"
#include "screens/home/home_rules.h"
#include "screens/home/server_line.h"
#include "services/server_picker.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"

#include <QPointer>

using namespace std::chrono_literals;

ServerChooser::ServerChooser(QObject *parent) : QObject(parent)
{
    const QVariantMap me = AppState::instance()->me();
    m_servers = HomeRules::records(me, QStringLiteral("servers"));
    m_upcoming = HomeRules::records(me, QStringLiteral("upcoming_servers"));
    connect(VpnController::instance(), &VpnController::changed, this, &ServerChooser::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &ServerChooser::changed);
    measure();
}

void ServerChooser::measure()
{
    // m_measureStarted makes sure the hosts are pinged at most once per chooser.
    if (m_measureStarted)
        return;
    m_measureStarted = true;
    QStringList hosts;
    for (const QVariant &s : std::as_const(m_servers)) {
        const QVariantMap server = s.toMap();
        if (ServerPicker::usable(server))
            hosts << server.value(QStringLiteral("host")).toString();
    }
    m_measuring = true;
    QPointer<ServerChooser> self(this);
    // The pointer and host list are parameters, so they live in the coroutine frame; m_measuring
    // is cleared only if the chooser still exists when the pings end.
    qarn::launch([](QPointer<ServerChooser> self, QStringList hosts) -> QCoro::Task<> {
        co_await ServerPicker::pingAll(hosts, 0s);
        if (self) {
            self->m_measuring = false;
            Q_EMIT self->changed();
        }
    }(self, hosts));
}

bool ServerChooser::autoChecked() const
{
    return VpnController::instance()->serverChoice() == 0;
}

QVariantList ServerChooser::rows() const
{
    const qint64 choice = VpnController::instance()->serverChoice();
    QVariantList out;
    // Unusable servers stay in the list, disabled and labelled "unavailable", rather than being
    // left out.
    for (const QVariant &s : m_servers) {
        const QVariantMap server = s.toMap();
        const bool usable = ServerPicker::usable(server);
        const qint64 id = HomeRules::serverId(server);
        out.append(QVariantMap{
            {"id", id},
            {"flag", HomeRules::flag(server.value(QStringLiteral("country_code")))},
            {"name", server.value(QStringLiteral("name")).toString()},
            {"status", usable ? ServerLine::status(server) : Tr::instance()->t("unavailable")},
            {"dot", ServerLine::dot(server)},
            {"enabled", usable},
            {"checked", choice == id},
        });
    }
    return out;
}

QVariantList ServerChooser::upcomingRows() const
{
    // The language is read once per call and applied to every upcoming name, with upcomingName's
    // English and country-code fallback.
    const QString language = Tr::instance()->language();
    QVariantList out;
    for (const QVariant &s : m_upcoming) {
        const QVariantMap server = s.toMap();
        out.append(QVariantMap{
            {"flag", HomeRules::flag(server.value(QStringLiteral("country_code")))},
            {"name", HomeRules::upcomingName(server, language)},
        });
    }
    return out;
}
