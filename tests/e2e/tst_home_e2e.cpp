#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "platform/vpncore/driver/process_core.h"
#include "screens/home/home_controller.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/service_process.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

// One journey on the home tab: signed in against qarn-service, the shell's home tab presses
// Connect with the automatic choice (real pings of the service's servers) through the real core,
// live rates while data flows through the tunnel, Disconnect.
class TestHomeE2e : public QObject
{
    Q_OBJECT

    QString textOf(QmlHarness &ui, const QString &name)
    {
        QQuickItem *item = ui.find(name);
        return item ? item->property("text").toString() : QString();
    }
    void click(QmlHarness &ui, const QString &name)
    {
        QQuickItem *item = ui.find(name);
        QVERIFY2(item && item->width() > 0, qPrintable(name));
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(ui.window(), Qt::LeftButton, {}, centre.toPoint());
    }

private Q_SLOTS:
    void connectTransferDisconnect()
    {
        ScopedDataDir data;
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY2(svc.start({}, true), qPrintable(svc.output()));
        QVERIFY2(!svc.waitForOutput(QStringLiteral("core running")).isEmpty(),
                 qPrintable(svc.output()));

        Tr::instance()->setLanguage(QStringLiteral("en"));
        Storage::instance()->setSecureStore(std::make_shared<MemoryStore>());
        testing::wait(Storage::instance()->init());
        Api::instance()->setBaseUrl(svc.baseUrl().toString());
        AppState *app = AppState::instance();
        testing::wait(app->login(svc.demoEmail(), svc.demoPassword(), false));
        QCOMPARE(app->stage(), AppState::Stage::Home);

        auto *core = new ProcessCore;
        core->setSystemProxy(nullptr); // leave this machine's desktop proxy alone
        VpnController *vpn = VpnController::instance();
        vpn->setBackend(core);
        testing::wait(vpn->init());
        QCOMPARE(vpn->serverChoice(), 0); // automatic

        // The signed-in root: the shell, opened on its home tab.
        QmlHarness ui;
        QVERIFY2(ui.loadApp(), qPrintable(ui.errors().join('\n')));
        QTRY_VERIFY(ui.find(QStringLiteral("homeTab")));
        QVERIFY(ui.settle());
        auto *home = ui.findObject<HomeController>(QString());
        QVERIFY(home);
        QCOMPARE(textOf(ui, "connectLabel"), QStringLiteral("Connect"));

        click(ui, "connectButton");
        QTRY_COMPARE_WITH_TIMEOUT(vpn->state(), VpnController::State::Connected, 30000);
        QTRY_COMPARE(textOf(ui, "connectLabel"), QStringLiteral("Disconnect"));
        QVERIFY(textOf(ui, "stateText").startsWith(QStringLiteral("Connected & secure · 00:")));
        QTRY_VERIFY_WITH_TIMEOUT(ui.find("speedPills")->isVisible(), 5000);
        // The automatic choice took a server that answers and is not crowded.
        const QVariantMap picked = home->server();
        QVERIFY(!picked.isEmpty());
        QVERIFY(picked.value("load").toString() != QStringLiteral("high"));
        QVERIFY(textOf(ui, "serverTitle").endsWith(picked.value("name").toString()));

        // Data through the tunnel (a host name: literal loopback addresses go around it) until
        // the download pill shows a rate.
        QNetworkAccessManager manager;
        manager.setProxy(vpn->localProxy());
        const QUrl url(QStringLiteral("http://localhost:%1/__down?bytes=%2")
                           .arg(svc.baseUrl().port())
                           .arg(8 * 1024 * 1024));
        bool sawRate = false;
        for (int round = 0; round < 10 && !sawRate; ++round) {
            QNetworkReply *reply = manager.get(QNetworkRequest(url));
            QSignalSpy done(reply, &QNetworkReply::finished);
            QVERIFY(done.wait(30000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(reply->readAll().size(), 8 * 1024 * 1024);
            reply->deleteLater();
            sawRate = QTest::qWaitFor(
                [&] { return vpn->downSpeed() > 0 && textOf(ui, "downPill") != "0 B/s"; }, 1500);
        }
        QVERIFY(sawRate);
        QVERIFY(textOf(ui, "downPill").contains(QStringLiteral("/s")));

        click(ui, "connectButton");
        QTRY_COMPARE_WITH_TIMEOUT(vpn->state(), VpnController::State::Disconnected, 20000);
        QTRY_COMPARE(textOf(ui, "connectLabel"), QStringLiteral("Connect"));
        QCOMPARE(textOf(ui, "stateText"), QStringLiteral("Not connected"));
    }
};

QTEST_MAIN(TestHomeE2e)
#include "tst_home_e2e.moc"
