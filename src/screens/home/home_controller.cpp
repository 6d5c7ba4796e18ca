/*
 * Ties the home tab's connection controls to VpnController and AppState: every property is
 * recomputed on each read, and any change of either source or of the language re-emits changed.
 * Taps launch coroutines that are not awaited; each holds a QPointer to this object and stops
 * after an await once it is gone. With the automatic choice (server choice 0), m_autoPick holds
 * ServerPicker's pick and server() resolves it against the usable servers. The constructor also
 * gives VpnController a server source that recovery asks for another answering server, and the
 * single automatic connection starts after the window's first swapped frame.
 */
#include "screens/home/home_controller.h"

#include "core/i18n.h"
#include "core/launch.h"
#include "screens/home/home_rules.h"
#include "screens/home/server_line.h"
#include "services/server_picker.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "ui/format.h"

#include <QCoroTimer>

using namespace std::chrono_literals;

namespace
{

AppState *app()
{
    return AppState::instance();
}
VpnController *vpn()
{
    return VpnController::instance();
}

QString ltr(const QString &text)
{
    return HomeRules::ltr(text, Tr::instance()->language());
}

bool isBusy(VpnController::State s)
{
    return s == VpnController::State::Connecting || s == VpnController::State::Disconnecting;
}

} // namespace

HomeController::HomeController(QObject *parent) : QObject(parent)
{
    connect(app(), &AppState::changed, this, &HomeController::changed);
    connect(vpn(), &VpnController::changed, this, &HomeController::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &HomeController::changed);
    // The source yields nullopt when the controller is gone before or after choosing, or when
    // chooseAgain finds nothing; otherwise it yields the pick's first link and its name.
    QPointer<HomeController> self(this);
    vpn()->setServerSource([self]() -> QCoro::Task<std::optional<VpnController::ServerLink>> {
        if (!self)
            co_return std::nullopt;
        const std::optional<QVariantMap> next = co_await self->chooseAgain();
        if (!self || !next)
            co_return std::nullopt;
        co_return VpnController::ServerLink{
            next->value(QStringLiteral("links")).toList().value(0).toString(),
            next->value(QStringLiteral("name")).toString()};
    });
}

HomeController::~HomeController() = default;

void HomeController::setWindow(QQuickWindow *window)
{
    if (m_window == window)
        return;
    m_window = window;
    if (window) {
        // The single-shot connection runs maybeAutoConnect once per window set, after that
        // window's first presented frame; m_autoTried keeps a later window from starting a second
        // attempt.
        connect(window, &QQuickWindow::frameSwapped, this, &HomeController::maybeAutoConnect,
                Qt::SingleShotConnection);
    }
    Q_EMIT windowChanged();
}

// ---- derived values ---------------------------------------------------------------------------

QVariantList HomeController::servers() const
{
    return HomeRules::records(app()->me(), QStringLiteral("servers"));
}

QVariantList HomeController::upcoming() const
{
    return HomeRules::records(app()->me(), QStringLiteral("upcoming_servers"));
}

bool HomeController::automatic() const
{
    // A server choice of 0 means automatic; any other value is the chosen server_id.
    return vpn()->serverChoice() == 0;
}

QVariantMap HomeController::server() const
{
    // Only usable servers can be picked. In automatic mode an empty m_autoPick leaves the id
    // unset, and a chosen id that is no longer usable finds no match, so both fall back to the
    // first usable server: a choice of 7 with usable servers 3 and 5 gives server 3.
    QVariantList usable;
    for (const QVariant &s : servers()) {
        if (ServerPicker::usable(s.toMap()))
            usable.append(s);
    }
    std::optional<qint64> id;
    if (automatic()) {
        if (!m_autoPick.isEmpty())
            id = HomeRules::serverId(m_autoPick);
    } else {
        id = vpn()->serverChoice();
    }
    return HomeRules::serverFor(usable, id);
}

HomeController::Phase HomeController::phase() const
{
    // Connecting and Disconnecting both map to Busy; any state other than these and Connected maps
    // to Idle.
    const auto s = vpn()->state();
    if (s == VpnController::State::Connected)
        return Phase::Connected;
    return isBusy(s) ? Phase::Busy : Phase::Idle;
}

QString HomeController::buttonLabel() const
{
    switch (phase()) {
    case Phase::Connected:
        return Tr::instance()->t("disconnect");
    case Phase::Busy:
        return Tr::instance()->t("connecting");
    case Phase::Idle:
        break;
    }
    return Tr::instance()->t("connect");
}

QString HomeController::stateText() const
{
    Tr *tr = Tr::instance();
    // Checked in this order: a dropped tunnel, then a sign-in page, then the state itself. When
    // connected, the health text or the connected label gets the elapsed time, so 3725 seconds
    // reads "01:02:05".
    if (dropped())
        return tr->t("vpn_dropped");
    if (signInNeeded())
        return tr->t("vpn_sign_in_needed");
    switch (vpn()->state()) {
    case VpnController::State::Connected: {
        const QString health = healthText();
        return (health.isEmpty() ? tr->t("state_connected") : health) + QStringLiteral(" · ") +
               ltr(HomeRules::duration(vpn()->duration()));
    }
    case VpnController::State::Connecting:
        return tr->t("connecting");
    case VpnController::State::Disconnecting:
        return tr->t("disconnecting");
    default:
        break;
    }
    return tr->t("state_disconnected");
}

QString HomeController::downSpeed() const
{
    return fmtSpeed(vpn()->downSpeed());
}

QString HomeController::upSpeed() const
{
    return fmtSpeed(vpn()->upSpeed());
}

bool HomeController::dropped() const
{
    return vpn()->dropped();
}

QString HomeController::healthText() const
{
    if (vpn()->state() != VpnController::State::Connected)
        return {};
    // Reconnecting outranks whatever the health value says.
    if (vpn()->reconnecting())
        return Tr::instance()->t("state_reconnecting");
    switch (vpn()->health()) {
    case VpnController::Health::Unstable:
        return Tr::instance()->t("state_unstable");
    case VpnController::Health::NoSignal:
        return Tr::instance()->t("state_no_signal");
    case VpnController::Health::Good:
        break;
    }
    return {};
}

bool HomeController::signalLost() const
{
    // Both cases count only while connected; otherwise this is false.
    return vpn()->state() == VpnController::State::Connected &&
           (vpn()->reconnecting() || vpn()->health() == VpnController::Health::NoSignal);
}

bool HomeController::signInNeeded() const
{
    return vpn()->state() == VpnController::State::Connected && vpn()->signInNeeded();
}

QString HomeController::serverFlag() const
{
    const QVariantMap s = server();
    // With no server, flag() gets a null value and returns the globe.
    return HomeRules::flag(s.isEmpty() ? QVariant() : s.value(QStringLiteral("country_code")));
}

QString HomeController::serverTitle() const
{
    const QVariantMap s = server();
    const QString name = s.isEmpty() ? QStringLiteral("-") : s.value("name").toString();
    if (!automatic())
        return name;
    // In automatic mode the title is the automatic label, " · ", then the flag and the name of the
    // picked server.
    return Tr::instance()->t("auto_server") + QStringLiteral(" · ") + serverFlag() + u' ' + name;
}

QString HomeController::serverStatus() const
{
    const QVariantMap s = server();
    return s.isEmpty() ? QString() : ServerLine::status(s);
}

QColor HomeController::serverDot() const
{
    return ServerLine::dot(server());
}

// ---- actions ----------------------------------------------------------------------------------

void HomeController::toggle()
{
    qarn::launch(toggleTask());
}

void HomeController::choose(qint64 id)
{
    qarn::launch(chooseTask(id));
}

void HomeController::maybeAutoConnect()
{
    qarn::launch(maybeAutoConnectTask());
}

void HomeController::disconnect()
{
    qarn::launch(vpn()->disconnect());
}

QCoro::Task<> HomeController::toggleTask()
{
    QPointer<HomeController> self(this);
    VpnController *v = vpn();
    const auto s = v->state();
    // A press while connecting or disconnecting is ignored.
    if (isBusy(s))
        co_return;
    if (s == VpnController::State::Connected) {
        co_await v->disconnect();
        co_return;
    }
    // Under the automatic choice the servers are measured again on every connect from idle, so
    // m_autoPick is always fresh when server() reads it.
    if (v->serverChoice() == 0) {
        // The state stays disconnected while the servers are measured (up to about 6 s): a
        // second press meanwhile would start a second connection, so it is ignored.
        if (m_choosing)
            co_return;
        m_choosing = true;
        const std::optional<QVariantMap> pick = co_await ServerPicker::chooseAuto(servers());
        // If the controller is gone after measuring, no member is touched.
        if (!self)
            co_return;
        m_choosing = false;
        // When no server was picked, m_autoPick is cleared, so server() falls back to the first
        // usable server.
        m_autoPick = pick.value_or(QVariantMap());
        Q_EMIT changed();
    }
    const QVariantMap target = server();
    // With no usable server the press only shows a message and refreshes the account data in the
    // background.
    if (target.isEmpty()) {
        showMessage(Tr::instance()->t("no_server"), true);
        qarn::launch(app()->refreshMe());
        co_return;
    }
    const QVariant enabled = target.value(QStringLiteral("enabled"));
    // Only an explicit false blocks the connect; a missing or non-bool `enabled` lets it go ahead.
    if (enabled.typeId() == QMetaType::Bool && !enabled.toBool()) {
        showMessage(Tr::instance()->t("quota_finished"), true);
        co_return;
    }
    // Only the first link is used; a server without links passes an empty string on.
    const QString link = target.value(QStringLiteral("links")).toList().value(0).toString();
    const QString name = target.value(QStringLiteral("name")).toString();
    // An empty result means success; a failure text is shown only if the controller still exists.
    const QString failure = co_await v->connect(link, name);
    if (!failure.isEmpty() && self)
        showMessage(failure, true);
}

QCoro::Task<> HomeController::chooseTask(qint64 id)
{
    QPointer<HomeController> self(this);
    VpnController *v = vpn();
    // The current server and the list are taken before setServerChoice is awaited, so the later
    // comparison is against the server in use before the choice.
    const QVariantMap before = server();
    const std::optional<qint64> previous =
        before.isEmpty() ? std::nullopt : std::optional(HomeRules::serverId(before));
    const QVariantList list = servers();
    co_await v->setServerChoice(id);
    if (!self)
        co_return;
    // The automatic pick measures the list taken before the await, not a list read afterwards.
    if (id == 0) {
        const std::optional<QVariantMap> pick = co_await ServerPicker::chooseAuto(list);
        if (!self)
            co_return;
        m_autoPick = pick.value_or(QVariantMap());
        Q_EMIT changed();
    }
    // When not connected, the new choice is only stored and applies to the next connect.
    if (v->state() != VpnController::State::Connected)
        co_return;
    const QVariantMap now = server();
    const std::optional<qint64> current =
        now.isEmpty() ? std::nullopt : std::optional(HomeRules::serverId(now));
    // If the server has not changed, the tunnel is left alone: going from manual server 5 to
    // automatic where the pick is again 5 does nothing.
    if (current == previous)
        co_return;
    // Only the core is replaced: a disconnect in between would lift the kill switch and ask for
    // the password again.
    const QString failure = co_await moveTunnel(now);
    if (!failure.isEmpty() && self)
        showMessage(failure, true);
}

QCoro::Task<QString> HomeController::moveTunnel(QVariantMap target)
{
    // Uses the same `enabled` rule as toggleTask, but returns the message so the caller shows it.
    const QVariant enabled = target.value(QStringLiteral("enabled"));
    if (enabled.typeId() == QMetaType::Bool && !enabled.toBool())
        co_return Tr::instance()->t("quota_finished");
    const QString link = target.value(QStringLiteral("links")).toList().value(0).toString();
    const QString name = target.value(QStringLiteral("name")).toString();
    co_return co_await vpn()->switchServer(link, name);
}

QCoro::Task<std::optional<QVariantMap>> HomeController::chooseAgain()
{
    QPointer<HomeController> self(this);
    // Recovery replaces the server only under the automatic choice; with a manual choice it gets
    // nullopt.
    if (!automatic())
        co_return std::nullopt;
    const QVariantMap current = server();
    QVariantList others;
    for (const QVariant &s : servers()) {
        // The current server is left out so recovery moves elsewhere; with no current server every
        // usable server qualifies.
        if (ServerPicker::usable(s.toMap()) &&
            (current.isEmpty() || HomeRules::serverId(s.toMap()) != HomeRules::serverId(current)))
            others.append(s);
    }
    const QVariantList candidates = ServerPicker::candidates(others);
    QStringList hosts;
    for (const QVariant &s : candidates)
        hosts.append(s.toMap().value(QStringLiteral("host")).toString());
    // Measured afresh: what answered a minute ago says little once a server has gone quiet.
    co_await ServerPicker::pingAll(hosts, std::chrono::milliseconds(0));
    if (!self)
        co_return std::nullopt;
    const QHash<QString, int> pings = ServerPicker::pings();
    QVariantList answering;
    for (const QVariant &s : candidates) {
        // A host missing from the ping table gets -1, so it counts as not answering, just like a
        // negative result.
        if (pings.value(s.toMap().value(QStringLiteral("host")).toString(), -1) >= 0)
            answering.append(s);
    }
    const std::optional<QVariantMap> next = ServerPicker::best(answering, pings);
    // m_autoPick is replaced only when some candidate answered; otherwise it keeps the old pick
    // and nullopt is returned.
    if (next) {
        m_autoPick = *next;
        Q_EMIT changed();
    }
    co_return next;
}

QCoro::Task<> HomeController::maybeAutoConnectTask()
{
    QPointer<HomeController> self(this);
    // The attempt is made once per controller and only with auto-connect on. m_autoTried is set
    // before init is awaited, so a second call during init returns at once.
    if (m_autoTried || !vpn()->autoConnect())
        co_return;
    m_autoTried = true;
    co_await vpn()->init();
    if (!self)
        co_return;
    const auto s = vpn()->state();
    // No connect is started when init leaves the tunnel connected or in progress.
    if (s == VpnController::State::Connected || isBusy(s))
        co_return;
    // The state is neither connected nor busy here, so toggleTask takes its connect path,
    // including the automatic measurement.
    co_await toggleTask();
}
