/*
 * Font family names and font construction shared by the QML singleton Theme. The family names live
 * in one function-local static that starts with default names; useFonts() overwrites them with the
 * names that the registered files report, and every getter and font builder reads from that
 * static. For that reason, fonts must be taken into use before the first font or family is read.
 */
#include "theme.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>

namespace
{

struct Families {
    QString text = QStringLiteral("Rubik");
    QString heading = QStringLiteral("Baloo 2");
    QString icons = QStringLiteral("Material Icons");
    QString iconOutlines; // empty until the outlined icon font is loaded
};

Families &families()
{
    static Families f;
    return f;
}

} // namespace

Theme::Theme(QObject *parent) : QObject(parent) {}

Theme *Theme::instance()
{
    // The instance is created on first use and never deleted; instance() and create() hand out the
    // same object.
    static Theme *self = new Theme;
    return self;
}

Theme *Theme::create(QQmlEngine *, QJSEngine *)
{
    Theme *self = instance();
    // C++ ownership keeps the QML engine from deleting the shared instance when it takes it as a
    // singleton.
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

QList<int> Theme::addFontFiles(const QString &dir)
{
    QList<int> ids;
    // Files are taken in name order, and a file that the font database refuses (id −1) is left out
    // of the result.
    const QStringList files =
        QDir(dir).entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files,
                            QDir::Name);
    for (const QString &file : files) {
        const int id = QFontDatabase::addApplicationFont(QDir(dir).filePath(file));
        if (id >= 0)
            ids.append(id);
    }
    return ids;
}

bool Theme::loadFonts(const QString &dir)
{
    return useFonts(addFontFiles(dir));
}

bool Theme::useFonts(const QList<int> &ids)
{
    // Only the text and heading families count towards the result; icon fonts are optional.
    bool text = false, heading = false;
    for (const int id : ids) {
        for (const QString &family : QFontDatabase::applicationFontFamilies(id)) {
            // Files of one family may also name their weight ("Rubik Medium"): keep the plain name.
            if (family.startsWith(QLatin1String("Rubik"))) {
                // The first match always replaces the default, and each later match wins only if
                // its name is shorter. For example, "Rubik Medium" followed by "Rubik" ends with
                // "Rubik".
                if (!text || family.size() < families().text.size())
                    families().text = family;
                text = true;
            } else if (family.startsWith(QLatin1String("Baloo"))) {
                if (!heading || family.size() < families().heading.size())
                    families().heading = family;
                heading = true;
            } else if (family.startsWith(QLatin1String("Material Icons Outlined"))) {
                families().iconOutlines = family;
            } else if (family.startsWith(QLatin1String("Material Icons"))) {
                families().icons = family;
            }
        }
    }
    // The application-wide default font becomes the text family at 14 px, but only if a text
    // family was found.
    if (text) {
        QFont font(families().text);
        font.setPixelSize(14);
        QGuiApplication::setFont(font);
    }
    return text && heading;
}

QString Theme::fontFamily()
{
    return families().text;
}

QString Theme::headlineFamily()
{
    return families().heading;
}

QString Theme::iconFamily()
{
    return families().icons;
}

QString Theme::iconOutlineFamily()
{
    // Without the font an icon name would show as its letters: the filled form is better.
    return families().iconOutlines.isEmpty() ? families().icons : families().iconOutlines;
}

QFont Theme::headline(qreal size)
{
    QFont font(families().heading);
    font.setPixelSize(qRound(size));
    font.setWeight(QFont::ExtraBold);
    return font;
}

QFont Theme::body(qreal size, int weight)
{
    QFont font(families().text);
    font.setPixelSize(qRound(size));
    // The weight is cast straight to QFont::Weight, so callers pass the 100…900 scale that QFont
    // uses.
    font.setWeight(QFont::Weight(weight));
    return font;
}
