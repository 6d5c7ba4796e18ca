// Sign-up, verification, password reset and a session that ends by itself, through the real
// screens against qarn-service: the captcha page in a real web view, the codes from the service's
// dev mailbox, the secrets in the real keychain.
#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "state/app_state.h"
#include "support/private_keyring.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/service_process.h"
#include "support/test_env.h"
#include "ui/message_host.h"

#include <QJsonObject>
#include <QScopeGuard>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>
#include "runner/window_host.h"

// This brings the statically linked QML plugin into the test binary, so the harness can create the
// app's QML types.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// This is the single upper bound for every wait of a journey step: both wait() overloads and
// reach() use it.
constexpr int kJourneyMs = 60000;

// The event loop turns until the coroutine delivers its value. On timeout the result is a
// default-constructed T, so a stalled call shows up as an empty value for the following check to
// catch.
template <typename T> T wait(QCoro::Task<T> task)
{
    std::optional<T> out;
    task.then([&out](T value) { out = std::move(value); });
    QTest::qWaitFor([&] { return out.has_value(); }, kJourneyMs);
    return out.value_or(T());
}
// The same wait for a task without a result; a timeout passes without a word here and leaves the
// failure to the next check.
void wait(QCoro::Task<> task)
{
    bool done = false;
    task.then([&done] { done = true; });
    QTest::qWaitFor([&] { return done; }, kJourneyMs);
}

// Tests compare messages with the app's own translation of an error code, never with fixed English
// text.
QString sentence(const char *errorCode)
{
    return Tr::instance()->error(QString::fromLatin1(errorCode));
}

} // namespace

// Slots run in declaration order and share one service, one data directory and one window. Each
// journey starts from the account state the previous one left behind (registered, verified, signed
// in or signed out), so reordering or dropping a test breaks the ones after it.
class TestAuthJourneys : public QObject
{
    Q_OBJECT

    ScopedDataDir dataDir;
    // The process starts in initTestCase, with the captcha set to solve itself.
    ServiceProcess service{QStringLiteral(QARN_BIN_QARN_SERVICE)};
    // One window for the whole run: the screens a test finds by name belong to whatever stage the
    // app is in at that moment.
    QmlHarness harness;
    // This address is created by the first journey and used by the later ones, including two rows
    // of the data table.
    const QString email = QStringLiteral("new.user@example.org");
    // The password reset sets this password; every sign-in after it uses it.
    const QString newPassword = QStringLiteral("brand-new-pass");

    AppState::Stage stage() const { return AppState::instance()->stage(); }
    bool reach(AppState::Stage wanted)
    {
        // True once the app reaches the wanted stage within kJourneyMs; callers wrap the call in
        // QVERIFY so that a timeout fails the step.
        return QTest::qWaitFor([&] { return stage() == wanted; }, kJourneyMs);
    }
    QObject *controllerOf(const char *screen)
    {
        QQuickItem *item = harness.find(QString::fromLatin1(screen));
        // Each screen exposes its logic object through a "controller" property. The result is null
        // when the screen is not in the window, for example after it has closed.
        return item ? item->property("controller").value<QObject *>() : nullptr;
    }
    // A field as the user leaves it after typing.
    void type(const char *field, const QString &text)
    {
        // The text property is set directly rather than through key events, so whatever the field
        // does on a text change is what the test observes. The check after the pasted code relies
        // on this.
        QQuickItem *item = harness.find(QString::fromLatin1(field));
        QVERIFY2(item, field);
        // setProperty returns false when the item has no "text" property, which fails the step
        // instead of typing nowhere.
        QVERIFY(item->setProperty("text", text));
    }
    // Which of a hidden item's ancestors hide it, and how many items share its name, for the
    // failure message.
    QString hiddenBy(QQuickItem *item, const char *name) const
    {
        QStringList hidden;
        // The walk starts at the item itself and climbs to the root, so the list reads from the
        // innermost hidden layer outwards.
        for (QQuickItem *i = item; i; i = i->parentItem()) {
            if (!i->isVisible())
                hidden << QStringLiteral("%1 \"%2\"").arg(
                    QString::fromLatin1(i->metaObject()->className()), i->objectName());
        }
        // A count above one shows that the name is not unique in the window.
        const qsizetype named =
            harness.window()->findChildren<QQuickItem *>(QString::fromLatin1(name)).size();
        // The stage is printed as its integer value.
        return QStringLiteral("%1 hidden (by %2); %3 items of that name; stage %4")
            .arg(QString::fromLatin1(name), hidden.join(QStringLiteral(" < ")))
            .arg(named)
            .arg(int(stage()));
    }
    // The visible item of that name once there is one: a screen that a stage change brings in
    // may still be on its way, and the user waits for it too.
    QQuickItem *shown(const char *name)
    {
        QQuickItem *item = nullptr;
        // The assignment inside the predicate keeps the item that made the wait succeed. The 10 s
        // bound is shorter than a journey step.
        const bool found = QTest::qWaitFor(
            [&] { return (item = quick::visible(harness, QString::fromLatin1(name))) != nullptr; },
            10000);
        return found ? item : nullptr;
    }
    QString missing(const char *name) const
    {
        QQuickItem *item = harness.find(QString::fromLatin1(name));
        // This separates an item that does not exist at all from one that exists but is hidden.
        return item ? hiddenBy(item, name) : QString::fromLatin1(name) + QStringLiteral(" missing");
    }
    void press(const char *button)
    {
        QQuickItem *item = shown(button);
        QVERIFY2(item, qPrintable(missing(button)));
        // This emits the item's clicked signal instead of sending a mouse event, so it does not
        // depend on layout or on what covers the button, and it returns without waiting for the
        // action.
        QVERIFY(QMetaObject::invokeMethod(item, "clicked"));
    }
    QString lastMessage() const { return MessageHost::instance()->text(); }
    // Presses the button and returns the latest message once its action is over, so that a
    // message that came first from elsewhere is not taken for the action's own, and the next
    // press does not meet a busy button, which ignores it.
    QString messageAfterPressing(const char *button)
    {
        // The serial counts the messages shown so far; taking it before the press means that only
        // messages arriving later count.
        const int before = MessageHost::instance()->serial();
        // A guarded pointer, because the action may destroy the button (for example, a stage
        // change replacing the screen); a deleted button counts as no longer busy.
        QPointer<QQuickItem> item = shown(button);
        // Failures come back as text, so the caller's QCOMPARE prints the reason in its mismatch.
        if (!item)
            return missing(button);
        if (!QMetaObject::invokeMethod(item, "clicked"))
            return QStringLiteral("%1 cannot be pressed").arg(QString::fromLatin1(button));
        // Both conditions must hold within 20 s: a new message, and the button no longer busy. A
        // timeout returns an empty string, which fails the caller's comparison.
        const bool over = QTest::qWaitFor(
            [&] {
                return MessageHost::instance()->serial() != before &&
                       (!item || !item->property("busy").toBool());
            },
            20000);
        return over ? lastMessage() : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // If start fails, the service's output becomes the failure message.
        QVERIFY2(service.start({QStringLiteral("--captcha"), QStringLiteral("auto")}),
                 qPrintable(service.output()));
        // English first, so that sentence() and t() produce the texts the screens show.
        Tr::instance()->setLanguage(QStringLiteral("en"));
        wait(Storage::instance()->init());
        Api::instance()->setBaseUrl(service.baseUrl().toString());
        // The window is loaded before start(), so it follows the stage changes from the first one
        // on.
        QVERIFY2(harness.loadApp(), qPrintable(harness.errors().join('\n')));
        wait(AppState::instance()->start());
        QVERIFY(reach(AppState::Stage::Auth));
        QTRY_VERIFY(harness.find(QStringLiteral("authScreen")));
    }

    void registerThroughTheCaptchaPage()
    {
        // The demo account's invite code, typed in lower case with blanks around it.
        const auto login =
            service.post(QStringLiteral("/auth/login"),
                         {{"email", service.demoEmail()},
                          {"password", service.demoPassword()},
                          {"device_id", QStringLiteral("e2e0000000000000000000000000demo")},
                          {"device_name", "e2e"},
                          {"platform", "windows"},
                          {"app_version_code", 2}});
        QCOMPARE(login.status, 200);
        const QString invite =
            service.get(QStringLiteral("/me"), login.json().value("access_token").toString())
                .json()
                .value("referral")
                .toObject()
                .value("code")
                .toString();
        QVERIFY(!invite.isEmpty());

        QObject *auth = controllerOf("authScreen");
        QVERIFY(auth);
        // The controller is switched to registration directly, instead of through the form's own
        // toggle.
        auth->setProperty("registering", true);
        // The input is deliberately untidy: blanks before the address, the confirmation in upper
        // case, and the invite in lower case with blanks. The address shown on the verify screen
        // must still be the plain one.
        type("emailField", QStringLiteral("  ") + email);
        type("emailConfirmField", email.toUpper());
        type("passwordField", QStringLiteral("first-password"));
        press("inviteButton");
        QTRY_VERIFY(harness.find(QStringLiteral("inviteField"))->isVisible());
        type("inviteField", QStringLiteral(" ") + invite.toLower() + QStringLiteral(" "));
        press("submitButton");

        // The page opens with its spinner, the service's page solves itself in the web view,
        // and the token closes the page again.
        QTRY_VERIFY_WITH_TIMEOUT(harness.find(QStringLiteral("captchaScreen")), 10000);
        // Verify is reached while the captcha page may still be closing; the next two waits cover
        // that.
        QVERIFY(reach(AppState::Stage::Verify));
        QTRY_VERIFY(!harness.find(QStringLiteral("captchaScreen")));
        QTRY_VERIFY(harness.find(QStringLiteral("verifyScreen")));
        QTRY_COMPARE(harness.find(QStringLiteral("verifyEmail"))->property("text").toString(),
                     email);
    }

    void wrongCodeIsRefusedThenTheRightOneLeadsHome()
    {
        // The code comes from the service's dev mailbox: the last one sent to this address.
        const QString code = service.latestCode(email);
        QCOMPARE(code.size(), 6);
        // This guarantees a six-digit code that differs from the real one, even when the real one
        // is 000000.
        const QString wrong =
            code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        type("codeField", wrong);
        press("verifyButton");
        QTRY_COMPARE_WITH_TIMEOUT(lastMessage(), sentence("invalid_code"), 20000);
        QVERIFY(MessageHost::instance()->error());
        QCOMPARE(stage(), AppState::Stage::Verify);
        // The refused code stays in the field for correction.
        QCOMPARE(harness.find(QStringLiteral("codeField"))->property("text").toString(), wrong);

        type("codeField", QStringLiteral("code: ") + code); // pasted with words around it
        // The field has reduced the pasted text to just the code.
        QCOMPARE(harness.find(QStringLiteral("codeField"))->property("text").toString(), code);
        press("verifyButton");
        QVERIFY(reach(AppState::Stage::Home));
        // The invite code earned the bonus, which is announced as home takes over.
        QTRY_COMPARE(lastMessage(), Tr::instance()->t(QStringLiteral("referral_bonus_received")));
        QVERIFY(!MessageHost::instance()->error());
    }

    void resetThePasswordAndSignInWithIt()
    {
        // Signing out goes through AppState, not the UI; only the way back in is tested here.
        wait(AppState::instance()->logout());
        QVERIFY(reach(AppState::Stage::Auth));
        QTRY_VERIFY(harness.find(QStringLiteral("authScreen")));
        QObject *auth = controllerOf("authScreen");
        // The address was saved without the blanks typed at registration.
        QCOMPARE(auth->property("email").toString(), email); // the saved, trimmed address
        // Remembered, so the password comes back from the keychain.
        QTRY_COMPARE(auth->property("password").toString(), QStringLiteral("first-password"));

        press("forgotButton");
        QTRY_VERIFY(harness.find(QStringLiteral("forgotScreen")));
        QObject *forgot = controllerOf("forgotScreen");
        QCOMPARE(forgot->property("email").toString(), email);
        // The same button has two roles: this first press asks for a code, and the press after
        // codeSent submits the code and the new password.
        press("resetMainButton");
        QTRY_VERIFY_WITH_TIMEOUT(forgot->property("codeSent").toBool(), 20000);
        QCOMPARE(lastMessage(), Tr::instance()->t(QStringLiteral("reset_code_sent")));
        // Once a code is on its way, the address can no longer be changed.
        QVERIFY(!harness.find(QStringLiteral("resetEmailField"))->isEnabled());

        type("resetCodeField", service.latestCode(email));
        type("newPasswordField", newPassword);
        press("resetMainButton");
        // The screen closes on success, and the confirmation is the last message shown.
        QTRY_VERIFY_WITH_TIMEOUT(!harness.find(QStringLiteral("forgotScreen")), 20000);
        QCOMPARE(lastMessage(), Tr::instance()->t(QStringLiteral("password_changed")));

        // The sign-in form keeps what it held; the new password is typed there.
        QCOMPARE(auth->property("password").toString(), QStringLiteral("first-password"));
        type("passwordField", newPassword);
        press("submitButton");
        QVERIFY(reach(AppState::Stage::Home));
    }

    void reusedTokenEndsTheSessionWithItsNotice()
    {
        // Someone else renews the session with this device's refresh token first.
        const QString refresh = wait(Storage::instance()->refreshToken()).value_or(QString());
        // This is the refresh token stored by the sign-in at the end of the previous journey.
        QVERIFY(!refresh.isEmpty());
        QCOMPARE(service.post(QStringLiteral("/auth/refresh"), {{"refresh_token", refresh}}).status,
                 200);
        // Once the access token has run out, the app's own renewal meets the reused token.
        QVERIFY(service.admin({QStringLiteral("expire-access")}));
        // This call meets the expired access token, tries the renewal with the refresh token that
        // has already been used, and ends the session.
        wait(AppState::instance()->refreshMe());
        QVERIFY(reach(AppState::Stage::Auth));
        QCOMPARE(AppState::instance()->sessionNotice(), QStringLiteral("token_reused"));

        QTRY_VERIFY(harness.find(QStringLiteral("authScreen")));
        QQuickItem *notice = harness.find(QStringLiteral("sessionNotice"));
        QVERIFY(notice);
        QTRY_VERIFY(notice->isVisible());
        QObject *auth = controllerOf("authScreen");
        QCOMPARE(auth->property("noticeText").toString(), sentence("token_reused"));
        // The notice belongs to the sign-in form only: it hides while the registration form is
        // shown and comes back with the sign-in form.
        auth->setProperty("registering", true);
        QTRY_VERIFY(!notice->isVisible());
        auth->setProperty("registering", false);
        QTRY_VERIFY(notice->isVisible());

        // A successful sign-in clears it.
        type("passwordField", newPassword);
        press("submitButton");
        QVERIFY(reach(AppState::Stage::Home));
        QCOMPARE(AppState::instance()->sessionNotice(), QString());
    }

    void deactivatedAccountEndsTheSessionAndCannotSignIn()
    {
        QVERIFY(service.admin({QStringLiteral("deactivate"), QStringLiteral("--email"), email}));
        // The session ends on the next call to /me, not at the moment of deactivation.
        wait(AppState::instance()->refreshMe());
        QVERIFY(reach(AppState::Stage::Auth));
        QCOMPARE(AppState::instance()->sessionNotice(), QStringLiteral("account_inactive"));
        QTRY_VERIFY(harness.find(QStringLiteral("authScreen")));
        QObject *auth = controllerOf("authScreen");
        QCOMPARE(auth->property("noticeText").toString(), sentence("account_inactive"));

        // The sign-in screen may still be on its way after the stage change.
        QTRY_VERIFY(harness.find(QStringLiteral("submitButton"))->isVisible());
        type("passwordField", newPassword);
        // The deactivated account is refused again at sign-in, with the same sentence as the
        // session notice.
        QCOMPARE(messageAfterPressing("submitButton"), sentence("account_inactive"));
        QVERIFY(MessageHost::instance()->error());
        QCOMPARE(stage(), AppState::Stage::Auth);

        QVERIFY(service.admin(
            {QStringLiteral("deactivate"), QStringLiteral("--email"), email, QStringLiteral("--off")}));
        // With the deactivation lifted, the same form signs in.
        press("submitButton");
        QVERIFY(reach(AppState::Stage::Home));
        // Signing out again leaves the sign-in form up, which every row of the next test expects.
        wait(AppState::instance()->logout());
        QVERIFY(reach(AppState::Stage::Auth));
        QTRY_VERIFY(harness.find(QStringLiteral("authScreen")));
    }

    // Answers that block a sign-in or a registration reach the user as their own sentence, and the
    // form stays as it was for another try.
    void refusalsOfSignInAndRegistration_data()
    {
        // refuse and allow are admin commands that switch a refusal on and off; code is the error
        // code whose sentence the user must see. For example, "sign-in throttled" turns throttling
        // on, signs in with the registered address, expects the too_many_requests sentence, and
        // then turns throttling off.
        QTest::addColumn<QStringList>("refuse");
        QTest::addColumn<QStringList>("allow");
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("code");

        const QString blocked = QStringLiteral("blocked.user@example.org");
        QTest::newRow("sign-in throttled")
            << QStringList{"throttle", "on"} << QStringList{"throttle", "off"} << false << email
            << "too_many_requests";
        QTest::newRow("registration throttled")
            << QStringList{"throttle", "on"} << QStringList{"throttle", "off"} << true
            << "other.user@example.org" << "too_many_requests";
        QTest::newRow("captcha unavailable")
            << QStringList{"captcha", "unavailable"} << QStringList{"captcha", "available"}
            << true << "other.user@example.org" << "captcha_unavailable";
        QTest::newRow("address blocked")
            << QStringList{"block", "--email", blocked}
            << QStringList{"block", "--email", blocked, "--off"} << true << blocked << "blocked";
        // This row uses the address registered earlier, so the service really has a conflict to
        // report.
        QTest::newRow("address taken, merged answer")
            << QStringList{"conflicts", "merged"} << QStringList{"conflicts", "separate"} << true
            << email << "email_or_device_taken";
    }
    void refusalsOfSignInAndRegistration()
    {
        QFETCH(QStringList, refuse);
        QFETCH(QStringList, allow);
        QFETCH(bool, registering);
        QFETCH(QString, address);
        QFETCH(QString, code);

        QVERIFY(service.admin(refuse));
        // The guard undoes the refusal even when a check returns early, so a failed row does not
        // leave the service refusing the rows after it.
        auto restore = qScopeGuard([&] { service.admin(allow); });
        QTRY_VERIFY(harness.find(QStringLiteral("submitButton"))->isVisible());
        QObject *auth = controllerOf("authScreen");
        QVERIFY(auth);
        auth->setProperty("registering", registering);
        type("emailField", address);
        // The confirmation field is filled only in registration mode.
        if (registering)
            type("emailConfirmField", address);
        type("passwordField", newPassword);
        QCOMPARE(messageAfterPressing("submitButton"), sentence(qPrintable(code)));
        QVERIFY(MessageHost::instance()->error());
        QCOMPARE(stage(), AppState::Stage::Auth);
        // A registration can open the captcha page before it is refused; the page must not stay
        // open afterwards.
        QTRY_VERIFY(!harness.find(QStringLiteral("captchaScreen")));
        QCOMPARE(harness.find(QStringLiteral("emailField"))->property("text").toString(), address);
        QCOMPARE(harness.find(QStringLiteral("passwordField"))->property("text").toString(),
                 newPassword);
        // The button must stop showing busy before the next row presses it again.
        QTRY_VERIFY(!harness.find(QStringLiteral("submitButton"))->property("showBusy").toBool());
    }
};

int main(int argc, char **argv)
{
    // The keyring is set up before anything else, and the application and the test object are
    // handed over as factories, so runWithKeyring decides when they are built; WindowHost::prepare
    // runs before either of them.
    PrivateKeyring keyring;
    WindowHost::prepare();
    return runWithKeyring(
        keyring, argc, argv,
        [](int &c, char **v) { return std::unique_ptr<QObject>(new QGuiApplication(c, v)); },
        [] { return std::unique_ptr<QObject>(new TestAuthJourneys); });
}

#include "tst_auth_journeys.moc"
