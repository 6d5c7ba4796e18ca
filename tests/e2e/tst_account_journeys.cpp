// Journeys through the account pages against a real qarn-service: device
// removal (another one and this one), a staff reply arriving in the open chat,
// sign-out while connected through the service's core, and the switch to Arabic.
#include "app/screen_registry.h"
#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "screens/support/support_controller.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/core_processes.h"
#include "support/coro_wait.h"
#include "support/fake_gsettings.h"
#include "support/private_keyring.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/service_process.h"
#include "support/test_env.h"
#include "ui/message_host.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QQmlProperty>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

#include <functional>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// Sees every request of the client as it is handed to the network, before any byte is sent.
class RequestWitness : public QNetworkAccessManager
{
public:
    std::function<void(const QNetworkRequest &)> onRequest;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *data) override
    {
        if (onRequest)
            onRequest(request);
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

} // namespace

class TestAccountJourneys : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScopedDataDir> data;
    std::unique_ptr<ServiceProcess> svc;

    bool startService(const QStringList &extraArgs = {}, bool withCore = false)
    {
        data = std::make_unique<ScopedDataDir>();
        svc = std::make_unique<ServiceProcess>(QStringLiteral(QARN_BIN_QARN_SERVICE));
        if (!svc->start(extraArgs, withCore))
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

    // Opens the settings tab of the signed-in shell.
    static QQuickItem *openSettings(QmlHarness &ui)
    {
        if (!ui.loadApp() || !quick::click(ui, quick::visible(ui, "tab_3")))
            return nullptr;
        if (!QTest::qWaitFor([&] { return quick::visible(ui, "settingsTab") != nullptr; }))
            return nullptr;
        ui.waitForFrame();
        return quick::visible(ui, "settingsTab");
    }

    // The tunnel runs through the service's own core; signing out from the settings tab stops
    // our core before the sign-out request leaves, and the service then ends the session.
    void signOutWhileConnectedStopsTheCoreFirst()
    {
        FakeGsettings gsettings; // the system proxy of this desktop stays untouched
        QVERIFY(gsettings.ok());
        QVERIFY(startService({}, true));
        QVERIFY(!svc->waitForOutput("core running").isEmpty());
        QString link;
        QString name;
        for (const QVariant &v : AppState::instance()->me().value("servers").toList()) {
            const QVariantMap server = v.toMap();
            const QVariantList links = server.value("links").toList();
            if (!links.isEmpty() && links.first().toString().startsWith("vless://")) {
                link = links.first().toString();
                name = server.value("name").toString();
                break;
            }
        }
        QVERIFY2(!link.isEmpty(), "no VLESS server in the demo account");
        VpnController *vpn = VpnController::instance();
        const QString failure = testing::wait(vpn->connect(link, name));
        QVERIFY2(failure.isNull(), qPrintable(failure));
        QTRY_COMPARE_WITH_TIMEOUT(vpn->state(), VpnController::VpnState::Connected, 20000);
        const QList<qint64> cores = CoreProcesses::childrenOf(::getpid());
        QCOMPARE(cores.size(), 1);
        const std::optional<QString> refresh = testing::wait(Storage::instance()->refreshToken());
        QVERIFY(refresh.has_value());

        // Owned by the API client: requests still in flight when the test ends keep it alive.
        auto *witness = new RequestWitness;
        witness->setParent(Api::instance());
        int logouts = 0;
        QList<qint64> coresAtLogout;
        witness->onRequest = [&](const QNetworkRequest &request) {
            if (request.url().path().endsWith(QStringLiteral("/auth/logout"))) {
                ++logouts;
                coresAtLogout = CoreProcesses::childrenOf(::getpid());
            }
        };
        Api::instance()->setNetworkAccessManager(witness);
        auto restore = qScopeGuard([witness] {
            witness->onRequest = nullptr;
            Api::instance()->setNetworkAccessManager(nullptr);
        });

        QmlHarness ui;
        QQuickItem *tab = openSettings(ui);
        QVERIFY2(tab, qPrintable(ui.errors().join('\n')));
        QVERIFY(quick::click(ui, quick::byName(tab, "logoutButton")));
        QTRY_VERIFY(quick::popupOpen(ui, "logoutDialog"));
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::click(ui, quick::visible(ui, "dialogConfirm")));
        QTRY_COMPARE_WITH_TIMEOUT(AppState::instance()->stage(), AppState::Stage::Auth, 20000);
        QCOMPARE(logouts, 1);
        QVERIFY2(coresAtLogout.isEmpty(), "the core was still running when the sign-out left");
        QCOMPARE(vpn->state(), VpnController::VpnState::Disconnected);
        QVERIFY(CoreProcesses::childrenOf(::getpid()).isEmpty());
        // The service took the sign-out: the session's refresh token is dead.
        const auto r = svc->post("/auth/refresh", {{"refresh_token", *refresh}});
        QCOMPARE(r.status, 401);
        QVERIFY(quick::withText(ui.window()->contentItem(), Tr::instance()->t("login_title")));
    }

    // One tap on the Arabic chip turns every tab of the running shell to Arabic and right to
    // left, without rebuilding the shell.
    void switchingToArabicMirrorsEverythingAtOnce()
    {
        // A layout that cannot settle in the new direction only says so in a warning.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Polish loop")));
        QVERIFY(startService());
        QmlHarness ui;
        QQuickItem *tab = openSettings(ui);
        QVERIFY2(tab, qPrintable(ui.errors().join('\n')));
        QPointer<QQuickItem> shell = quick::visible(ui, "shell");
        QVERIFY(shell);
        QQuickItem *home = quick::visible(ui, "tab_0");
        QQuickItem *settings = quick::visible(ui, "tab_3");
        QVERIFY(home->mapToScene(QPointF()).x() < settings->mapToScene(QPointF()).x());
        const QQmlProperty mirrored(ui.window(), QStringLiteral("LayoutMirroring.enabled"),
                                    qmlContext(ui.window()));
        QVERIFY(mirrored.isValid());
        QCOMPARE(mirrored.read().toBool(), false);

        QVERIFY(quick::click(ui, quick::byName(tab, "languageChip_ar")));
        QTRY_COMPARE(Tr::instance()->language(), QStringLiteral("ar"));
        QCOMPARE(mirrored.read().toBool(), true);
        QVERIFY(ui.waitForFrame());
        // The same shell, now laid out from the right: Home is the rightmost tab.
        QVERIFY(shell);
        QCOMPARE(quick::visible(ui, "shell"), shell.data());
        QVERIFY(home->mapToScene(QPointF()).x() > settings->mapToScene(QPointF()).x());
        // Every tab already speaks Arabic, the hidden ones too.
        QQuickItem *root = ui.window()->contentItem();
        for (const char *key : {"tab_home", "tab_speed", "tab_account", "tab_settings"})
            QVERIFY2(quick::withText(root, Tr::instance()->t(key)), key);
        QCOMPARE(quick::byName(root, "inviteTile")->property("title").toString(),
                 Tr::instance()->t("invite_title"));
        QCOMPARE(quick::byName(tab, "websiteLink")->property("label").toString(),
                 Tr::instance()->t("website"));
        QCOMPARE(Storage::instance()->getString("lang").value_or(QString()), QStringLiteral("ar"));
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
        // Back to English for the tests that follow.
        QVERIFY(quick::click(ui, quick::byName(tab, "languageChip_en")));
        QTRY_COMPARE(Tr::instance()->language(), QStringLiteral("en"));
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
        // The quiet reload runs every 20 seconds; here often, so that the reply is seen at the
        // next one.
        auto *support = page->findChild<SupportController *>();
        QVERIFY(support);
        support->setPollInterval(std::chrono::milliseconds(300));
        QVERIFY(svc->admin(
            {"support-reply", "--email", svc->demoEmail(), "--text", "We are looking into it."}));
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), before + 1, 30000);
        QVERIFY(quick::withText(page, QStringLiteral("We are looking into it.")));
        QTRY_VERIFY(list->property("atYEnd").toBool());
        QCOMPARE(AppState::instance()->me().value("support_unread").toInt(), 0);
    }
};

QARN_KEYRING_TEST_MAIN(TestAccountJourneys)
#include "tst_account_journeys.moc"
