// The whole product as one user meets it, on the real root view under Xvfb against qarn-service
// with its core: sign-up through the captcha page, verification with the mailed code, connect
// with the automatic choice, a speed test through the tunnel, the account pages, a support
// exchange, Arabic, sign-out (tunnel first) and sign-in again with the remembered credentials.
// A numbered screenshot per step lands in build/shots/journey-NN-<step>.png. Afterwards no secret
// of the journey may be found in the logs or in any file the client wrote.
#include "app/startup.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "core/storage.h"
#include "screens/auth/captcha_controller.h"
#include "screens/speed/speed_tab_controller.h"
#include "screens/support/support_controller.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/fake_gsettings.h"
#include "support/private_keyring.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/service_process.h"
#include "support/test_env.h"

#include "runner/window_host.h"
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

// Registers the statically linked QarnPlugin QML module, so that ui.loadApp can resolve the types
// of the real root view.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// The wait for a stage change or for an item to appear, 60 s; steps that should be quick pass a
// shorter timeout of their own.
constexpr int kStepMs = 60000;

// Everything the program logs during the journey.
QMutex logMutex;
QStringList logLines;
// Whatever handler was installed before keepLog; messages are still passed on to it, and
// cleanupTestCase puts it back.
QtMessageHandler previousHandler = nullptr;

// Keeps only the message text, not its type or context. The lock covers just the append, so the
// forwarding below runs outside it.
void keepLog(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&logMutex);
        logLines.append(text);
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

} // namespace

// The private slots run in declaration order, and each step depends on what the previous ones left
// behind: the loaded ui, the AppState and VpnController singletons, the signed-up account on the
// service, and the growing secrets list.
class TestJourney : public QObject
{
    Q_OBJECT

    ScopedDataDir dataDir;
    // Stands in for the desktop settings store, so the proxy mode the program writes can be read
    // back.
    FakeGsettings gsettings;
    // Started once in initTestCase and shared by every step.
    ServiceProcess service{QStringLiteral(QARN_BIN_QARN_SERVICE)};
    QmlHarness ui;
    const QString email = QStringLiteral("journey.user@example.org");
    const QString password = QStringLiteral("journey-secret-7731");
    QStringList secrets; // every secret value seen on the way
    // The screenshot counter, padded to two digits, so the third snap writes
    // journey-03-<step>.png.
    int shot = 0;

    AppState *app() const { return AppState::instance(); }
    VpnController *vpn() const { return VpnController::instance(); }

    // Polls the singleton's stage for up to kStepMs and returns false on timeout, so callers wrap
    // it in QVERIFY.
    bool reach(AppState::Stage stage) const
    {
        return QTest::qWaitFor([&] { return app()->stage() == stage; }, kStepMs);
    }
    // Callers treat nullptr as "not there yet".
    QQuickItem *item(const char *name) { return quick::visible(ui, QString::fromLatin1(name)); }
    bool waitFor(const char *name, int timeoutMs = kStepMs)
    {
        return QTest::qWaitFor([&] { return item(name) != nullptr; }, timeoutMs);
    }
    // A press as the user makes it: a click at the item's centre, once it has come to rest inside
    // the window (pages slide in).
    bool press(const char *name)
    {
        if (!waitFor(name, 10000))
            return false;
        // Starts outside the window, so the first poll can never count as at rest; at least two
        // frames are always needed.
        QPointF last(-1, -1);
        // Each poll waits for a frame and compares the item's centre with the one from the
        // previous poll. A button on a sliding page moves every frame, so it passes only once the
        // slide ends with the centre inside the window.
        const bool still = QTest::qWaitFor(
            [&] {
                QQuickItem *target = item(name);
                // The item is looked up again on each poll because the page holding it may be
                // replaced while it animates.
                if (!target || !ui.waitForFrame())
                    return false;
                const QPointF centre =
                    target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
                const bool inside = QRectF(QPointF(), QSizeF(ui.window()->size())).contains(centre);
                const bool rest = centre == last;
                last = centre;
                return inside && rest;
            },
            10000);
        return still && quick::click(ui, item(name));
    }
    bool type(const char *name, const QString &text)
    {
        // Sets the text property directly instead of sending keys. QObject::setProperty returns
        // false when the item declares no text property, which fails the step.
        return waitFor(name, 10000) && item(name)->setProperty("text", text);
    }
    QObject *controllerOf(const char *screen)
    {
        // Null when the page is absent or its controller property holds no QObject.
        QQuickItem *page = item(screen);
        return page ? page->property("controller").value<QObject *>() : nullptr;
    }
    void snap(const char *step)
    {
        // Lets animations finish so that the grab shows the settled page.
        ui.settle(600);
        const QString dir = QStringLiteral(QARN_BINARY_DIR "/shots");
        QDir().mkpath(dir);
        const QString file = QStringLiteral("%1/journey-%2-%3.png")
                                 .arg(dir)
                                 .arg(++shot, 2, 10, QLatin1Char('0'))
                                 .arg(QString::fromLatin1(step));
        // A failing QVERIFY inside this helper returns only from snap; the calling step goes on
        // running.
        QVERIFY2(ui.grab().save(file), qPrintable(file));
    }
    void collectTokens()
    {
        // Both tokens are read back from Storage. A missing or empty token is skipped rather than
        // added as a secret.
        for (const auto &token : {testing::wait(Storage::instance()->accessToken()),
                                  testing::wait(Storage::instance()->refreshToken())}) {
            if (token && !token->isEmpty())
                secrets.append(*token);
        }
    }
    void collectLinks()
    {
        // Each server link is recorded whole, and its user-name part separately, so a leak of that
        // credential on its own is caught too.
        for (const QVariant &server : app()->me().value(QStringLiteral("servers")).toList()) {
            for (const QVariant &link : server.toMap().value(QStringLiteral("links")).toList()) {
                const QUrl url(link.toString());
                secrets.append(link.toString());
                if (!url.userName().isEmpty())
                    secrets.append(url.userName()); // the link's credential alone
            }
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Installed first, so that everything logged from the service start onward is kept.
        previousHandler = qInstallMessageHandler(keepLog);
        QVERIFY(gsettings.ok());
        // Starts the service with its captcha in automatic mode: the sign-up step below never
        // touches the captcha page, yet expects to reach Verify.
        QVERIFY2(service.start({QStringLiteral("--captcha"), QStringLiteral("auto")}, true),
                 qPrintable(service.output()));
        QVERIFY2(!service.waitForOutput(QStringLiteral("core running")).isEmpty(),
                 qPrintable(service.output()));
        // The client code started in start() gets these base addresses from the environment, so
        // they must be set before it runs.
        qputenv("QARN_API_BASE", service.baseUrl().toString().toUtf8());
        qputenv("QARN_SPEEDTEST_BASE", service.baseUrl().toString().toUtf8());
        Api::instance()->setBaseUrl(service.baseUrl().toString());
        // The first start after installation: an empty data folder, English chosen once.
        QVERIFY(QDir(dataDir.path()).isEmpty());
        testing::wait(Storage::instance()->init());
        testing::wait(Storage::instance()->setString(QStringLiteral("lang"), QStringLiteral("en")));
    }

    void start()
    {
        // Starts the program through the same startup path the real binary uses, with the failure
        // hook installed first.
        qarn::installFailureHook();
        qarn::launch(qarn::startUp());
        QVERIFY2(ui.loadApp(), qPrintable(ui.errors().join('\n')));
        // With an empty data folder there is no account, so the program must land on Auth.
        QVERIFY(reach(AppState::Stage::Auth));
        QVERIFY(waitFor("authScreen"));
        snap("start");
    }

    void signUpThroughTheCaptchaPage()
    {
        QVERIFY(press("tabRegister"));
        QVERIFY(type("emailField", email));
        QVERIFY(type("emailConfirmField", email));
        QVERIFY(type("passwordField", password));
        secrets.append(password);
        snap("sign-up");
        QVERIFY(press("submitButton"));

        QVERIFY(waitFor("captchaScreen", 20000));
        // Looked up by type. A token it emits after the connection is made is added to secrets; if
        // the controller is not found, the step goes on without it.
        auto *captcha = ui.findObject<CaptchaController>(QString());
        if (captcha) {
            connect(captcha, &CaptchaController::tokenReady, this,
                    [this](const QString &token) { secrets.append(token); });
        }
        snap("captcha");
        QVERIFY(reach(AppState::Stage::Verify));
        QVERIFY(waitFor("verifyScreen"));
        snap("verify");
    }

    void verifyWithTheMailedCode()
    {
        // The service keeps the code it mailed, and it must be six characters.
        const QString code = service.latestCode(email);
        QCOMPARE(code.size(), 6);
        QVERIFY(type("codeField", code));
        QVERIFY(press("verifyButton"));
        QVERIFY(reach(AppState::Stage::Home));
        QVERIFY(waitFor("homeTab"));
        collectTokens();
        collectLinks();
        QVERIFY(!secrets.isEmpty());
        snap("home");
    }

    void connectWithTheAutomaticChoice()
    {
        // Choice 0 is the automatic server choice.
        QCOMPARE(vpn()->serverChoice(), 0);
        QVERIFY(press("connectButton"));
        QTRY_COMPARE_WITH_TIMEOUT(vpn()->state(), VpnController::VpnState::Connected, kStepMs);
        // The mode string includes the quotes, as gsettings prints it.
        QTRY_COMPARE(
            gsettings.get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
            QStringLiteral("'manual'"));
        QTRY_COMPARE(item("connectLabel")->property("text").toString(),
                     QStringLiteral("Disconnect"));
        snap("connected");
    }

    void speedTestThroughTheTunnel()
    {
        QVERIFY(press("tab_1"));
        QVERIFY(waitFor("speedTab"));
        auto *speed = qobject_cast<SpeedTabController *>(
            ui.window()->findChild<QObject *>(QStringLiteral("speedController")));
        QVERIFY(speed);
        QVERIFY(speed->vpnConnected());
        // A finished run must add exactly one row, and history lists the newest first.
        const int before = speed->historyRows().size();
        QVERIFY(press("speedStart"));
        QTRY_VERIFY_WITH_TIMEOUT(speed->running(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!speed->running(), 90000);
        QCOMPARE(speed->historyRows().size(), before + 1);
        QVERIFY(speed->viaVpn());
        const QVariantMap newest = speed->historyRows().first().toMap();
        // On failure, prints the newest row as JSON.
        QVERIFY2(newest.value(QStringLiteral("vpn")).toBool(),
                 qPrintable(QJsonDocument(QJsonObject::fromVariantMap(newest)).toJson()));
        snap("speed-test");
    }

    void accountAndDevices()
    {
        QVERIFY(press("tab_2"));
        QVERIFY(waitFor("accountTab"));
        QTRY_COMPARE(item("accountEmail")->property("text").toString(), email);
        snap("account");
        QVERIFY(press("devicesTile"));
        QVERIFY(waitFor("devicesScreen"));
        QTRY_VERIFY(quick::visible(ui, QStringLiteral("device_0")));
        snap("devices");
        QVERIFY(press("scaffoldBack"));
        QTRY_VERIFY(!item("devicesScreen"));
    }

    void supportMessageAndReply()
    {
        QVERIFY(press("supportTile"));
        QVERIFY(waitFor("supportScreen"));
        // The thread must finish loading before the question is sent.
        QTRY_VERIFY(!item("supportSpinner"));
        // The open chat reloads quietly every 20 seconds; here often, so that the reply is seen
        // at the next reload.
        auto *support = item("supportScreen")->findChild<SupportController *>();
        QVERIFY(support);
        // Poll every 300 ms, so the reply shows up within the 30 s wait below.
        support->setPollInterval(std::chrono::milliseconds(300));
        const QString question =
            QStringLiteral("The tunnel is great, but how do I invite a friend?");
        QVERIFY(type("supportField", question));
        QVERIFY(press("sendButton"));
        // Sent: the field empties and the message joins the thread as the user's bubble.
        QTRY_VERIFY_WITH_TIMEOUT(item("supportField") &&
                                     item("supportField")->property("text").toString().isEmpty(),
                                 20000);
        QVERIFY(waitFor("supportList", 20000));
        QTRY_VERIFY_WITH_TIMEOUT(quick::withText(item("supportList"), question), 20000);
        // The service's admin command posts the reply as support staff would.
        QVERIFY(service.admin({QStringLiteral("support-reply"), QStringLiteral("--email"), email,
                               QStringLiteral("--text"),
                               QStringLiteral("Open Account, then Invite friends.")}));
        // Searched across the whole window, wherever the thread shows it.
        QTRY_VERIFY_WITH_TIMEOUT(
            quick::withText(ui.window()->contentItem(),
                            QStringLiteral("Open Account, then Invite friends.")),
            30000);
        snap("support");
        QVERIFY(press("scaffoldBack"));
        QTRY_VERIFY(!item("supportScreen"));
    }

    void settingsInArabic()
    {
        QVERIFY(press("tab_3"));
        QVERIFY(waitFor("settingsTab"));
        snap("settings");
        QVERIFY(press("languageChip_ar"));
        QTRY_COMPARE(Tr::instance()->language(), QStringLiteral("ar"));
        // The whole interface turns right to left at once: texts and the layout of the tab.
        QTRY_VERIFY(quick::withText(ui.window()->contentItem(),
                                    Tr::instance()->t(QStringLiteral("tab_settings"))));
        // The logout button reports itself as mirrored once the layout is right to left.
        QTRY_VERIFY(item("logoutButton") && item("logoutButton")->property("mirrored").toBool());
        // The language choice is stored, not only applied.
        QCOMPARE(Storage::instance()->getString(QStringLiteral("lang")), QStringLiteral("ar"));
        snap("settings-arabic");
    }

    void signOutStopsTheTunnelFirst()
    {
        // Below the fold of the settings tab: scrolled to, as a user would.
        QVERIFY(waitFor("logoutButton", 10000) && quick::click(ui, item("logoutButton")));
        QTRY_VERIFY(quick::popupOpen(ui, QStringLiteral("logoutDialog")));
        snap("sign-out-dialog");
        QVERIFY(press("dialogConfirm"));
        QVERIFY(reach(AppState::Stage::Auth));
        // By the time the stage reads Auth, the tunnel must already be down, the proxy restored
        // and the access token gone.
        QCOMPARE(vpn()->state(), VpnController::VpnState::Disconnected);
        QCOMPARE(gsettings.get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")),
                 QStringLiteral("'none'"));
        QVERIFY(!testing::wait(Storage::instance()->accessToken()));
        QVERIFY(waitFor("authScreen"));
        snap("signed-out");
    }

    void signInAgainWithTheRememberedCredentials()
    {
        // The auth page's controller is expected to be prefilled with the remembered email and
        // password.
        QObject *auth = controllerOf("authScreen");
        QVERIFY(auth);
        QCOMPARE(auth->property("email").toString(), email);
        // Polled, because the password may arrive later than the email.
        QTRY_COMPARE(auth->property("password").toString(), password);
        QVERIFY(press("submitButton"));
        QVERIFY(reach(AppState::Stage::Home));
        QVERIFY(waitFor("homeTab"));
        collectTokens();
        snap("signed-in-again");
    }

    void noSecretIsLeftInLogsOrFiles()
    {
        // An empty string would match every file and the log, so it is removed along with
        // duplicates.
        secrets.removeDuplicates();
        secrets.removeAll(QString());
        // Expects at least five secrets: the password, two tokens, a link and its credential.
        QVERIFY(secrets.size() >= 5); // password, two tokens, a link and its credential at least

        QStringList places{dataDir.path(), QDir::homePath(), QDir::tempPath()};
        QStringList found;
        for (const QString &place : places) {
            // Hidden files are included; symbolic links are not followed.
            QDirIterator files(place, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                               QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString path = files.next();
                // The service's own database and the keyring (encrypted) are not the client's.
                if (path.startsWith(service.dataDir()))
                    continue;
                QFile file(path);
                // Files over 64 << 20 bytes (67,108,864) are skipped, as are files that cannot be
                // opened.
                if (file.size() > (64 << 20) || !file.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray content = file.readAll();
                // One entry per match, so a file holding two secrets is listed twice.
                for (const QString &secret : std::as_const(secrets)) {
                    if (content.contains(secret.toUtf8()))
                        found.append(path);
                }
            }
        }
        // Held while the log is joined, so no message is appended mid-read.
        QMutexLocker lock(&logMutex);
        const QString log = logLines.join(QLatin1Char('\n'));
        for (const QString &secret : std::as_const(secrets)) {
            if (log.contains(secret))
                found.append(QStringLiteral("the log"));
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QStringLiteral(", "))));
    }

    void cleanupTestCase()
    {
        // Leaves no tunnel running if a failed step stopped before sign-out.
        testing::wait(vpn()->disconnect());
        qInstallMessageHandler(previousHandler);
    }
};

int main(int argc, char **argv)
{
    // The client's temporary files land in a folder of this run only, so that they can be read.
    PrivateKeyring keyring;
    // Lives until main returns. Since QDir::tempPath follows TMPDIR on Unix, the final scan covers
    // only this run's temporary files.
    QTemporaryDir temp;
    qputenv("TMPDIR", temp.path().toUtf8());
    WindowHost::prepare();
    // The application and the test object are built through factories, so that runWithKeyring
    // creates them with the private keyring in place.
    return runWithKeyring(
        keyring, argc, argv,
        [](int &c, char **v) { return std::unique_ptr<QObject>(new QGuiApplication(c, v)); },
        [] { return std::unique_ptr<QObject>(new TestJourney); });
}

#include "tst_journey.moc"
