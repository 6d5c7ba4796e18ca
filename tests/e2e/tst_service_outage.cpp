// The service going away: unreachable at start (the offline screen, then "Try again" once it is
// back) and in the middle of a session (failures, no crash, the session kept), against a real
// qarn-service, the real keychain and the real root view.
#include "core/api.h"
#include "core/storage.h"
#include "state/app_state.h"
#include "support/closed_port.h"
#include "support/coro_wait.h"
#include "support/private_keyring.h"
#include "support/qml_harness.h"
#include "support/service_process.h"
#include "support/test_env.h"

#include <QTcpServer>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

using Stage = AppState::Stage;

namespace
{

constexpr int kWaitMs = 30000;

} // namespace

class TestServiceOutage : public QObject
{
    Q_OBJECT

    template <typename T> static std::optional<ApiException> failure(QCoro::Task<T> &&task)
    {
        return testing::failure<ApiException>(std::move(task), kWaitMs);
    }

    ScopedDataDir dataDir;
    ServiceProcess service{QStringLiteral(QARN_BIN_QARN_SERVICE)};
    // The service's address while it is away too: held all along, so nothing else takes it.
    ClosedPort port;

    AppState *state() const { return AppState::instance(); }
    bool reach(Stage stage) const
    {
        return QTest::qWaitFor([&] { return state()->stage() == stage; }, kWaitMs);
    }
    QStringList servicePort() const
    {
        return {QStringLiteral("--port"), QString::number(port.port())};
    }

private Q_SLOTS:
    void initTestCase()
    {
        testing::wait(Storage::instance()->init());
        QVERIFY(port.port() != 0);
        Api::instance()->setBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(port.port()));
    }

    void unreachableAtStartThenTryAgain()
    {
        QmlHarness ui;
        QVERIFY2(ui.loadApp(), qPrintable(ui.errors().join('\n')));
        testing::wait(state()->start(), kWaitMs);
        QCOMPARE(state()->stage(), Stage::Offline);
        // The screen is built anew for every stage change: find the button each time.
        auto pressRetry = [&ui] {
            QVERIFY(ui.settle());
            QQuickItem *retry = ui.find(QStringLiteral("retryButton"));
            QVERIFY(retry && retry->isVisible());
            QVERIFY(QMetaObject::invokeMethod(retry, "clicked"));
        };

        // Pressing it while the service is still away leads back to the same screen.
        pressRetry();
        QTest::qWait(500);
        QVERIFY(reach(Stage::Offline));

        QVERIFY2(service.start(servicePort()), qPrintable(service.output()));
        pressRetry();
        QVERIFY(reach(Stage::Auth));
        QVERIFY(ui.settle());
        QVERIFY(ui.find(QStringLiteral("authScreen")));
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void goneInTheMiddleOfASession()
    {
        if (service.baseUrl().isEmpty())
            QVERIFY2(service.start(servicePort()), qPrintable(service.output()));
        testing::wait(state()->login(service.demoEmail(), service.demoPassword(), true), kWaitMs);
        QCOMPARE(state()->stage(), Stage::Home);
        const QVariantMap me = state()->me();
        const auto access = testing::wait(Storage::instance()->accessToken());
        QVERIFY(access && !access->isEmpty());

        service.stop();
        testing::wait(state()->refreshMe(), kWaitMs); // swallows the failure, keeps the account
        QCOMPARE(state()->me(), me);
        for (const auto &outcome : {failure(state()->supportThread()),
                                    failure(state()->sendSupport(QStringLiteral("hello"))),
                                    failure(state()->removeDevice(999))}) {
            QVERIFY(outcome);
            QCOMPARE(outcome->code, QStringLiteral("network"));
        }
        QCOMPARE(state()->stage(), Stage::Home);
        QCOMPARE(testing::wait(Storage::instance()->accessToken()), access);

        // Back again: the same session carries on.
        QVERIFY2(service.start(servicePort()), qPrintable(service.output()));
        QVERIFY(!failure(state()->supportThread()));
        testing::wait(state()->loadMe(), kWaitMs);
        QCOMPARE(state()->stage(), Stage::Home);
        QCOMPARE(state()->me().value(QStringLiteral("email")), me.value(QStringLiteral("email")));
    }
};

QARN_KEYRING_TEST_MAIN(TestServiceOutage)
#include "tst_service_outage.moc"
