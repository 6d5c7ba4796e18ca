/*
 * Builds the devices page from the `/me` answer on every read and runs removal. devices maps each
 * entry to id, name, subtitle, icon and current; AppState and language changes re-emit changed so
 * that bindings read again. askRemove keeps a Pending copy of the chosen entry, and answer takes
 * it before launching remove, so the dialog closes at once and a second answer does nothing.
 * remove reports through showMessage only while the page is still alive.
 */
#include "devices_controller.h"

#include "screens/account/bidi_text.h"

#include "core/api.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "state/app_state.h"
#include "ui/format.h"

namespace
{

bool present(const QVariant &v)
{
    // A missing key gives an invalid QVariant and a JSON null gives a null one; both count as
    // absent.
    return v.isValid() && !v.isNull();
}

QVariantList deviceList()
{
    return AppState::instance()->me().value(QStringLiteral("devices")).toList();
}

} // namespace

DevicesController::DevicesController(QObject *parent) : QObject(parent)
{
    connect(AppState::instance(), &AppState::changed, this, &DevicesController::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &DevicesController::changed);
}

QString DevicesController::iconFor(const QVariant &platform)
{
    const QString p = platform.toString();
    if (p == QLatin1String("windows") || p == QLatin1String("macos") || p == QLatin1String("linux"))
        return QStringLiteral("laptop");
    if (p == QLatin1String("ios"))
        return QStringLiteral("phone_iphone");
    // Any other platform, including a missing one, gets the Android phone icon.
    return QStringLiteral("phone_android");
}

QString DevicesController::nameOf(const QVariantMap &device)
{
    // The name comes first, then the platform, then "-": {name: null, platform: "linux"} gives
    // "linux".
    for (const auto *key : {"name", "platform"}) {
        const QVariant v = device.value(QLatin1String(key));
        if (present(v))
            return v.toString();
    }
    return QStringLiteral("-");
}

QString DevicesController::subtitleOf(const QVariantMap &device)
{
    if (device.value(QStringLiteral("current")).toBool())
        return Tr::instance()->t(QStringLiteral("this_device"));
    // The date is wrapped by keepLtr so that it keeps its order inside right-to-left text.
    return Tr::instance()->t(
        QStringLiteral("last_seen"),
        {{QStringLiteral("d"),
          bidi::keepLtr(fmtDate(device.value(QStringLiteral("last_seen_at"))))}});
}

QVariantList DevicesController::devices() const
{
    QVariantList out;
    for (const QVariant &entry : deviceList()) {
        const QVariantMap d = entry.toMap();
        out.append(
            QVariantMap{{QStringLiteral("id"), d.value(QStringLiteral("id"))},
                        {QStringLiteral("name"), nameOf(d)},
                        {QStringLiteral("subtitle"), subtitleOf(d)},
                        {QStringLiteral("icon"), iconFor(d.value(QStringLiteral("platform")))},
                        {QStringLiteral("current"), d.value(QStringLiteral("current")).toBool()}});
    }
    return out;
}

QString DevicesController::body() const
{
    const QVariant max = AppState::instance()->me().value(QStringLiteral("max_devices"));
    return Tr::instance()->t(
        QStringLiteral("devices_body"),
        {{QStringLiteral("max"), present(max) ? max.toString() : QStringLiteral("-")}});
}

QString DevicesController::confirmTitle() const
{
    return Tr::instance()->t(QStringLiteral("remove_device_q"));
}

QString DevicesController::confirmBody() const
{
    if (!m_pending)
        return {};
    // For the current device the warning replaces the name; the name is empty when the entry had
    // none.
    return m_pending->current ? Tr::instance()->t(QStringLiteral("remove_this_device_warn"))
                              : m_pending->name;
}

void DevicesController::askRemove(int index)
{
    const QVariantList list = deviceList();
    // devices() is built in the same order from the same list, so its index addresses this entry;
    // out of range does nothing.
    if (index < 0 || index >= list.size())
        return;
    const QVariantMap d = list.at(index).toMap();
    const QVariant name = d.value(QStringLiteral("name"));
    m_pending = Pending{d.value(QStringLiteral("id")).toLongLong(),
                        d.value(QStringLiteral("current")).toBool(),
                        present(name) ? name.toString() : QString()};
    Q_EMIT confirmationChanged();
}

void DevicesController::answer(bool confirmed)
{
    if (!m_pending)
        return;
    // Copied out before reset destroys the stored value, and confirmationChanged fires before the
    // removal starts.
    const Pending pending = *m_pending;
    m_pending.reset();
    Q_EMIT confirmationChanged();
    if (confirmed)
        qarn::launch(remove(pending.id));
}

QCoro::Task<> DevicesController::remove(qint64 id)
{
    // Removing this very device ends the session on the refresh that follows; the page is
    // closed by then and says nothing.
    const PageLifetime page = m_page;
    // An ApiException shows its code's text and any other std::exception shows the generic
    // sentence; the page lifetime check keeps both silent once the page has gone.
    try {
        co_await AppState::instance()->removeDevice(id);
        if (page.alive())
            showMessage(Tr::instance()->t(QStringLiteral("device_removed_ok")));
    } catch (const ApiException &e) {
        if (page.alive())
            showMessage(errorText(e.code), true);
    } catch (const std::exception &) {
        if (page.alive())
            showMessage(Tr::instance()->errorWithoutCode(), true);
    }
}
