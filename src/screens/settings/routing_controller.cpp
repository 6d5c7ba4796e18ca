/*
 * Maps the page's routing choice, application check boxes and bypass list onto VpnController's
 * stored routing, which remains the source of the mode, the selected apps and the destinations.
 * The installed list is scanned from the desktop folders at construction and again on each
 * language change; the filter only narrows what apps() returns. Every edit builds the full new
 * mode, apps and destinations and hands them to store(). The page updates when VpnController emits
 * changed.
 */
#include "routing_controller.h"

#include "core/i18n.h"
#include "core/launch.h"
#include "state/vpn_controller.h"
#include "ui/format.h"

namespace
{

using Mode = VpnController::AppRouting;

// The inverse of mode(): 1 is Only, 2 is Except, and any other value is All.
Mode modeOf(int index)
{
    return index == 1 ? Mode::Only : index == 2 ? Mode::Except : Mode::All;
}

} // namespace

RoutingController::RoutingController(QObject *parent) : QObject(parent)
{
    connect(VpnController::instance(), &VpnController::changed, this, &RoutingController::changed);
    connect(VpnController::instance(), &VpnController::changed, this,
            &RoutingController::appsChanged);
    // The scan takes the language, so names are rebuilt when it changes. Both signals fire,
    // because the translated hint and the app list both depend on the language.
    connect(Tr::instance(), &Tr::languageChanged, this, [this] {
        m_installed = DesktopApps::scan(DesktopApps::folders(), Tr::instance()->language());
        Q_EMIT changed();
        Q_EMIT appsChanged();
    });
    m_installed = DesktopApps::scan(DesktopApps::folders(), Tr::instance()->language());
}

void RoutingController::setInstalled(const QList<DesktopApp> &apps)
{
    m_installed = apps;
    Q_EMIT appsChanged();
}

int RoutingController::mode() const
{
    switch (VpnController::instance()->routing()) {
    case Mode::Only:
        return 1;
    case Mode::Except:
        return 2;
    case Mode::All:
        break;
    }
    return 0;
}

void RoutingController::setMode(int mode)
{
    // Nothing is stored for the current mode or for a value outside 0 to 2.
    if (mode == this->mode() || mode < 0 || mode > 2)
        return;
    store(mode, VpnController::instance()->selectedApps(), destinations());
}

QString RoutingController::modeHint() const
{
    // Indexed by mode(), which only returns 0, 1 or 2.
    static const char *const keys[] = {"routing_all_sub", "routing_only_sub", "routing_except_sub"};
    return Tr::instance()->t(QLatin1String(keys[mode()]));
}

void RoutingController::setFilter(const QString &filter)
{
    if (filter == m_filter)
        return;
    m_filter = filter;
    Q_EMIT appsChanged();
}

QVariantList RoutingController::apps() const
{
    const QStringList selected = VpnController::instance()->selectedApps();
    // A blank or whitespace-only filter lists every application. Otherwise an app stays when its
    // name or id contains the text, ignoring case; for example, "fire" keeps the id "firefox".
    const QString needle = m_filter.trimmed();
    QVariantList out;
    for (const DesktopApp &app : m_installed) {
        if (!needle.isEmpty() && !app.name.contains(needle, Qt::CaseInsensitive) &&
            !app.id.contains(needle, Qt::CaseInsensitive))
            continue;
        out.append(QVariantMap{{QStringLiteral("id"), app.id},
                               {QStringLiteral("name"), app.name},
                               {QStringLiteral("icon"), app.icon},
                               {QStringLiteral("checked"), selected.contains(app.id)}});
    }
    return out;
}

int RoutingController::checkedCount() const
{
    return int(VpnController::instance()->selectedApps().size());
}

QStringList RoutingController::destinations() const
{
    return VpnController::instance()->bypassDestinations();
}

void RoutingController::setChecked(const QString &id, bool checked)
{
    QStringList apps = VpnController::instance()->selectedApps();
    // Checking an app that is already checked, or unchecking one that is not listed, stores
    // nothing.
    if (apps.contains(id) == checked)
        return;
    if (checked)
        apps.append(id);
    else
        apps.removeAll(id);
    store(mode(), apps, destinations());
}

bool RoutingController::addDestination(const QString &text)
{
    // Entries are compared trimmed and lowercased, so " Example.COM " and "example.com" count as
    // the same.
    const QString entry = text.trimmed().toLower();
    QStringList list = destinations();
    if (entry.isEmpty())
        return false;
    // Validity is checked before duplicates, so an invalid entry reports bypass_invalid even if it
    // is listed. Either error leaves the list untouched.
    if (!AppRouting::bypassError(entry).isEmpty()) {
        setEntryError(Tr::instance()
                          ->t(QStringLiteral("bypass_invalid"))
                          .replace(QStringLiteral("{entry}"), entry));
        return false;
    }
    if (list.contains(entry)) {
        setEntryError(Tr::instance()
                          ->t(QStringLiteral("bypass_listed"))
                          .replace(QStringLiteral("{entry}"), entry));
        return false;
    }
    setEntryError({});
    list.append(entry);
    store(mode(), VpnController::instance()->selectedApps(), list);
    return true;
}

void RoutingController::removeDestination(int index)
{
    QStringList list = destinations();
    if (index < 0 || index >= list.size())
        return;
    list.removeAt(index);
    store(mode(), VpnController::instance()->selectedApps(), list);
}

void RoutingController::setEntryError(const QString &text)
{
    if (text == m_entryError)
        return;
    m_entryError = text;
    Q_EMIT entryErrorChanged();
}

void RoutingController::store(int mode, const QStringList &apps, const QStringList &destinations)
{
    // The coroutine takes its arguments by value, so its frame holds its own copies after store
    // returns. It does not capture the controller, so the refusal message can still show after the
    // page is gone.
    qarn::launch([](int mode, QStringList apps, QStringList destinations) -> QCoro::Task<> {
        const QString refusal =
            co_await VpnController::instance()->setRoutingChoice(modeOf(mode), apps, destinations);
        if (!refusal.isEmpty())
            showMessage(Tr::instance()->t(QStringLiteral("routing_not_applied")));
    }(mode, apps, destinations));
}
