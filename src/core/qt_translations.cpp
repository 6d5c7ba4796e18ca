/*
 * Keeps Qt's own translators in step with the interface language: the constructor loads once and
 * again on each languageChanged, and every load first removes what this object installed before,
 * so m_installed holds just the translators currently in use.
 */
#include "qt_translations.h"

#include "core/i18n.h"

#include <QCoreApplication>
#include <QLibraryInfo>

QtTranslations::QtTranslations(Tr *tr, QObject *parent) : QObject(parent)
{
    connect(tr, &Tr::languageChanged, this, [this, tr] { load(tr->language()); });
    load(tr->language());
}

QtTranslations::~QtTranslations()
{
    for (const auto &translator : m_installed)
        QCoreApplication::removeTranslator(translator.get());
}

QStringList QtTranslations::searchPaths()
{
    return {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
            QCoreApplication::applicationDirPath() + QStringLiteral("/translations")};
}

QStringList QtTranslations::load(const QString &language)
{
    for (const auto &translator : m_installed)
        QCoreApplication::removeTranslator(translator.get());
    m_installed.clear();

    QStringList loaded;
    // For each catalogue the first folder in searchPaths() that has it wins; e.g. for "ar", a
    // qtbase_ar found in Qt's folder ends the search, so a copy beside the program is not used.
    for (const QString catalogue : {QStringLiteral("qtbase"), QStringLiteral("qtdeclarative")}) {
        for (const QString &dir : searchPaths()) {
            auto translator = std::make_unique<QTranslator>();
            if (!translator->load(catalogue + u'_' + language, dir))
                continue;
            QCoreApplication::installTranslator(translator.get());
            m_installed.push_back(std::move(translator));
            loaded << catalogue;
            break;
        }
    }
    return loaded;
}
