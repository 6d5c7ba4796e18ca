/*
 * Static QML forwards to the free formatting and message functions. Only errorText adds logic: it
 * finds a code in a string or in an object's string code property.
 */
#include "format_qml.h"

#include "core/i18n.h"
#include "ui/format.h"

QString FormatQml::fmtBytes(double n)
{
    return ::fmtBytes(n);
}

QString FormatQml::fmtSpeed(double n)
{
    return ::fmtSpeed(n);
}

QString FormatQml::fmtNum(double n)
{
    return ::fmtNum(n);
}

QString FormatQml::fmtDate(const QVariant &s)
{
    return ::fmtDate(s);
}

void FormatQml::showMessage(const QString &message, bool error)
{
    ::showMessage(message, error);
}

QString FormatQml::errorText(const QJSValue &e)
{
    if (e.isString())
        return ::errorText(e.toString());
    if (e.isObject() && e.property(QStringLiteral("code")).isString())
        return ::errorText(e.property(QStringLiteral("code")).toString());
    // A number, or an object without a string code, gets the translator's text for an error
    // without a code.
    return Tr::instance()->errorWithoutCode();
}
