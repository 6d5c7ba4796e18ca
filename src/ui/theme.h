#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QQmlEngine>

// The single light look: colour roles by name, the two font families and the heading style.
// QML: `Theme.brand`, `Theme.fontFamily`, `font: Theme.headline(24)`; the `Headline` component
// adds the heading colour and line height.
class Theme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor brand MEMBER brand CONSTANT)
    Q_PROPERTY(QColor darkTeal MEMBER darkTeal CONSTANT)
    Q_PROPERTY(QColor lightTeal MEMBER lightTeal CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor ink MEMBER ink CONSTANT)
    Q_PROPERTY(QColor muted MEMBER muted CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor line MEMBER line CONSTANT)
    Q_PROPERTY(QColor pingBlue MEMBER pingBlue CONSTANT)
    Q_PROPERTY(QColor jitterAmber MEMBER jitterAmber CONSTANT)
    Q_PROPERTY(QColor cardLight MEMBER cardLight CONSTANT)
    Q_PROPERTY(QColor bgTop MEMBER bgTop CONSTANT)
    Q_PROPERTY(QColor bgMiddle MEMBER bgMiddle CONSTANT)
    Q_PROPERTY(QColor bgBottom MEMBER bgBottom CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QString headlineFamily READ headlineFamily CONSTANT)
    Q_PROPERTY(QString iconFamily READ iconFamily CONSTANT)
    Q_PROPERTY(QString iconOutlineFamily READ iconOutlineFamily CONSTANT)

public:
    static Theme *instance();
    static Theme *create(QQmlEngine *, QJSEngine *);

    // Registers every .ttf in `dir` (the application's font folder) and remembers the family
    // names the files really carry. Call once before the first window; returns false when the
    // text or heading family is missing (the toolkit then falls back to a system font).
    static bool loadFonts(const QString &dir);
    // The two halves of loadFonts: registering the files (any thread; it is the slow half) and
    // taking their families into use (the GUI thread, before the first window).
    static QList<int> addFontFiles(const QString &dir);
    static bool useFonts(const QList<int> &ids);

    static QString fontFamily();     // "Rubik"
    static QString headlineFamily(); // "Baloo 2"
    static QString iconFamily();     // "Material Icons"
    // The outlined forms of the same icons; the filled family when that font is missing.
    static QString iconOutlineFamily();

    // Family "Baloo", `size` logical pixels, weight 800. Colour (ink) and line height (1.25) are
    // properties of the text item, see Headline.qml.
    Q_INVOKABLE static QFont headline(qreal size);
    // The body family at the given size and weight (400 regular … 700 bold).
    Q_INVOKABLE static QFont body(qreal size, int weight = 400);

    const QColor brand{0xFF0BA88F};
    const QColor darkTeal{0xFF07705F};
    const QColor lightTeal{0xFF22C3A6};
    const QColor accent{0xFFFF6A4D};
    const QColor ink{0xFF14283C};
    const QColor muted{0xFF5A6B7C};
    const QColor error{0xFFD64545};
    const QColor line{0xFFDCE7EE};
    const QColor pingBlue{0xFF3B7DD8};
    const QColor jitterAmber{0xFF9A6A00};
    const QColor cardLight{0xFFF4FAFC};
    const QColor bgTop{0xFFDCEFFF};
    const QColor bgMiddle{0xFFE2F8F1};
    const QColor bgBottom{0xFFFFEBDD};

private:
    explicit Theme(QObject *parent = nullptr);
};
