#include "core/i18n.h"
#include "core/i18n_tables.h"
#include "core/system_language.h"

#include <QtTest>

class TestI18n : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { Tr::instance()->setLanguage(QStringLiteral("ar")); }

    void everyKeyInEveryLanguage()
    {
        // A key missing in one language would silently show English (or the key) there.
        for (const QStringList &keys : {Tr::keys(), Tr::errorCodes()}) {
            QCOMPARE(QSet<QString>(keys.cbegin(), keys.cend()).size(), keys.size());
        }
        QCOMPARE(Tr::keys().size(), 184);
        QCOMPARE(Tr::errorCodes().size(), 35);
        for (const QString &lang : Tr::supportedLanguages()) {
            Tr::instance()->setLanguage(lang);
            for (const QString &key : Tr::keys()) {
                const QString text = Tr::instance()->t(key);
                // ("and" is its own English text.)
                QVERIFY2(!text.isEmpty() && (text != key || key == QLatin1String("and")),
                         qPrintable(lang + ": " + key));
            }
            for (const QString &code : Tr::errorCodes())
                QVERIFY2(!Tr::instance()->error(code).endsWith(QLatin1Char(')')),
                         qPrintable(lang + ": " + code));
        }
    }

    void everyRowHasEveryLanguage()
    {
        // The table rows themselves: t() falls back to English, so a text missing in one
        // language would pass every lookup and show English on that language's screens.
        for (const auto *rows : {&I18nTables::uiRows(), &I18nTables::errorRows()}) {
            QVERIFY(!rows->empty());
            for (const I18nTables::Row &row : *rows) {
                QVERIFY(row.key && *row.key);
                const std::pair<const char *, const char *> texts[] = {
                    {"ar", row.ar}, {"en", row.en}, {"tr", row.tr}};
                for (const auto &[lang, text] : texts)
                    QVERIFY2(text && *text, qPrintable(QStringLiteral("%1: %2").arg(
                                                QLatin1String(lang), QLatin1String(row.key))));
            }
        }
        QCOMPARE(qsizetype(I18nTables::uiRows().size()), Tr::keys().size());
        QCOMPARE(qsizetype(I18nTables::errorRows().size()), Tr::errorCodes().size());
    }

    void lookup_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantMap>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tr go") << "tr"
                               << "speed_go" << QVariantMap() << "BAŞLA";
        QTest::newRow("en go") << "en"
                               << "speed_go" << QVariantMap() << "GO";
        QTest::newRow("ar go") << "ar"
                               << "speed_go" << QVariantMap() << "ابدأ";
        for (const char *lang : {"ar", "en", "tr"})
            QTest::newRow(qPrintable(QStringLiteral("missing key %1").arg(lang)))
                << lang << "no_such_key" << QVariantMap() << "no_such_key";
        const QVariantMap devices{{"n", "2"}, {"max", "3"}};
        QTest::newRow("en placeholders") << "en"
                                         << "devices_count" << devices << "2 of 3 devices";
        QTest::newRow("tr placeholders reversed") << "tr"
                                                  << "devices_count" << devices << "3 cihazdan 2";
        QTest::newRow("placeholder without argument stays")
            << "en"
            << "resend_in" << QVariantMap() << "Resend in {s} s";
        QTest::newRow("every occurrence replaced, others kept")
            << "en"
            << "bonus_line" << QVariantMap{{"gb", "1.5"}} << "🎁 Gift +1.5 GB/day until {d}";
    }

    void lookup()
    {
        QFETCH(QString, lang);
        QFETCH(QString, key);
        QFETCH(QVariantMap, args);
        QFETCH(QString, expected);
        Tr::instance()->setLanguage(lang);
        QCOMPARE(Tr::instance()->t(key, args), expected);
    }

    void inviteMessageEndsWithTheWebsite()
    {
        for (const QString &lang : Tr::supportedLanguages()) {
            Tr::instance()->setLanguage(lang);
            const QStringList lines =
                Tr::instance()->t(QStringLiteral("invite_message"), {{"code", "AB12"}}).split('\n');
            QCOMPARE(lines.size(), 3);
            QVERIFY(lines[1].contains(QStringLiteral("AB12")));
            QVERIFY(lines[2].startsWith(QStringLiteral("http")));
        }
    }

    void errors_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ar email_taken") << "ar"
                                        << "email_taken"
                                        << "هذا البريد مسجل مسبقاً. سجّل الدخول.";
        QTest::newRow("en http_502") << "en"
                                     << "http_502"
                                     << "Something went wrong. Please try again. (http_502)";
        QTest::newRow("tr unknown code") << "tr"
                                         << "weird"
                                         << "Bir şeyler ters gitti. Tekrar dene. (weird)";
        QTest::newRow("en app_error") << "en"
                                      << "app_error"
                                      << "Something went wrong. Please try again. (app_error)";
        QTest::newRow("tr network") << "tr"
                                    << "network"
                                    << "Sunucuya ulaşılamıyor. İnternetini kontrol et.";
    }

    void errors()
    {
        QFETCH(QString, lang);
        QFETCH(QString, code);
        QFETCH(QString, expected);
        Tr::instance()->setLanguage(lang);
        QCOMPARE(Tr::instance()->error(code), expected);
    }

    void errorWithoutCodeIsAppError()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        QCOMPARE(Tr::instance()->errorWithoutCode(),
                 QStringLiteral("Something went wrong. Please try again. (app_error)"));
    }

    void pick_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tr") << "tr"
                            << "tr";
        QTest::newRow("en") << "en"
                            << "en";
        QTest::newRow("ar") << "ar"
                            << "ar";
        QTest::newRow("de") << "de"
                            << "ar";
        QTest::newRow("empty") << ""
                               << "ar";
        QTest::newRow("region is not a language") << "en_US"
                                                  << "ar";
    }

    void pick()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(Tr::pick(code), expected);
    }

    void startLanguageFollowsTheDisplayLanguage_data()
    {
        // The system's list of display languages, most preferred first.
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Arabic") << QStringList{"ar-SA", "en-US"} << "ar";
        QTest::newRow("English with region") << QStringList{"en-US"} << "en";
        QTest::newRow("Turkish") << QStringList{"tr-TR", "en-US"} << "tr";
        QTest::newRow("underscore form") << QStringList{"en_GB"} << "en";
        QTest::newRow("bare code") << QStringList{"tr"} << "tr";
        QTest::newRow("upper case") << QStringList{"EN-us"} << "en";
        QTest::newRow("script and region") << QStringList{"ar-Arab-EG"} << "ar";
        QTest::newRow("unsupported first") << QStringList{"de-DE", "en-US"} << "ar";
        QTest::newRow("none") << QStringList{} << "ar";
        QTest::newRow("empty entry") << QStringList{""} << "ar";
    }

    void startLanguageFollowsTheDisplayLanguage()
    {
        QFETCH(QStringList, uiLanguages);
        QFETCH(QString, expected);
        QCOMPARE(systemLanguage(uiLanguages), expected);
    }

    void languageChangeNotifiesOnce()
    {
        QSignalSpy spy(Tr::instance(), &Tr::languageChanged);
        Tr::instance()->setLanguage(QStringLiteral("en"));
        Tr::instance()->setLanguage(QStringLiteral("en"));
        QCOMPARE(spy.size(), 1);
        Tr::instance()->setLanguage(QStringLiteral("xx")); // not supported: Arabic
        QCOMPARE(Tr::instance()->language(), QStringLiteral("ar"));
        QCOMPARE(spy.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestI18n)
#include "tst_i18n.moc"
