#pragma once

#include <QString>

// Right-to-left layout helpers for texts built from translated templates. Qt picks a paragraph's
// direction from its first strong character and reorders digits and separators on its own, so a
// date inside an Arabic sentence, or an Arabic sentence that begins with a figure, needs marks.
namespace bidi
{

// True while the interface reads right to left.
bool rightToLeft();
// `text` kept left to right inside any sentence (a date, an address): an isolate in RTL.
QString keepLtr(const QString &text);
// `text` laid out as a right-to-left paragraph whatever its first character, in RTL.
QString rtlParagraph(const QString &text);

} // namespace bidi
