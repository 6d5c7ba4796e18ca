#include "auth_rules.h"

#include <QRegularExpression>

namespace AuthRules
{

QString checkEmail(const QString &text)
{
    // Unicode blanks (a no-break space, say) count as white space, as they do in the trimming.
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(text.trimmed()).hasMatch() ? QString() : QStringLiteral("email_invalid");
}

QString checkEmailConfirm(const QString &confirmation, const QString &email)
{
    return confirmation.trimmed().toLower() == email.trimmed().toLower()
               ? QString()
               : QStringLiteral("email_mismatch");
}

QString checkPassword(const QString &text)
{
    return text.size() < 8 ? QStringLiteral("password_short") : QString();
}

QString checkResetEmail(const QString &text)
{
    return text.contains(QLatin1Char('@')) ? QString() : QStringLiteral("email_invalid");
}

bool isSixDigitCode(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{6}$"));
    return pattern.match(text.trimmed()).hasMatch();
}

QString digitsOnly(const QString &text, int max)
{
    QString out;
    for (QChar c : text) {
        if (out.size() >= max)
            break;
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            out.append(c);
    }
    return out;
}

} // namespace AuthRules
