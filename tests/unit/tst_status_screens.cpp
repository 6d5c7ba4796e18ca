/*
 * Checks the text helpers behind the maintenance and update-required screens. These build the
 * announcement body, update message, version line and download link from loosely typed maps, with
 * fallbacks when a value is missing, empty or of the wrong type. init() sets English before every
 * test, because the expected strings are English and the last test switches to Turkish.
 */
#include "core/build_config.h"
#include "core/i18n.h"
#include "screens/status/status_screens.h"

#include <QtTest>

class TestStatusScreens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { Tr::instance()->setLanguage(QStringLiteral("en")); }

    void maintenanceBody_data()
    {
        QTest::addColumn<QVariantList>("announcements");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QVariantList()
                              << "We're improving the service. We'll be back shortly.";
        // Only the first announcement's body is shown; the second is ignored.
        QTest::newRow("first one's body")
            << QVariantList{QVariantMap{{"id", 1}, {"body", "Back at 14:00"}},
                            QVariantMap{{"id", 2}, {"body", "later"}}}
            << "Back at 14:00";
    }

    void maintenanceBody()
    {
        QFETCH(QVariantList, announcements);
        QFETCH(QString, expected);
        QCOMPARE(StatusScreens::maintenanceBody(announcements), expected);
    }

    void update_data()
    {
        QTest::addColumn<QVariantMap>("update");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        const QString standard =
            QStringLiteral("This version is too old. Download the new version to continue.");
        const QString website = BuildConfig::website() + QStringLiteral("#download");
        // Without a usable message the standard text is shown, without a version name a dash, and
        // without a download URL the website's download anchor.
        QTest::newRow("missing update")
            << QVariantMap() << standard << "Latest version: -" << website;
        // An empty message counts as missing, and the required flag changes none of the three
        // texts.
        QTest::newRow("empty message, no version")
            << QVariantMap{{"required", true}, {"message", ""}} << standard << "Latest version: -"
            << website;
        QTest::newRow("everything given")
            << QVariantMap{{"message", "Please update"},
                           {"latest_version_name", "1.2.0"},
                           {"download_url", "https://dl.example/q.exe"}}
            << "Please update"
            << "Latest version: 1.2.0"
            << "https://dl.example/q.exe";
        // A numeric version is turned into text, while a numeric message falls back to the
        // standard text.
        QTest::newRow("version given as a number") << QVariantMap{{"latest_version_name", 3}}
                                                   << standard << "Latest version: 3" << website;
        QTest::newRow("message that is not text")
            << QVariantMap{{"message", 5}} << standard << "Latest version: -" << website;
    }

    void update()
    {
        QFETCH(QVariantMap, update);
        QFETCH(QString, body);
        QFETCH(QString, version);
        QFETCH(QString, url);
        QCOMPARE(StatusScreens::updateBody(update), body);
        QCOMPARE(StatusScreens::latestVersionLine(update), version);
        QCOMPARE(StatusScreens::downloadUrl(update), url);
    }

    void textsFollowTheLanguage()
    {
        // The same helper gives the Turkish line once the language changes.
        Tr::instance()->setLanguage(QStringLiteral("tr"));
        QCOMPARE(StatusScreens::latestVersionLine({}), QStringLiteral("Son sürüm: -"));
    }
};

QTEST_GUILESS_MAIN(TestStatusScreens)
#include "tst_status_screens.moc"
