#include "bidi_text.h"

#include "core/i18n.h"

namespace bidi
{

bool rightToLeft()
{
    return Tr::instance()->language() == QLatin1String("ar");
}

QString keepLtr(const QString &text)
{
    // LEFT-TO-RIGHT ISOLATE … POP DIRECTIONAL ISOLATE
    return rightToLeft() ? QChar(0x2066) + text + QChar(0x2069) : text;
}

QString rtlParagraph(const QString &text)
{
    // RIGHT-TO-LEFT MARK
    return rightToLeft() ? QChar(0x200F) + text : text;
}

} // namespace bidi
