/*
 * Checks the AuthRules functions with tables of inputs: the sign-in email pattern, the
 * confirmation match, the password length, the looser reset address, the six-digit code test and
 * the digit filter used while a code is typed. Each checking function returns an empty string when
 * the text passes and a message key such as email_invalid when it does not; isSixDigitCode returns
 * a bool instead. Every _data slot fills a table, and the slot of the same name runs once per row,
 * so a new case is one more newRow line.
 */
#include "screens/auth/auth_rules.h"

#include <QtTest>

using namespace AuthRules;

class TestAuthRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void email_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // A null QString; QCOMPARE treats it as equal to an empty result, so either counts as
        // passing.
        const QString ok;
        const QString bad = QStringLiteral("email_invalid");
        QTest::newRow("plain") << "a@b.co" << ok;
        QTest::newRow("blanks around are trimmed") << "  user@mail.example \t\n" << ok;
        QTest::newRow("several dots") << "first.last@mail.example.org" << ok;
        // Letters outside Latin are accepted after the at-sign.
        QTest::newRow("non-latin letters") << "ali@مثال.عرب" << ok;
        QTest::newRow("empty") << "" << bad;
        QTest::newRow("only blanks") << "   " << bad;
        // A dot is needed after the at-sign, unlike the reset rule below, where user@host passes.
        QTest::newRow("no dot after the at-sign") << "user@localhost" << bad;
        QTest::newRow("dot only before the at-sign") << "first.last@host" << bad;
        QTest::newRow("blank inside") << "us er@mail.com" << bad;
        // A no-break space counts as a blank just like a plain space.
        QTest::newRow("no-break space inside") << QString::fromUtf8("us\u00A0er@mail.com") << bad;
        QTest::newRow("two at-signs") << "a@b@c.com" << bad;
        QTest::newRow("nothing before the at-sign") << "@mail.com" << bad;
        QTest::newRow("nothing after the last dot") << "user@mail." << bad;
        QTest::newRow("dot right after the at-sign") << "user@.com" << bad;
        QTest::newRow("line break inside") << "user@mail.com\nx@y.z" << bad;
    }
    void email()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(checkEmail(text), expected);
    }

    void confirmation_data()
    {
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");
        const QString ok;
        const QString bad = QStringLiteral("email_mismatch");
        QTest::newRow("same") << "a@b.co"
                              << "a@b.co" << ok;
        // Both sides are compared ignoring letter case and surrounding blanks.
        QTest::newRow("letter case differs") << "User@Mail.COM"
                                             << "user@mail.com" << ok;
        QTest::newRow("blanks differ") << " user@mail.com  "
                                       << "user@mail.com " << ok;
        QTest::newRow("different address") << "user@mail.com"
                                           << "usr@mail.com" << bad;
        QTest::newRow("empty confirmation") << ""
                                            << "user@mail.com" << bad;
        // The confirmation is compared, not itself checked against the pattern.
        QTest::newRow("both malformed but equal") << "nope"
                                                  << "NOPE" << ok;
    }
    void confirmation()
    {
        QFETCH(QString, confirmation);
        QFETCH(QString, email);
        QFETCH(QString, expected);
        QCOMPARE(checkEmailConfirm(confirmation, email), expected);
    }

    void password_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString ok;
        const QString bad = QStringLiteral("password_short");
        QTest::newRow("empty") << "" << bad;
        QTest::newRow("7 characters") << "1234567" << bad;
        QTest::newRow("8 characters") << "12345678" << ok;
        // Length is counted on the raw text: two blanks, four letters and two blanks make 8.
        QTest::newRow("blanks count, not trimmed") << "  abcd  " << ok;
        QTest::newRow("7 with a trailing blank is 8") << "abcdefg " << ok;
    }
    void password()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(checkPassword(text), expected);
    }

    void resetEmail_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Only an at-sign is needed, so even a bare "@" passes.
        QTest::newRow("at-sign without dot passes") << "user@host" << QString();
        QTest::newRow("at-sign alone passes") << "@" << QString();
        QTest::newRow("no at-sign") << "user.mail.com"
                                    << "email_invalid";
        QTest::newRow("empty") << ""
                               << "email_invalid";
    }
    void resetEmail()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(checkResetEmail(text), expected);
    }

    void code_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("six digits") << "012345" << true;
        // Blanks and a line break around the code are trimmed before the six digits are counted.
        QTest::newRow("trimmed") << " 123456\n" << true;
        QTest::newRow("five digits") << "12345" << false;
        QTest::newRow("seven digits") << "1234567" << false;
        QTest::newRow("letter inside") << "12a456" << false;
        // Only ASCII 0 to 9 count, so six Arabic-Indic digits are refused.
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("١٢٣٤٥٦") << false;
        QTest::newRow("empty") << "" << false;
    }
    void code()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(isSixDigitCode(text), expected);
    }

    // digitsOnly keeps ASCII digits in their order, drops everything else and keeps at most six;
    // for example "Your code: 987 654." gives 987654.
    void digitFilter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("typed digits") << "123"
                                      << "123";
        QTest::newRow("pasted with blanks and dashes") << " 123-456 "
                                                       << "123456";
        QTest::newRow("pasted sentence") << "Your code: 987 654."
                                         << "987654";
        QTest::newRow("more than six kept to six") << "12345678"
                                                   << "123456";
        // The two Arabic-Indic digits are dropped, leaving only the ASCII 3.
        QTest::newRow("non-ascii digits dropped") << QString::fromUtf8("١٢3") << "3";
        QTest::newRow("nothing usable") << "abc"
                                        << "";
    }
    void digitFilter()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(digitsOnly(text), expected);
    }
};

// Builds a main that runs every private slot above without a GUI application.
QTEST_GUILESS_MAIN(TestAuthRules)
#include "tst_auth_rules.moc"
