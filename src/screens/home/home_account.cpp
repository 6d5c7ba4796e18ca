/*
 * Builds the home tab's account texts from AppState's `me` map, its optional update and its
 * announcements. Each getter recomputes its map on every read, so the one changed signal is enough
 * for both AppState and language updates. Account data is refreshed by a repeating timer, on each
 * return to the active application state, and on request through refresh(), which reports
 * completion with refreshed(). Numbers and dates set inside translated sentences pass through ltr
 * so they stay left to right when the language is "ar".
 */
#include "screens/home/home_account.h"

#include "core/build_config.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "screens/home/home_rules.h"
#include "services/native.h"
#include "state/app_state.h"
#include "ui/format.h"

#include <QPointer>

namespace
{

AppState *app()
{
    return AppState::instance();
}

QString ltr(const QString &text)
{
    return HomeRules::ltr(text, Tr::instance()->language());
}

bool present(const QVariant &v)
{
    return v.isValid() && !v.isNull();
}

} // namespace

HomeAccount::HomeAccount(QObject *parent) : QObject(parent)
{
    connect(app(), &AppState::changed, this, &HomeAccount::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &HomeAccount::changed);
    // Without a QGuiApplication no state changes are tracked, and m_appState keeps its default of
    // ApplicationActive.
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                &HomeAccount::onApplicationState);
        m_appState = QGuiApplication::applicationState();
    }
    m_refreshTimer.setInterval(kRefreshMs);
    // The timer's refresh is launched and not awaited, so a slow refresh never blocks the next
    // timeout.
    connect(&m_refreshTimer, &QTimer::timeout, this,
            [] { qarn::launch(AppState::instance()->refreshMe()); });
    m_refreshTimer.start();
}

void HomeAccount::onApplicationState(Qt::ApplicationState state)
{
    // Only a move into Active from another state counts: Inactive to Active refreshes, while a
    // repeated Active signal does not.
    const bool resumed = state == Qt::ApplicationActive && m_appState != Qt::ApplicationActive;
    m_appState = state;
    if (resumed)
        qarn::launch(app()->refreshMe());
}

QString HomeAccount::email() const
{
    return app()->me().value(QStringLiteral("email")).toString();
}

QVariantMap HomeAccount::quota() const
{
    Tr *tr = Tr::instance();
    const QVariantMap me = app()->me();
    // The quota counts only the entries of me.servers that are maps, as records() filters them.
    const HomeRules::Quota q = HomeRules::quota(me, HomeRules::records(me, "servers"));
    const QVariantMap plan = me.value(QStringLiteral("plan")).toMap();
    const QVariant planName = plan.value(QStringLiteral("name"));

    QString bonus;
    const QVariant bonusValue = me.value(QStringLiteral("bonus"));
    // A bonus line appears only when `bonus` is a map; a null or any other value leaves the string
    // empty.
    if (bonusValue.typeId() == QMetaType::QVariantMap) {
        const QVariantMap b = bonusValue.toMap();
        bonus = tr->t("bonus_line", {{"gb", ltr(fmtNum(b.value("daily_gb").toDouble()))},
                                     {"d", ltr(fmtDate(b.value("until")))}});
    }
    QStringList footer;
    const QVariant expires = plan.value(QStringLiteral("expires_at"));
    // The expiry date comes first and only when present; the daily reset note is always last, and
    // both are joined with " · ".
    if (present(expires))
        footer << tr->t("until", {{"d", ltr(fmtDate(expires))}});
    footer << tr->t("resets_daily");

    return {
        {"fraction", q.fraction},
        {"percent", QString::number(q.percent) + u'%'},
        {"finished", q.finished},
        {"plan", present(planName) ? planName.toString() : QStringLiteral("-")},
        {"status", q.finished ? tr->t("quota_finished_short")
                              : tr->t("remaining", {{"v", ltr(fmtBytes(q.left))}})},
        {"figures",
         fmtBytes(q.used) + QStringLiteral(" / ") + fmtNum(q.quotaGb) + QStringLiteral(" GB")},
        {"bonus", bonus},
        {"footer", footer.join(QStringLiteral(" · "))},
    };
}

QVariantMap HomeAccount::update() const
{
    const QVariantMap u = app()->optionalUpdate();
    if (u.isEmpty())
        return {};
    return {{"text", Tr::instance()->t("update_available",
                                       {{"v", ltr(u.value("latest_version_name").toString())}})}};
}

QVariantMap HomeAccount::announcement() const
{
    const QVariantList list = app()->announcements();
    if (list.isEmpty())
        return {};
    const QVariantMap a = list.first().toMap();
    const QString title = a.value(QStringLiteral("title")).toString();
    const QString body = a.value(QStringLiteral("body")).toString();
    // showBody is false when the body repeats the title, so the banner does not show the same text
    // twice.
    return {{"id", a.value(QStringLiteral("id"))},
            {"plain", a.value(QStringLiteral("level")).toString() == QLatin1String("info")},
            {"title", title},
            {"body", body},
            {"showBody", body != title}};
}

void HomeAccount::refresh()
{
    // The QPointer is a parameter, not a capture, so it lives in the coroutine frame after the
    // temporary lambda is gone; it is checked after the await because this object may be deleted
    // meanwhile.
    qarn::launch([](QPointer<HomeAccount> self) -> QCoro::Task<> {
        co_await AppState::instance()->refreshMe();
        if (self)
            Q_EMIT self->refreshed();
    }(QPointer<HomeAccount>(this)));
}

QString HomeAccount::updateUrl(const QVariantMap &update)
{
    const QString url = update.value(QStringLiteral("download_url")).toString();
    // An empty or missing download_url falls back to the website address plus "/#download".
    return url.isEmpty() ? BuildConfig::website() + QStringLiteral("/#download") : url;
}

void HomeAccount::openUpdate()
{
    Native::openUrl(updateUrl(app()->optionalUpdate()));
}

void HomeAccount::dismissAnnouncement()
{
    // Dismisses whichever announcement is currently first; with no announcements nothing is
    // launched.
    const QVariantMap a = announcement();
    if (!a.isEmpty())
        qarn::launch(app()->dismissAnnouncement(a.value("id").toLongLong()));
}
