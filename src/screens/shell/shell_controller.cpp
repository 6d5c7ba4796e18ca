/*
 * Republishes the account's unread support count for the shell, re-read on every AppState change.
 */
#include "screens/shell/shell_controller.h"

#include "state/app_state.h"

ShellController::ShellController(QObject *parent) : QObject(parent)
{
    connect(AppState::instance(), &AppState::changed, this, &ShellController::changed);
}

int ShellController::unread() const
{
    return unreadOf(AppState::instance()->me());
}

int ShellController::unreadOf(const QVariantMap &me)
{
    const QVariant value = me.value(QStringLiteral("support_unread"));
    // toInt on a non-numeric value also yields 0.
    if (!value.isValid() || value.isNull())
        return 0;
    return value.toInt();
}
