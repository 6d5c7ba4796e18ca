/*
 * Offers three fixed language chips in display order and hands a tapped code to AppState's
 * setLanguage without awaiting it.
 */
#include "language_choice.h"

#include "core/launch.h"
#include "state/app_state.h"

QVariantList LanguageChoice::chips()
{
    auto chip = [](const char *code, const QString &label) {
        return QVariantMap{{QStringLiteral("code"), QString::fromLatin1(code)},
                           {QStringLiteral("label"), label}};
    };
    return {chip("ar", QStringLiteral("ع")), chip("en", QStringLiteral("EN")),
            chip("tr", QStringLiteral("TR"))};
}

void LanguageChoice::choose(const QString &code)
{
    qarn::launch(AppState::instance()->setLanguage(code));
}
