#pragma once

#include <QString>

// The local checks of the account forms. Each returns the translation key of the message to show,
// or an empty string when the input passes. No rule here talks to anything.
namespace AuthRules
{

// Trimmed text against one-or-more non-blank, non-at characters, "@", the same, ".", the same.
QString checkEmail(const QString &text);
// Create-account only: the confirmation must equal the e-mail, both trimmed and lower-cased.
QString checkEmailConfirm(const QString &confirmation, const QString &email);
// Fewer than 8 characters as typed (not trimmed) is too short, in both modes.
QString checkPassword(const QString &text);
// The reset form only asks for an at-sign somewhere in the text.
QString checkResetEmail(const QString &text);

// Exactly six decimal digits after trimming.
bool isSixDigitCode(const QString &text);
// What a digits-only field keeps of typed or pasted text: ASCII digits, at most `max` of them.
QString digitsOnly(const QString &text, int max = 6);

} // namespace AuthRules
