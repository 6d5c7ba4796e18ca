#include "system_language.h"

#include "core/i18n.h"

QString systemLanguage(const QStringList &uiLanguages)
{
    if (uiLanguages.isEmpty())
        return Tr::pick(QString());
    // "ar-SA", "en_US", "tr": the language is what comes before the script or region.
    return Tr::pick(uiLanguages.first().section(u'-', 0, 0).section(u'_', 0, 0).toLower());
}
