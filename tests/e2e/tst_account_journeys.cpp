// Journeys through the account pages against a real qarn-service: device
// removal (another one and this one) and a staff reply arriving in the open chat.
#include "app/screen_registry.h"
#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/service_process.h"
#include "support/test_env.h"
#include "ui/message_host.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

class TestAccountJourneys : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScopedDataDir> data;
    std::unique_ptr<ServiceProcess> svc;

    bool startService(bool withCore = false)
    {
        data = std::make_unique<ScopedDataDir>();
        svc = std::make_unique<ServiceProcess>(QStringLiteral(QARN_BIN_QARN_SERVICE));
        if (!svc->start({}, withCore))
            return false;
        Api::instance()->setBaseUrl(svc->baseUrl().toString());
        testing::wait(Storage::instance()->init());
        testing::wait(AppState::instance()->start());
        testing::wait(AppState::instance()->login(svc->demoEmail(), svc->demoPassword(), false));
        return AppState::instance()->stage() == AppState::Stage::Home;
    }

    // Signs the demo account in on another device, straight at the service.
    void signInElsewhere()
    {
        const auto r = svc->post("/auth/login", {{"email", svc->demoEmail()},
                                                 {"password", svc->demoPassword()},
                                                 {"device_id", "other-device"},
                                                 {"device_name", "Other PC"},
                                                 {"platform", "linux"},
                                                 {"app_version_code", 2}});
        QCOMPARE(r.status, 200);
        testing::wait(AppState::instance()->refreshMe());
    }

    static int deviceCount() { return AppState::instance()->me().value("devices").toList().size(); }

    static int indexOfDevice(bool current)
    {
        const QVariantList list = AppState::instance()->me().value("devices").toList();
        for (int i = 0; i < list.size(); ++i) {
            if (list.at(i).toMap().value("current").toBool() == current)
                return i;
        }
        return -1;
    }

    void removeFromPage(QmlHarness &ui, QQuickItem *page, int index)
    {
        QVERIFY(ui.waitForFrame());
        QQuickItem *card = quick::byName(page, QStringLiteral("device_%1").arg(index));
        QVERIFY(card);
        QVERIFY(quick::click(ui, quick::byName(card, "removeButton")));
        QTRY_VERIFY(quick::visible(ui, "dialogConfirm"));
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, quick::visible(ui, "dialogConfirm")));
    }

private Q_SLOTS:
    void init()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        MessageHost::instance()->dismiss();
    }

    void cleanup()
    {
        svc.reset();
        data.reset();
    }

    void removingAnotherDevice()
    {
        QVERIFY(startService());
        signInElsewhere();
        QCOMPARE(deviceCount(), 2);
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY2(page, qPrintable(ui.errors().join('\n')));
        removeFromPage(ui, page, indexOfDevice(false));
        QTRY_COMPARE(MessageHost::instance()->text(), QStringLiteral("Device removed."));
        QCOMPARE(deviceCount(), 1);
        QVERIFY(quick::byName(page, "device_0"));
        QVERIFY(!quick::byName(page, "device_1"));
        QCOMPARE(AppState::instance()->stage(), AppState::Stage::Home);
    }

    void removingThisDeviceEndsTheSession()
    {
        QVERIFY(startService());
        signInElsewhere();
        QmlHarness ui;
        QVERIFY(ui.loadApp());
        QQuickItem *page = ui.showPage(QStringLiteral("DevicesScreen"));
        QVERIFY(page);
        QPointer<QQuickItem> guard(page);
        const int messagesBefore = MessageHost::instance()->serial();
        removeFromPage(ui, page, indexOfDevice(true));
        QTRY_COMPARE(AppState::instance()->stage(), AppState::Stage::Auth);
        QCOMPARE(AppState::instance()->sessionNotice(), QStringLiteral("device_removed"));
        // The page is gone and the sign-in screen gives the reason.
        QTRY_VERIFY(!guard || !guard->isVisible());
        // The removal itself succeeded, but the page was closed before it could say so.
        QTest::qWait(500);
        QCOMPARE(MessageHost::instance()->serial(), messagesBefore);
        if (Screens::find(QStringLiteral("AuthScreen")).isEmpty())
            QSKIP("the sign-in screen is not part of this build");
        QTRY_VERIFY(quick::withText(ui.window()->contentItem(),
                                    QStringLiteral("This device was removed from your account.")));
    }

    void staffReplyArrivesWhileTheChatIsOpen()
    {
        QVERIFY(startService());
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QTRY_VERIFY(!quick::byName(page, "supportSpinner")->isVisible());
        QQuickItem *list = quick::byName(page, "supportList");
        const int before = list->property("count").toInt();
        QVERIFY(svc->admin(
            {"support-reply", "--email", svc->demoEmail(), "--text", "We are looking into it."}));
        // The quiet reload runs every 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), before + 1, 25000);
        QVERIFY(quick::withText(page, QStringLiteral("We are looking into it.")));
        QTRY_VERIFY(list->property("atYEnd").toBool());
        QCOMPARE(AppState::instance()->me().value("support_unread").toInt(), 0);
    }
};

QTEST_MAIN(TestAccountJourneys)
#include "tst_account_journeys.moc"
