// The service answering nonsense on every endpoint: each operation ends (with a failure or a
// harmless result), nothing crashes, the stage never stays at loading and no odd value ends up
// stored as a token.
#include "state/app_state.h"
#include "support/client_fixture.h"
#include "support/coro_wait.h"

#include <QtTest>

using Stage = AppState::Stage;

namespace
{

struct Route {
    QByteArray method;
    QString path;
};

// Every request the client makes to the service.
const QList<Route> kRoutes = {
    {"GET", "/app/info"},
    {"GET", "/me"},
    {"POST", "/auth/login"},
    {"POST", "/auth/register"},
    {"POST", "/auth/refresh"},
    {"POST", "/auth/logout"},
    {"POST", "/auth/verify-email"},
    {"POST", "/auth/resend-code"},
    {"POST", "/auth/forgot-password"},
    {"POST", "/auth/reset-password"},
    {"DELETE", "/me/devices/7"},
    {"GET", "/me/support"},
    {"POST", "/me/support"},
};

// Runs a task to its end, whatever it raises.
template <typename T> void settle(QCoro::Task<T> task)
{
    try {
        testing::wait(std::move(task));
    } catch (const std::exception &) {
    }
}

} // namespace

class TestBadAnswers : public QObject
{
    Q_OBJECT

    std::unique_ptr<ClientFixture> fx;
    std::unique_ptr<AppState> state;

    void answerEverywhere(int status, const QByteArray &body, const QByteArray &type)
    {
        for (const Route &route : kRoutes)
            fx->peer.on(route.method, route.path, HttpPeer::raw(status, body, type));
    }

    void checkTokens() const
    {
        // Tokens are either the ones stored before or absent; never a value from the nonsense.
        for (const QString key :
             {QStringLiteral("access_token"), QStringLiteral("refresh_token")}) {
            const QString value = fx->secrets->values.value(key);
            QVERIFY2(value.isEmpty() || value.startsWith(QLatin1String("good-")),
                     qPrintable(value));
        }
    }

private Q_SLOTS:
    void init()
    {
        fx = std::make_unique<ClientFixture>();
        state = std::make_unique<AppState>(&fx->api, &fx->storage);
    }
    void cleanup()
    {
        state.reset();
        fx.reset();
    }

    void everyOperationEnds_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("signedIn");

        const QByteArray json = "application/json";
        const QByteArray html = "<!doctype html><html><body><h1>502 Bad Gateway</h1></body></html>";
        const QByteArray wrongTypes =
            "{\"access_token\":5,\"refresh_token\":[\"x\"],\"email\":7,\"servers\":\"many\","
            "\"daily_quota_gb\":\"2\",\"messages\":{\"text\":1},\"maintenance\":\"yes\","
            "\"update\":[1],\"announcements\":\"none\",\"detail\":42,\"referral_bonus\":\"true\"}";
        // Twelve megabytes of a valid object: more than any real answer.
        const QByteArray huge =
            "{\"email\":\"a@b.co\",\"pad\":\"" + QByteArray(12 << 20, 'x') + "\"}";
        const QByteArray nested = QByteArray(5000, '[') + QByteArray(5000, ']');

        for (bool signedIn : {false, true}) {
            const char *who = signedIn ? "signed in" : "signed out";
            for (int status : {200, 401, 500}) {
                QTest::addRow("html %d %s", status, who)
                    << status << html << QByteArray("text/html") << signedIn;
                QTest::addRow("empty %d %s", status, who)
                    << status << QByteArray() << json << signedIn;
                QTest::addRow("list %d %s", status, who)
                    << status << QByteArray("[1,2,3]") << json << signedIn;
                QTest::addRow("wrong types %d %s", status, who)
                    << status << wrongTypes << json << signedIn;
            }
            QTest::addRow("huge 200 %s", who) << 200 << huge << json << signedIn;
            QTest::addRow("deeply nested 200 %s", who) << 200 << nested << json << signedIn;
            QTest::addRow("not utf-8 200 %s", who)
                << 200 << QByteArray("{\"email\":\"\xff\xfe\"}") << json << signedIn;
        }
    }

    void everyOperationEnds()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(bool, signedIn);
        if (signedIn)
            fx->signedIn(QStringLiteral("good-access"), QStringLiteral("good-refresh"));
        answerEverywhere(status, body, type);

        settle(state->start());
        QVERIFY(state->stage() != Stage::Loading);
        settle(state->refreshMe());
        settle(state->loadMe());
        settle(state->supportThread());
        settle(state->sendSupport(QStringLiteral("hello")));
        settle(state->removeDevice(7));
        settle(state->verifyEmail(QStringLiteral("123456")));
        settle(state->resendCode());
        settle(state->forgotPassword(QStringLiteral("a@b.co")));
        settle(state->resetPassword(QStringLiteral("a@b.co"), QStringLiteral("123456"),
                                    QStringLiteral("new-password")));
        state->announcements();
        state->optionalUpdate();
        QVERIFY(state->stage() != Stage::Loading);
        checkTokens();

        settle(state->login(QStringLiteral("a@b.co"), QStringLiteral("password1"), true));
        settle(state->registerAccount(QStringLiteral("a@b.co"), QStringLiteral("password1"),
                                      QStringLiteral("captcha"), QString(), true));
        checkTokens();
        QVERIFY(state->stage() != Stage::Loading);

        settle(state->logout());
        QCOMPARE(state->stage(), Stage::Auth);
        QVERIFY(fx->secrets->values.value(QStringLiteral("access_token")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestBadAnswers)
#include "tst_bad_answers.moc"
