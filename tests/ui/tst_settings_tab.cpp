#include "core/i18n.h"
#include "screens/settings/settings_controller.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/signed_in_peer.h"

#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

QJsonObject me()
{
    return QJsonObject{{"email", "user@example.com"}};
}

} // namespace

// The settings tab on the real QML, against a scripted peer.
class TestSettingsTab : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { Tr::instance()->setLanguage(QStringLiteral("en")); }

    void settingsTabShowsItsParts()
    {
        SignedInPeer session(me());
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("SettingsTab"));
        QVERIFY2(tab, qPrintable(ui.errors().join('\n')));
        QCOMPARE(quick::byName(tab, "versionLine")->property("text").toString(),
                 QStringLiteral("QarnVPN 1.0.1 (2)"));
        QVERIFY(quick::byName(tab, "languageCard"));
        QCOMPARE(quick::byName(tab, "websiteLink")->property("label").toString(),
                 QStringLiteral("QarnVPN website"));
        QCOMPARE(quick::byName(tab, "privacyLink")->property("label").toString(),
                 QStringLiteral("Privacy policy"));
        QCOMPARE(quick::byName(tab, "termsLink")->property("label").toString(),
                 QStringLiteral("Terms of use"));
        const QString site = SettingsController::linkUrl(SettingsController::Link::Website);
        QVERIFY(site.startsWith(QStringLiteral("http")));
        QCOMPARE(SettingsController::linkUrl(SettingsController::Link::Privacy), site + "#privacy");
        QCOMPARE(SettingsController::linkUrl(SettingsController::Link::Terms), site + "#terms");
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void autoConnectSwitchFollowsTheController()
    {
        SignedInPeer session(me());
        QmlHarness ui;
        QQuickItem *tab = ui.showPage(QStringLiteral("SettingsTab"));
        QVERIFY(tab);
        QVERIFY(ui.waitForFrame());
        QQuickItem *toggle = quick::byName(tab, "autoConnectSwitch");
        VpnController *vpn = VpnController::instance();
        const bool before = vpn->autoConnect();
        QCOMPARE(toggle->property("checked").toBool(), before);
        QVERIFY(quick::click(ui, toggle));
        QTRY_COMPARE(vpn->autoConnect(), !before);
        QCOMPARE(toggle->property("checked").toBool(), !before);
        QVERIFY(quick::click(ui, toggle));
        QTRY_COMPARE(vpn->autoConnect(), before);
        QCOMPARE(toggle->property("checked").toBool(), before);
        // A change made elsewhere shows too.
        testing::wait(vpn->setAutoConnect(!before));
        QTRY_COMPARE(toggle->property("checked").toBool(), !before);
    }
};

QTEST_MAIN(TestSettingsTab)
#include "tst_settings_tab.moc"
