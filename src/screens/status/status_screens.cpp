/*
 * Builds the texts of the maintenance and update-required screens from AppState's data, falling
 * back to translated defaults. The static overloads hold the rules and work on explicit inputs;
 * the instance getters read AppState's current `info` and `announcements` by property name and
 * pass them in. The one instance forwards AppState::changed and Tr::languageChanged to its own
 * changed signal, so bound properties are read again when the data or the language changes.
 */
#include "status_screens.h"

#include "core/build_config.h"
#include "core/i18n.h"
#include "state/app_state.h"

StatusScreens::StatusScreens(QObject *parent) : QObject(parent)
{
    connect(AppState::instance(), &AppState::changed, this, &StatusScreens::changed);
    connect(Tr::instance(), &Tr::languageChanged, this, &StatusScreens::changed);
}

StatusScreens *StatusScreens::instance()
{
    // Created on first call as a function-local static with no parent and never deleted, so it
    // lives for the whole process.
    static StatusScreens *self = new StatusScreens;
    return self;
}

StatusScreens *StatusScreens::create(QQmlEngine *, QJSEngine *)
{
    StatusScreens *self = instance();
    // QML gets the same object as C++ callers; CppOwnership stops the JS engine from deleting it
    // during garbage collection.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

QString StatusScreens::maintenanceBody(const QVariantList &announcements)
{
    // Only the first announcement counts. If it has no "body" key, the result is an empty string,
    // not the default text.
    if (!announcements.isEmpty())
        return announcements.first().toMap().value(QStringLiteral("body")).toString();
    return Tr::instance()->t(QStringLiteral("maintenance_body"));
}

QString StatusScreens::updateBody(const QVariantMap &update)
{
    const QVariant message = update.value(QStringLiteral("message"));
    // A message that is not a string, such as a number or JSON null, falls back to the default
    // just like an empty one.
    if (message.typeId() == QMetaType::QString && !message.toString().isEmpty())
        return message.toString();
    return Tr::instance()->t(QStringLiteral("update_required_body"));
}

QString StatusScreens::latestVersionLine(const QVariantMap &update)
{
    const QVariant version = update.value(QStringLiteral("latest_version_name"));
    // A missing key or JSON null shows "-". Any other value goes through toString, so a number 3
    // shows as "3".
    const QString shown =
        version.isValid() && !version.isNull() ? version.toString() : QStringLiteral("-");
    return Tr::instance()->t(QStringLiteral("latest_version")) + QStringLiteral(": ") + shown;
}

QString StatusScreens::downloadUrl(const QVariantMap &update)
{
    const QString url = update.value(QStringLiteral("download_url")).toString();
    // A missing or empty download_url becomes the site's address with "#download" appended.
    return url.isEmpty() ? BuildConfig::website() + QStringLiteral("#download") : url;
}

QVariantMap StatusScreens::update() const
{
    // Read by name: `info` and `announcements` are AppState's own fields.
    return AppState::instance()->property("info").toMap().value(QStringLiteral("update")).toMap();
}

QString StatusScreens::maintenanceBody() const
{
    return maintenanceBody(AppState::instance()->property("announcements").toList());
}

QString StatusScreens::updateBody() const
{
    return updateBody(update());
}

QString StatusScreens::latestVersionLine() const
{
    return latestVersionLine(update());
}

QString StatusScreens::downloadUrl() const
{
    return downloadUrl(update());
}
