/*
 * Exposes the process-wide translator to QML through one object per engine that forwards every
 * call to Tr::instance() and relays its languageChanged. `t` is a JavaScript closure built once in
 * the constructor that calls text() with {} when args is omitted; because the `t` property
 * notifies on languageChanged, bindings reading Tr.t are evaluated again. The engine is the parent
 * and ownership is C++, so the JavaScript collector never deletes it.
 */
#include "i18n_qml.h"

#include "core/i18n.h"

TrQml::TrQml(QJSEngine *engine) : QObject(engine)
{
    connect(Tr::instance(), &Tr::languageChanged, this, &TrQml::languageChanged);
    QJSValue self = engine->newQObject(this);
    m_t = engine
              ->evaluate(
                  QStringLiteral("(function (tr) { return function (key, args) {"
                                 " return tr.text(key, args === undefined ? {} : args); }; })"))
              .call({self});
}

TrQml *TrQml::create(QQmlEngine *engine, QJSEngine *)
{
    auto *self = new TrQml(engine);
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

QString TrQml::language() const
{
    return Tr::instance()->language();
}

void TrQml::setLanguage(const QString &code)
{
    Tr::instance()->setLanguage(code);
}

QStringList TrQml::supportedLanguages() const
{
    return Tr::supportedLanguages();
}

QString TrQml::text(const QString &key, const QVariantMap &args) const
{
    return Tr::instance()->t(key, args);
}

QString TrQml::error(const QJSValue &e) const
{
    if (e.isString())
        return Tr::instance()->error(e.toString());
    // An object such as {code: "network"} is translated by its code; a non-string code falls
    // through to "app_error".
    if (e.isObject() && e.property(QStringLiteral("code")).isString())
        return Tr::instance()->error(e.property(QStringLiteral("code")).toString());
    return Tr::instance()->errorWithoutCode();
}

QString TrQml::pick(const QString &code)
{
    return Tr::pick(code);
}
