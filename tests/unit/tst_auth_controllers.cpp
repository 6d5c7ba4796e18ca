// The rules of the sign-in, verification and reset controllers that need no service: checks run
// only on submit, nothing is sent for input that fails them, the remembered password never
// overwrites typed text, the invite field stays open, the resend countdown.
#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "screens/auth/auth_controller.h"
#include "screens/auth/forgot_controller.h"
#include "screens/auth/verify_controller.h"
#include "support/closed_port.h"
#include "support/test_env.h"
#include "ui/message_host.h"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

namespace
{

// QCoro cannot await a private signal (it would bind a null QPrivateSignal reference).
class Gate : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    // GatedStore::release emits this to resume every read that is suspended on the gate.
    void opened();
};

// A secure store whose reads wait until the test opens the gate.
class GatedStore : public MemoryStore
{
public:
    Gate gate;
    // Counts each call to read as it starts, including calls still waiting at the gate;
    // savedPassword expects 1 when remember is on and 0 when it is off.
    int reads = 0;
    // Counts reads that got past the gate; savedPassword polls it, since the controller fills the
    // password as the answer arrives.
    int answered = 0;
    // When true a read answers at once; init sets it before each test, and savedPassword clears it
    // to hold the controller's read until release.
    bool open = false;
    // The gate is checked once, at the start, so a read begun while open is false waits for opened
    // to fire. A missing key gives a null QString from values.value and so nullopt; any other
    // value, even an empty non-null one, is returned.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        ++reads;
        if (!open)
            co_await qCoro(&gate, &Gate::opened);
        ++answered;
        co_return values.value(key).isNull() ? std::nullopt
                                             : std::optional<QString>(values.value(key));
    }
    // Sets open before emitting, so a read that starts after release does not wait for a signal
    // that has already fired; the emit resumes every read already waiting.
    void release()
    {
        open = true;
        Q_EMIT gate.opened();
    }
};

// Returns Tr's text for a message key, for comparing with what MessageHost shows; initTestCase
// fixes the language to en.
QString text(const char *key)
{
    return Tr::instance()->t(QString::fromLatin1(key));
}

// Waits until a task started from the test has finished.
template <typename T> bool finish(QCoro::Task<T> task)
{
    bool done = false;
    // The continuation sets done when the task completes; qWaitFor runs the event loop until then
    // or for at most 20000 ms and returns false on timeout, so QVERIFY(finish(...)) fails the test
    // instead of hanging.
    task.then([&done](auto &&...) { done = true; });
    return QTest::qWaitFor([&] { return done; }, 20000);
}
// Overload for a task with no result, whose continuation takes no arguments.
bool finish(QCoro::Task<> task)
{
    bool done = false;
    task.then([&done]() { done = true; });
    return QTest::qWaitFor([&] { return done; }, 20000);
}

} // namespace

// Each test runs a fresh controller against the gated store and an API base URL where nothing
// listens, and counts shown messages through MessageHost's serial.
class TestAuthControllers : public QObject
{
    Q_OBJECT

    ScopedDataDir dataDir;
    // Handed to Storage in initTestCase; tests keep this pointer to fill values and to open or
    // close the gate directly.
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
    int messages = 0;

    // Any request would fail with `network` at a port where nothing listens, and say so.
    ClosedPort nowhere;
    void pointApiNowhere()
    {
        // QVERIFY fails when port() is 0, returning from this helper and marking the running test
        // failed before the base URL is set.
        QVERIFY(nowhere.port());
        Api::instance()->setBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(nowhere.port()));
    }
    // Tests read this before and after an action and expect it to rise by one for each message
    // shown.
    int shown() const { return MessageHost::instance()->serial(); }

private Q_SLOTS:
    // Runs once before all tests: the language is fixed so message texts compare, and the gated
    // store is given to Storage before Storage::init is awaited.
    void initTestCase()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        Storage::instance()->setSecureStore(store);
        QVERIFY(finish(Storage::instance()->init()));
        pointApiNowhere();
    }
    // Runs before every test function and every data row, leaving the store empty and open;
    // answered is not reset here, so savedPassword resets it itself.
    void init()
    {
        store->values.clear();
        store->reads = 0;
        store->open = true;
    }

    // An empty expected error means the field passes; a row is valid only when all three are
    // empty, and validity decides whether a captcha or a request follows.
    void checksRunOnlyOnSubmit_data()
    {
        QTest::addColumn<bool>("registering");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("confirmError");
        QTest::addColumn<QString>("passwordError");
        // The blanks around the address do not make it invalid.
        QTest::newRow("sign-in, all good") << false << " a@b.co "
                                           << ""
                                           << "12345678"
                                           << ""
                                           << ""
                                           << "";
        QTest::newRow("sign-in, short password refused before any request") << false << "a@b.co"
                                                                            << ""
                                                                            << "1234567"
                                                                            << ""
                                                                            << ""
                                                                            << "password_short";
        QTest::newRow("sign-in ignores the confirmation") << false << "a@b.co"
                                                          << "other@b.co"
                                                          << "12345678"
                                                          << ""
                                                          << ""
                                                          << "";
        QTest::newRow("create, confirmation differs only in case and blanks")
            << true << "User@Mail.com"
            << " user@mail.COM "
            << "12345678"
            << ""
            << ""
            << "";
        QTest::newRow("create, confirmation differs") << true << "a@b.co"
                                                      << "b@b.co"
                                                      << "12345678"
                                                      << ""
                                                      << "email_mismatch"
                                                      << "";
        QTest::newRow("create, short password") << true << "a@b.co"
                                                << "a@b.co"
                                                << "short"
                                                << ""
                                                << ""
                                                << "password_short";
        // All three errors are reported together, not only the first one found.
        QTest::newRow("create, everything wrong") << true << "a@b"
                                                  << ""
                                                  << ""
                                                  << "email_invalid"
                                                  << "email_mismatch"
                                                  << "password_short";
    }
    // Each row types into a fresh controller, checks that nothing is flagged yet, then submits and
    // compares the three error texts and the message count.
    void checksRunOnlyOnSubmit()
    {
        QFETCH(bool, registering);
        QFETCH(QString, email);
        QFETCH(QString, confirm);
        QFETCH(QString, password);
        AuthController auth;
        auth.setRegistering(registering);
        auth.setEmail(email);
        auth.setEmailConfirm(confirm);
        auth.setPassword(password);
        // Typing shows nothing.
        QCOMPARE(auth.emailError(), QString());
        QCOMPARE(auth.confirmError(), QString());
        QCOMPARE(auth.passwordError(), QString());
        // Connected before submit, so an emission made during the call is counted.
        QSignalSpy captcha(&auth, &AuthController::captchaRequested);
        const int before = shown();
        bool done = false;
        // Not awaited with finish: a valid registration stays suspended until the captcha page
        // answers, which happens below.
        auth.submit().then([&done] { done = true; });
        QFETCH(QString, emailError);
        QFETCH(QString, confirmError);
        QFETCH(QString, passwordError);
        // Example: create, short password gives "" + "" + "password_short", which is not empty, so
        // valid is false and neither a captcha nor a message is expected.
        const bool valid = (emailError + confirmError + passwordError).isEmpty();
        // Valid input goes on: to the captcha page when registering (left here without a
        // token), else to the request, which fails where nothing listens.
        QCOMPARE(captcha.size(), valid && registering ? 1 : 0);
        if (!captcha.isEmpty())
            auth.captchaClosed(false, QString());
        QTRY_VERIFY(done);
        QCOMPARE(auth.emailError(), emailError);
        QCOMPARE(auth.confirmError(), confirmError);
        QCOMPARE(auth.passwordError(), passwordError);
        // Gives a late message time to appear, so the count below would catch it.
        QTest::qWait(100);
        // Only a valid sign-in reaches the service and shows the network error; field errors are
        // not shown as messages, and a registration left at the captcha shows none.
        QCOMPARE(shown(), before + (valid && !registering ? 1 : 0));
    }

    void signInFailureIsShownAndFormKept()
    {
        AuthController auth;
        auth.setEmail(QStringLiteral(" a@b.co "));
        auth.setPassword(QStringLiteral("12345678"));
        const int before = shown();
        QVERIFY(finish(auth.submit()));
        QCOMPARE(shown(), before + 1);
        // The text is Tr's network error because the base URL points at a port where nothing
        // listens.
        QCOMPARE(MessageHost::instance()->text(), Tr::instance()->error(QStringLiteral("network")));
        QVERIFY(MessageHost::instance()->error());
        // The address keeps its surrounding blanks, so the controller does not write a trimmed
        // copy back into the field.
        QCOMPARE(auth.email(), QStringLiteral(" a@b.co "));
        QCOMPARE(auth.password(), QStringLiteral("12345678"));
    }

    void leavingTheCaptchaSendsNothing()
    {
        AuthController auth;
        auth.setRegistering(true);
        auth.setEmail(QStringLiteral("a@b.co"));
        auth.setEmailConfirm(QStringLiteral("a@b.co"));
        auth.setPassword(QStringLiteral("12345678"));
        QSignalSpy captcha(&auth, &AuthController::captchaRequested);
        const int before = shown();
        bool done = false;
        auth.submit().then([&done] { done = true; });
        QCOMPARE(captcha.size(), 1);
        QVERIFY(!done); // waits for the page
        auth.captchaClosed(false, QString());
        QTRY_VERIFY(done);
        // Waits so that a message shown late would still be counted.
        QTest::qWait(200);
        QCOMPARE(shown(), before);
    }

    void captchaPageThatCannotOpenEndsTheSubmit()
    {
        // The screen answers for a page it could not open while the request is still being sent.
        AuthController auth;
        auth.setRegistering(true);
        auth.setEmail(QStringLiteral("a@b.co"));
        auth.setEmailConfirm(QStringLiteral("a@b.co"));
        auth.setPassword(QStringLiteral("12345678"));
        // The connection is direct, so captchaClosed runs inside the emission, during submit
        // itself; submit must still finish and show nothing.
        connect(&auth, &AuthController::captchaRequested, &auth,
                [&auth] { auth.captchaClosed(false, QString()); });
        const int before = shown();
        bool done = false;
        auth.submit().then([&done] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(shown(), before);
    }

    void tokenFromTheCaptchaGoesToRegistration()
    {
        AuthController auth;
        auth.setRegistering(true);
        auth.setEmail(QStringLiteral("a@b.co"));
        auth.setEmailConfirm(QStringLiteral("a@b.co"));
        auth.setPassword(QStringLiteral("12345678"));
        const int before = shown();
        bool done = false;
        auth.submit().then([&done] { done = true; });
        auth.captchaClosed(true, QString()); // an empty token still counts as a token
        QTRY_VERIFY(done);
        // The request was sent (and failed here, where nothing listens).
        QCOMPARE(shown(), before + 1);
        QCOMPARE(MessageHost::instance()->text(), Tr::instance()->error(QStringLiteral("network")));
    }

    // Hiding the invite field while signing in must not close it for registration: after switching
    // back it is still shown.
    void inviteFieldStaysOpen()
    {
        AuthController auth;
        auth.setRegistering(true);
        auth.setInviteFieldShown(true);
        auth.setRegistering(false);
        auth.setInviteFieldShown(false);
        auth.setRegistering(true);
        QVERIFY(auth.inviteFieldShown());
    }

    // reads is how many secure-store reads the controller should make; with remember off it should
    // not read at all.
    void savedPassword_data()
    {
        QTest::addColumn<bool>("remember");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("reads");
        QTest::newRow("filled when remembered") << true << "secret-pw"
                                                << ""
                                                << "secret-pw" << 1;
        QTest::newRow("typed text wins") << true << "secret-pw"
                                         << "mine"
                                         << "mine" << 1;
        // The key is absent, so the read answers nullopt and the password stays empty.
        QTest::newRow("nothing stored") << true << ""
                                        << ""
                                        << "" << 1;
        QTest::newRow("remember off: store not read") << false << "secret-pw"
                                                      << ""
                                                      << "" << 0;
    }
    void savedPassword()
    {
        QFETCH(bool, remember);
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        // saveLogin stores the address and the remember flag that the new controller shows below;
        // an empty row value is passed as a null QString.
        QVERIFY(finish(Storage::instance()->saveLogin(
            QStringLiteral("a@b.co"), stored.isEmpty() ? QString() : stored, remember)));
        // The value is then set by hand, so the key is present exactly when the row has a stored
        // password, whatever saveLogin wrote.
        if (stored.isEmpty())
            store->values.remove(QStringLiteral("saved_password"));
        else
            store->values.insert(QStringLiteral("saved_password"), stored);
        // Reset and closed after saveLogin, so only the controller's own reads are counted and
        // they wait until release.
        store->reads = 0;
        store->answered = 0;
        store->open = false;
        AuthController auth;
        QCOMPARE(auth.remember(), remember);
        QCOMPARE(auth.email(), QStringLiteral("a@b.co"));
        auth.start();
        // The user types while the store has not answered yet.
        if (!typed.isEmpty())
            auth.setPassword(typed);
        // Resumes the suspended read; in the typed row the password was set before the answer, so
        // the answer must leave it alone.
        store->release();
        QFETCH(int, reads);
        // The fill happens as the answer arrives, so once every read is answered it is done.
        QTRY_COMPARE(store->answered, reads);
        // Runs any work queued after the last answer before the password is compared.
        QCoreApplication::processEvents();
        QTEST(auth.password(), "expected");
        // reads equals answered here, so no read is left waiting at the gate.
        QCOMPARE(store->reads, reads);
    }

    // kept is the code after setCode filters it; an empty message means the code passes the local
    // check and goes on.
    void verifyCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("message");
        QTest::newRow("five digits refused") << "12345"
                                             << "12345"
                                             << "code_six_digits";
        // Example: "code: 12-34 56!" keeps only its digits 1, 2, 3, 4, 5, 6, giving 123456.
        QTest::newRow("pasted text filtered") << "code: 12-34 56!"
                                              << "123456"
                                              << "";
        QTest::newRow("seven digits cut to six") << "1234567"
                                                 << "123456"
                                                 << "";
        QTest::newRow("letters only") << "abc"
                                      << ""
                                      << "code_six_digits";
    }
    void verifyCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(QString, message);
        VerifyController verify;
        verify.setCode(typed);
        QCOMPARE(verify.code(), kept);
        const int before = shown();
        // Either way exactly one error message is shown, and a failed verify leaves the code as it
        // was.
        QVERIFY(finish(verify.verify()));
        QCOMPARE(shown(), before + 1);
        // A well-formed code goes on to the service; here there is no session to send it with.
        QCOMPARE(MessageHost::instance()->text(),
                 message.isEmpty() ? Tr::instance()->error(QStringLiteral("not_logged_in"))
                                   : text(qPrintable(message)));
        QVERIFY(MessageHost::instance()->error());
        QCOMPARE(verify.code(), kept);
    }

    void resendCountdown()
    {
        VerifyController verify;
        // A short tick lets the 60 steps finish well inside the 10000 ms wait below.
        verify.setTickInterval(5);
        QVERIFY(verify.canResend());
        QSignalSpy changes(&verify, &VerifyController::changed);
        verify.startWait();
        QCOMPARE(verify.secondsLeft(), 60);
        QVERIFY(!verify.canResend());
        QTRY_VERIFY_WITH_TIMEOUT(verify.canResend(), 10000);
        QCOMPARE(verify.secondsLeft(), 0);
        QCOMPARE(changes.size(), 61); // 60, then one step per tick down to 0
        QTest::qWait(50);
        QCOMPARE(changes.size(), 61); // and the timer has stopped
    }

    // A resend that fails shows one error and leaves secondsLeft at 0: no countdown is started.
    void failedResendStartsNoCountdown()
    {
        VerifyController verify;
        const int before = shown();
        QVERIFY(finish(verify.resend()));
        QCOMPARE(shown(), before + 1);
        QVERIFY(MessageHost::instance()->error());
        QCOMPARE(verify.secondsLeft(), 0);
    }

    // step2 picks reset over send; an empty message means the input passes the local checks, so
    // the request is made and fails with network.
    void resetChecks_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("step2");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::newRow("no at-sign") << "user.mail.com" << false << ""
                                    << ""
                                    << "email_invalid";
        // Unlike sign-in, the reset address needs only an at-sign, so user@host is sent.
        QTest::newRow("at-sign without dot is sent") << "user@host" << false << ""
                                                     << ""
                                                     << "";
        QTest::newRow("five digits") << "a@b.co" << true << "12345"
                                     << "12345678"
                                     << "code_six_digits";
        QTest::newRow("seven characters") << "a@b.co" << true << "123456"
                                          << "1234567"
                                          << "password_short";
        QTest::newRow("eight characters are sent") << "a@b.co" << true << "123456"
                                                   << "12345678"
                                                   << "";
    }
    // Every row ends with one error message, and codeSent stays false whether the check or the
    // request failed.
    void resetChecks()
    {
        QFETCH(QString, email);
        QFETCH(bool, step2);
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(QString, message);
        ForgotController forgot;
        forgot.setEmail(email);
        forgot.setCode(code);
        forgot.setNewPassword(password);
        const int before = shown();
        QVERIFY(finish(step2 ? forgot.reset() : forgot.send()));
        QCOMPARE(shown(), before + 1);
        QCOMPARE(MessageHost::instance()->text(),
                 message.isEmpty() ? Tr::instance()->error(QStringLiteral("network"))
                                   : text(qPrintable(message)));
        QVERIFY(MessageHost::instance()->error());
        QVERIFY(!forgot.codeSent());
    }
};

// Builds a main that runs every private slot above in order, without a GUI application.
QTEST_GUILESS_MAIN(TestAuthControllers)
#include "tst_auth_controllers.moc"
