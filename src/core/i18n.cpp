/*
 * Loads the generated interface and error tables once, at construction, into per-language hashes,
 * substituting the website address into every text. Lookups fall back from the current language to
 * English and then to the key or an "unknown" sentence. Language selection is narrowed by pick to
 * ar, en or tr, with Arabic as the default, and languageChanged is emitted only on an actual
 * change.
 */
#include "i18n.h"

#include "core/build_config.h"
#include "core/i18n_tables.h"

namespace
{

const QString kEnglish = QStringLiteral("en");

void load(const std::vector<I18nTables::Row> &rows, QHash<QString, QHash<QString, QString>> &table)
{
    const QString website = BuildConfig::website();
    for (const auto &row : rows) {
        const QString key = QString::fromUtf8(row.key);
        auto put = [&](const QString &lang, const char *text) {
            table[lang].insert(
                key, QString::fromUtf8(text).replace(QStringLiteral("{website}"), website));
        };
        put(QStringLiteral("ar"), row.ar);
        put(kEnglish, row.en);
        put(QStringLiteral("tr"), row.tr);
    }
}

QStringList keysOf(const std::vector<I18nTables::Row> &rows)
{
    QStringList keys;
    for (const auto &row : rows)
        keys << QString::fromUtf8(row.key);
    return keys;
}

} // namespace

Tr::Tr(QObject *parent) : QObject(parent)
{
    load(I18nTables::uiRows(), m_ui);
    load(I18nTables::errorRows(), m_errors);
}

Tr *Tr::instance()
{
    static Tr *self = new Tr;
    return self;
}

void Tr::setLanguage(const QString &code)
{
    const QString lang = pick(code);
    // Example: setLanguage("fr") picks "ar"; when "ar" is already current nothing is emitted, so
    // bindings are not evaluated again for nothing.
    if (lang == m_language)
        return;
    m_language = lang;
    Q_EMIT languageChanged();
}

QString Tr::t(const QString &key, const QVariantMap &args) const
{
    QString text = m_ui.value(m_language).value(key);
    // A missing key yields a null string from value(), which is what moves the lookup on to
    // English.
    if (text.isNull())
        text = m_ui.value(kEnglish).value(key);
    if (text.isNull())
        text = key;
    // Each argument replaces every occurrence of its {name}, e.g. {n: 2} turns "{n} of {max}" into
    // "2 of {max}" when max is not given.
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
    return text;
}

QString Tr::error(const QString &code) const
{
    QString text = m_errors.value(m_language).value(code);
    if (text.isNull())
        text = m_errors.value(kEnglish).value(code);
    if (!text.isNull())
        return text;
    // The "unknown" sentence is looked up only in the current language, with no English fallback;
    // error("x") gives that sentence followed by " (x)".
    return m_errors.value(m_language).value(QStringLiteral("unknown")) + QStringLiteral(" (") +
           code + QLatin1Char(')');
}

QString Tr::pick(const QString &code)
{
    return supportedLanguages().contains(code) ? code : QStringLiteral("ar");
}

QStringList Tr::supportedLanguages()
{
    return {QStringLiteral("ar"), QStringLiteral("en"), QStringLiteral("tr")};
}

QStringList Tr::keys()
{
    return keysOf(I18nTables::uiRows());
}

QStringList Tr::errorCodes()
{
    return keysOf(I18nTables::errorRows());
}
