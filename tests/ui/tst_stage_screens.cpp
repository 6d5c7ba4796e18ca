#include "app/screen_registry.h"
#include "core/i18n.h"
#include "state/app_state.h"
#include "support/home_fixture.h"
#include "support/http_peer.h"
#include "support/qml_harness.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

QQuickItem *currentItem(QQuickItem *stages)
{
    return stages->property("currentItem").value<QQuickItem *>();
}

QString currentName(QQuickItem *stages)
{
    QQuickItem *item = currentItem(stages);
    return item ? item->objectName() : QString();
}

bool mirrored(QQuickItem *item)
{
    return item && item->property("mirrored").toBool();
}

} // namespace

// The root view and the stage switch, rendered for real.
class TestStageScreens : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rootViewStartsOnTheSplash()
    {
        QmlHarness ui;
        QQuickWindow *window = ui.loadApp();
        QVERIFY2(window, qPrintable(ui.errors().join('\n')));
        QCOMPARE(window->title(), QStringLiteral("QarnVPN"));
        QVERIFY(ui.find(QStringLiteral("splashScreen")));
        QVERIFY(ui.find(QStringLiteral("messageBar")));
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void eachStageShowsItsScreen_data()
    {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("screen");
        QTest::newRow("loading") << int(AppState::Stage::Loading) << "splashScreen";
        QTest::newRow("offline") << int(AppState::Stage::Offline) << "offlineScreen";
        QTest::newRow("maintenance") << int(AppState::Stage::Maintenance) << "maintenanceScreen";
        QTest::newRow("forceUpdate") << int(AppState::Stage::ForceUpdate) << "forceUpdateScreen";
    }

    void eachStageShowsItsScreen()
    {
        QFETCH(int, stage);
        QFETCH(QString, screen);
        QmlHarness ui;
        // Start from another stage so that the switch really has to change screens.
        const int from = stage == 0 ? int(AppState::Stage::Offline) : 0;
        QQuickItem *stages = ui.showPage(QStringLiteral("StageSwitch"), {{"stage", from}});
        QVERIFY2(stages, qPrintable(ui.errors().join('\n')));
        stages->setProperty("stage", stage);
        QTRY_COMPARE(currentName(stages), screen);
        // After the cross-fade only the new screen is left, fully opaque.
        QTRY_COMPARE(stages->property("depth").toInt(), 1);
        QTRY_COMPARE(currentItem(stages)->opacity(), 1.0);
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    // The service's words on the status screens (the maintenance announcement, the update
    // message) are shown as the characters they are: markup in them draws nothing and fetches
    // nothing. A label beside them that does take markup fetches its image from the same peer,
    // which shows that the screen had time to do so.
    void serviceWordsAreShownAsTheyAre_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::newRow("maintenance") << "MaintenanceScreen";
        QTest::newRow("update") << "ForceUpdateScreen";
    }

    void serviceWordsAreShownAsTheyAre()
    {
        QFETCH(QString, screen);
        HomeFixture fx;
        HttpPeer images;
        const QString markup =
            QStringLiteral("<img src=\"%1/status.png\"><b>Back</b> &amp; <a href=\"x\">soon</a>")
                .arg(images.baseUrl());
        fx.setInfo(
            {{"announcements",
              QJsonArray{QJsonObject{
                  {"id", 9}, {"level", "warning"}, {"title", "Maintenance"}, {"body", markup}}}},
             {"update", QJsonObject{{"available", true}, {"message", markup}}}});
        QmlHarness ui;
        const QByteArray page =
            "import QtQuick\nimport QtQuick.Controls\nimport Qarn\n"
            "Item {\n    property string control\n    " +
            screen.toUtf8() +
            " { anchors.fill: parent }\n"
            "    Label { textFormat: Text.RichText; text: parent.control }\n}\n";
        QVERIFY2(ui.showPageSource(page, {{"control", QStringLiteral("<img src=\"%1/control.png\">")
                                                          .arg(images.baseUrl())}}),
                 qPrintable(ui.errors().join('\n')));
        QTRY_COMPARE(images.count("GET", QStringLiteral("/control.png")), 1);
        QVERIFY(ui.waitForFrame());
        QCOMPARE(images.count("GET", QStringLiteral("/status.png")), 0);
        QQuickItem *body = ui.find(QStringLiteral("statusBody"));
        QVERIFY(body);
        QCOMPARE(body->property("text").toString(), markup);
        QCOMPARE(body->property("textFormat").toInt(), int(Qt::PlainText));
    }

    void theSameStageKeepsTheScreen()
    {
        QmlHarness ui;
        QQuickItem *stages = ui.showPage(QStringLiteral("StageSwitch"), {{"stage", 1}});
        QVERIFY(stages);
        QQuickItem *before = currentItem(stages);
        stages->setProperty("stage", 1);
        QCOMPARE(currentItem(stages), before);
        // A new entry into a stage builds its screen afresh.
        stages->setProperty("stage", 2);
        stages->setProperty("stage", 1);
        QTRY_COMPARE(currentName(stages), QStringLiteral("offlineScreen"));
        QVERIFY(currentItem(stages) != before);
    }

    void stagesWithoutTheirScreenShowAnEmptyPage()
    {
        // A stage whose screen is not part of the build shows an empty page rather than failing.
        // Every stage of this build has its screen, so a stage that names none stands in for it.
        const int without = 99;
        QVERIFY(Screens::find(Screens::nameFor(without)).isEmpty());
        const QUrl empty = Screens::find(QStringLiteral("EmptyScreen"));
        QVERIFY(!empty.isEmpty());
        QCOMPARE(Screens::urlFor(without), empty);
        QCOMPARE(Screens::urlFor(int(AppState::Stage::Home)), Screens::find(QStringLiteral("Shell")));

        QmlHarness ui;
        QQuickItem *stages = ui.showPage(QStringLiteral("StageSwitch"),
                                         {{"stage", int(AppState::Stage::Offline)}});
        QVERIFY2(stages, qPrintable(ui.errors().join('\n')));
        stages->setProperty("stage", without);
        QTRY_COMPARE(currentName(stages), QStringLiteral("emptyScreen"));
        QTRY_COMPARE(stages->property("depth").toInt(), 1);
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void languageSwitchRelaysTheInterfaceAtOnce()
    {
        QmlHarness ui;
        QVERIFY2(ui.showPage(QStringLiteral("OfflineScreen")), qPrintable(ui.errors().join('\n')));
        Tr::instance()->setLanguage(QStringLiteral("en"));
        QQuickItem *title = ui.find(QStringLiteral("statusTitle"));
        QVERIFY(title);
        QTRY_COMPARE(title->property("text").toString(), QStringLiteral("Can't reach the server"));
        QVERIFY(!mirrored(ui.find(QStringLiteral("retryButton"))));

        // Bound texts follow the language at once, and the layout turns right to left.
        Tr::instance()->setLanguage(QStringLiteral("ar"));
        QTRY_COMPARE(title->property("text").toString(),
                     QStringLiteral("لا يمكن الوصول إلى الخادم"));
        QVERIFY(mirrored(ui.find(QStringLiteral("retryButton"))));

        Tr::instance()->setLanguage(QStringLiteral("tr"));
        QTRY_COMPARE(title->property("text").toString(), QStringLiteral("Sunucuya ulaşılamıyor"));
        QVERIFY(!mirrored(ui.find(QStringLiteral("retryButton"))));
    }
};

QTEST_MAIN(TestStageScreens)
#include "tst_stage_screens.moc"
