/*
 * Turns one server's map into the short status text and dot colour shown for it, using load
 * wording from HomeRules and the last ping from ServerPicker, in the current language.
 */
#include "screens/home/server_line.h"

#include "core/i18n.h"
#include "screens/home/home_rules.h"
#include "services/server_picker.h"

namespace ServerLine
{

static QString ltr(const QString &text)
{
    return HomeRules::ltr(text, Tr::instance()->language());
}

QString status(const QVariantMap &server)
{
    Tr *tr = Tr::instance();
    QStringList parts;
    const QString loadKey = HomeRules::loadKey(server);
    if (!loadKey.isEmpty())
        parts << tr->t(loadKey);
    const std::optional<int> ping = ServerPicker::pingOf(server.value("host").toString());
    if (ping)
        parts << (*ping < 0 ? tr->t("no_answer") : ltr(QStringLiteral("%1 ms").arg(*ping)));
    return parts.isEmpty() ? tr->t("available") : parts.join(QStringLiteral(" · "));
}

QColor dot(const QVariantMap &server)
{
    switch (HomeRules::load(server)) {
    case HomeRules::Load::High:
        return QColor(0xFF6A4D);
    case HomeRules::Load::Medium:
        return QColor(0xFFC23D);
    case HomeRules::Load::Low:
        return QColor(0x0BA88F);
    case HomeRules::Load::None:
        break;
    }
    return QColor(0xDCE7EE);
}

} // namespace ServerLine
