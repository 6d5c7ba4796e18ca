#include "shot_scene.h"

#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/qml_harness.h"
#include "support/service_process.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

// The sign-in family: the sign-in and create-account modes, the notice of a session that ended by
// itself, the captcha page with the service's real check page, verification and password reset.
// A scripted peer plays the service where only its answers matter.
namespace
{

const QString kEmail = QStringLiteral("sara@example.com");

HttpPeer &peer()
{
    static HttpPeer *p = [] {
        auto *peer = new HttpPeer;
        peer->on("GET", QStringLiteral("/app/info"), HttpPeer::json(200, QJsonObject{}));
        peer->on("POST", QStringLiteral("/auth/login"),
                 HttpPeer::json(200, QJsonObject{{"access_token", "shot-access"},
                                                 {"refresh_token", "shot-refresh"}}));
        peer->on("POST", QStringLiteral("/auth/forgot-password"),
                 HttpPeer::json(200, QJsonObject{{"ok", true}}));
        return peer;
    }();
    return *p;
}

// A fresh profile in memory, the API on the peer, and a signed-in session whose /me says
// `verificationRequired`; this also clears any notice of an earlier scene.
bool signedIn(bool verificationRequired)
{
    static bool storageReady = false;
    if (!storageReady) {
        Storage::instance()->setSecureStore(std::make_shared<MemoryStore>());
        testing::wait(Storage::instance()->init());
        storageReady = true;
    }
    Api::instance()->setBaseUrl(peer().baseUrl());
    peer().on("GET", QStringLiteral("/me"),
              HttpPeer::json(200, QJsonObject{{"email", kEmail},
                                              {"verification_required", verificationRequired}}));
    try {
        testing::wait(AppState::instance()->login(kEmail, QStringLiteral("shot-password"), false));
    } catch (...) {
        return false;
    }
    return AppState::instance()->sessionNotice().isEmpty();
}

// The sign-in form as it is at a first start: no saved address, "Remember me" on.
bool freshSignIn()
{
    if (!signedIn(false))
        return false;
    testing::wait(Storage::instance()->setString(QStringLiteral("saved_email"), QString()));
    testing::wait(Storage::instance()->setBool(QStringLiteral("remember_me"), true));
    return true;
}

QObject *controllerOf(QQuickItem *page)
{
    return page ? page->property("controller").value<QObject *>() : nullptr;
}

void type(QmlHarness &ui, const char *field, const QString &text)
{
    if (QQuickItem *item = ui.find(QString::fromLatin1(field)))
        item->setProperty("text", text);
}

// The registration form at a first start.
bool freshRegistration(QmlHarness &ui)
{
    QObject *auth = freshSignIn() ? controllerOf(ui.showPage(QStringLiteral("AuthScreen")))
                                  : nullptr;
    return auth && auth->setProperty("registering", true);
}

// Presses Tab from where the focus is until the item of that name has it, as a keyboard user
// gets there (so its focus ring shows).
bool tabTo(QmlHarness &ui, const QString &objectName)
{
    for (int i = 0; i < 30; ++i) {
        QQuickItem *focused = ui.window()->activeFocusItem();
        if (focused && focused->objectName() == objectName)
            return true;
        QTest::keyClick(ui.window(), Qt::Key_Tab);
    }
    return false;
}

} // namespace

QARN_SHOT_SCENE({"auth-signin", [](QmlHarness &ui, const QString &) {
                     return freshSignIn() && ui.showPage(QStringLiteral("AuthScreen"));
                 }});

// The e-mail field reached with Tab from the top of the form, so it shows the focus ring.
QARN_SHOT_SCENE({"auth-signin-focus", [](QmlHarness &ui, const QString &) {
                     return freshSignIn() && ui.showPage(QStringLiteral("AuthScreen"))
                            && tabTo(ui, QStringLiteral("emailFieldInput"));
                 }});

// The terms link under the registration form reached with Tab: the ring around the line and
// the focused link in ink.
QARN_SHOT_SCENE({"auth-register-focus", [](QmlHarness &ui, const QString &) {
                     return freshRegistration(ui) && tabTo(ui, QStringLiteral("termsLink"));
                 }});

QARN_SHOT_SCENE({"auth-register", [](QmlHarness &ui, const QString &) {
                     if (!freshRegistration(ui))
                         return false;
                     type(ui, "emailField", kEmail);
                     type(ui, "emailConfirmField", kEmail);
                     return true;
                 }});

// The real road: a stored session whose /me the service refuses because the device was removed;
// the API client ends the session and the root shows the sign-in screen with the notice.
QARN_SHOT_SCENE({"auth-session-notice", [](QmlHarness &ui, const QString &) {
                     if (!signedIn(false))
                         return false;
                     peer().on("GET", QStringLiteral("/me"),
                               HttpPeer::error(401, QStringLiteral("device_removed")));
                     testing::wait(AppState::instance()->start());
                     if (AppState::instance()->stage() != AppState::Stage::Auth)
                         return false;
                     return ui.loadApp() && ui.find(QStringLiteral("sessionNotice"));
                 }});

// The service's own check page in the web view, waiting for the tap; with `failed`, the check has
// just failed and its message bar shows (the page's window must leave the bar's strip free).
bool captchaPage(QmlHarness &ui, bool failed)
{
    static ServiceProcess *service = [] {
        auto *s = new ServiceProcess(QCoreApplication::applicationDirPath() +
                                     QStringLiteral("/qarn-service"));
        if (!s->start({QStringLiteral("--captcha"), QStringLiteral("manual")}))
            qWarning("qarn-service did not start: %s", qPrintable(s->output()));
        return s;
    }();
    if (!freshSignIn() || service->baseUrl().isEmpty())
        return false;
    Api::instance()->setBaseUrl(service->baseUrl().toString());
    QObject *captcha = controllerOf(ui.showPage(QStringLiteral("CaptchaScreen")));
    if (!captcha ||
        !QTest::qWaitFor([captcha] { return !captcha->property("loading").toBool(); }, 30000))
        return false;
    if (failed)
        QMetaObject::invokeMethod(captcha, "handle", Q_ARG(QString, QStringLiteral("error:x")),
                                  Q_ARG(QUrl, captcha->property("pageUrl").toUrl()));
    return true;
}

QARN_SHOT_SCENE({"captcha", [](QmlHarness &ui, const QString &) { return captchaPage(ui, false); },
                 2500, true});
QARN_SHOT_SCENE({"captcha-failed",
                 [](QmlHarness &ui, const QString &) { return captchaPage(ui, true); }, 2500,
                 true});

QARN_SHOT_SCENE({"verify", [](QmlHarness &ui, const QString &) {
                     if (!signedIn(true) || !ui.loadApp() ||
                         !QTest::qWaitFor([&] { return ui.find(QStringLiteral("verifyScreen")); }))
                         return false;
                     type(ui, "codeField", QStringLiteral("4829"));
                     return true;
                 }});

QARN_SHOT_SCENE({"forgot-step1", [](QmlHarness &ui, const QString &) {
                     return freshSignIn() &&
                            ui.showPage(QStringLiteral("ForgotScreen"),
                                        {{QStringLiteral("initialEmail"), kEmail}});
                 }});

QARN_SHOT_SCENE({"forgot-step2", [](QmlHarness &ui, const QString &) {
                     QObject *forgot =
                         freshSignIn()
                             ? controllerOf(ui.showPage(QStringLiteral("ForgotScreen"),
                                                        {{QStringLiteral("initialEmail"), kEmail}}))
                             : nullptr;
                     if (!forgot || !QMetaObject::invokeMethod(forgot, "sendAgain") ||
                         !QTest::qWaitFor(
                             [forgot] { return forgot->property("codeSent").toBool(); }))
                         return false;
                     type(ui, "resetCodeField", QStringLiteral("482913"));
                     type(ui, "newPasswordField", QStringLiteral("new-password"));
                     return true;
                 }});
