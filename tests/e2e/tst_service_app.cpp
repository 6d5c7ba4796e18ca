// HTTP-level rules of qarn-service outside sign-in: start-up information and the admin verbs
// behind it, the support thread, suspension and daily usage, the captcha page and its tokens,
// the speed-test endpoints, and answers to malformed or oversized requests.
#include "support/service_process.h"

#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTest>

// Most tests start their own service with the flags they need, so admin changes and counters never
// leak between them; only the two data-driven tests share one process, held in m_shared, so their
// rows do not each pay for a start.
class TestServiceApp : public QObject
{
    Q_OBJECT

    QString signIn(ServiceProcess &svc, const QString &deviceId = "dev-a")
    {
        // Signs in the demo account from the given device and returns its access token; if the
        // sign-in fails, the missing field reads as an empty string, so the later calls fail on
        // authorisation and not here.
        const auto r = svc.post("/auth/login", {{"email", svc.demoEmail()},
                                                {"password", svc.demoPassword()},
                                                {"device_id", deviceId},
                                                {"device_name", "PC"},
                                                {"platform", "windows"},
                                                {"app_version_code", 2}});
        return r.json().value("access_token").toString();
    }

private slots:
    void appInfoFollowsAdminVerbs()
    {
        // A fresh process, so the default start-up information is known: no maintenance, no update
        // notice, no announcements.
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        const QString path = "/app/info?platform=windows&version_code=2";
        QJsonObject info = svc.get(path).json();
        // The default of true makes this fail when the field is absent, so the field must be
        // present and false; the same trick is used below.
        QCOMPARE(info.value("maintenance_mode").toBool(true), false);
        QVERIFY(!info.contains("update"));
        QVERIFY(info.value("announcements").toArray().isEmpty());

        // Each admin verb changes what the next /app/info answer carries; the two announcements
        // are posted in this order, and the answer is expected to list them in it.
        QVERIFY(svc.admin({"maintenance", "on"}));
        QVERIFY(svc.admin({"announcement", "post", "--title", "Planned work", "--body",
                           "Back at noon", "--level", "warning"}));
        // The second announcement has only a title; here it matters only for the count, and later
        // as the one that survives the clear.
        QVERIFY(svc.admin({"announcement", "post", "--title", "Hello"}));
        // The asking client has version code 2: a latest code of 3 makes the update available, and
        // a minimum code of 3 makes it required.
        QVERIFY(svc.admin({"update", "set", "--latest-code", "3", "--latest-name", "1.0.2",
                           "--min-code", "3", "--message", "Please update", "--url",
                           "https://qarnvpn.example/get"}));
        info = svc.get(path).json();
        QCOMPARE(info.value("maintenance_mode").toBool(), true);
        const QJsonArray ann = info.value("announcements").toArray();
        QCOMPARE(ann.size(), 2);
        const QJsonObject first = ann[0].toObject();
        // The id is numeric because it is handed back to the clear verb as a number further down.
        QVERIFY(first.value("id").isDouble());
        QCOMPARE(first.value("level").toString(), QString("warning"));
        QCOMPARE(first.value("title").toString(), QString("Planned work"));
        QCOMPARE(first.value("body").toString(), QString("Back at noon"));
        const QJsonObject update = info.value("update").toObject();
        QCOMPARE(update.value("required").toBool(), true);
        QCOMPARE(update.value("available").toBool(), true);
        QCOMPARE(update.value("message").toString(), QString("Please update"));
        QCOMPARE(update.value("download_url").toString(), QString("https://qarnvpn.example/get"));
        QCOMPARE(update.value("latest_version_name").toString(), QString("1.0.2"));
        // A client that is already new enough sees no notice.
        QVERIFY(!svc.get("/app/info?platform=windows&version_code=3").json().contains("update"));

        // Setting the update again with only a latest code leaves no minimum, so code 2 is offered
        // the update but not forced to take it.
        QVERIFY(svc.admin({"update", "set", "--latest-code", "3"}));
        const QJsonObject optional = svc.get(path).json().value("update").toObject();
        QCOMPARE(optional.value("required").toBool(true), false);
        // Without a version name there is no such field, not an empty one.
        QVERIFY(!optional.contains("latest_version_name"));
        QVERIFY(svc.admin({"maintenance", "off"}));
        // Clearing by the first announcement's id leaves only "Hello", which is why the count then
        // becomes 1.
        QVERIFY(svc.admin(
            {"announcement", "clear", "--id", QString::number(first.value("id").toInt())}));
        QVERIFY(svc.admin({"update", "clear"}));
        info = svc.get(path).json();
        QCOMPARE(info.value("maintenance_mode").toBool(true), false);
        QCOMPARE(info.value("announcements").toArray().size(), 1);
        QVERIFY(!info.contains("update"));
        // A version code that is not a number is refused with 422, not read as zero.
        QCOMPARE(svc.get("/app/info?platform=windows&version_code=two").status, 422);
        // The admin verbs report failure both for an unknown maintenance value and for an account
        // that does not exist.
        QVERIFY(!svc.admin({"maintenance", "maybe"}));
        QVERIFY(!svc.admin({"suspend", "--email", "nobody@qarn.local"}));
    }

    void supportThread()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // At two messages a minute the limit is reached by the accepted posts: the first post and
        // the 2000-character one are accepted, the two refused with 422 in between do not count,
        // and the fifth attempt gets 429.
        QVERIFY(svc.start({"--support-per-minute", "2"}));
        const QString token = signIn(svc);
        // The staff reply is written before the user posts, so the unread count is at least one
        // and it sits just before the user's own message in the thread.
        QVERIFY(
            svc.admin({"support-reply", "--email", svc.demoEmail(), "--text", "How can we help?"}));
        QVERIFY(svc.get("/me", token).json().value("support_unread").toInt() >= 1);

        // The padded text is stored trimmed, as the comparison of the last message shows.
        QCOMPARE(svc.post("/me/support", {{"text", "  My connection drops  "}}, token).status, 200);
        const QJsonArray thread = svc.get("/me/support", token).json().value("messages").toArray();
        // At least two: the staff reply and the user's message; the demo account may already hold
        // earlier messages.
        QVERIFY(thread.size() >= 2);
        const QJsonObject mine = thread.last().toObject();
        QCOMPARE(mine.value("text").toString(), QString("My connection drops"));
        QCOMPARE(mine.value("from_admin").toBool(true), false);
        QVERIFY(!mine.value("at").toString().isEmpty());
        QCOMPARE(thread[thread.size() - 2].toObject().value("from_admin").toBool(), true);
        // Reading the thread marks the staff's messages as read.
        QCOMPARE(svc.get("/me", token).json().value("support_unread").toInt(), 0);

        QCOMPARE(svc.post("/me/support", {{"text", "   "}}, token).status, 422);
        // 2001 characters is over the limit; 2000 Arabic letters are 4000 bytes in UTF-8 yet
        // accepted, so the limit counts characters, not bytes.
        QCOMPARE(svc.post("/me/support", {{"text", QString(2001, 'x')}}, token).status, 422);
        QCOMPARE(svc.post("/me/support", {{"text", QString(2000, QChar(0x0634))}}, token).status,
                 200);
        const auto limited = svc.post("/me/support", {{"text", "again"}}, token);
        QCOMPARE(limited.status, 429);
        QCOMPARE(limited.detail(), QString("too_many_messages"));
    }

    void suspensionAndDailyAllowance()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // A daily allowance of 1 GB, taken as 1073741824 bytes: 600000000 bytes on server 2 alone
        // keeps every server enabled, and reaching 1073741824 bytes disables them all.
        QVERIFY(svc.start({"--daily-quota-gb", "1"}));
        const QString token = signIn(svc);
        QJsonObject me = svc.get("/me", token).json();
        for (const auto &s : me.value("servers").toArray())
            QCOMPARE(s.toObject().value("enabled").toBool(), true);

        QVERIFY(svc.admin(
            {"set-usage", "--email", svc.demoEmail(), "--bytes", "600000000", "--server", "2"}));
        me = svc.get("/me", token).json();
        for (const auto &v : me.value("servers").toArray()) {
            const QJsonObject s = v.toObject();
            QCOMPARE(s.value("enabled").toBool(), true);
            // Only server 2 carries the usage set for it; every other server reads zero.
            QCOMPARE(s.value("used_today_bytes").toInteger(),
                     s.value("server_id").toInt() == 2 ? 600000000 : 0);
        }
        // Without --server the usage is set so that the whole allowance is used, and every listed
        // server turns off.
        QVERIFY(svc.admin({"set-usage", "--email", svc.demoEmail(), "--bytes", "1073741824"}));
        for (const auto &s : svc.get("/me", token).json().value("servers").toArray())
            QCOMPARE(s.toObject().value("enabled").toBool(), false);

        QVERIFY(svc.admin({"suspend", "--email", svc.demoEmail()}));
        // The token issued before the suspension now gets 403, and lifting the suspension makes
        // the same token work again, without a new sign-in.
        const auto refused = svc.get("/me", token);
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.detail(), QString("account_suspended"));
        // A fresh sign-in is refused with the same reason, even with fewer device fields than
        // signIn sends.
        QCOMPARE(svc.post("/auth/login", {{"email", svc.demoEmail()},
                                          {"password", svc.demoPassword()},
                                          {"device_id", "dev-a"}})
                     .detail(),
                 QString("account_suspended"));
        QVERIFY(svc.admin({"suspend", "--email", svc.demoEmail(), "--off"}));
        QCOMPARE(svc.get("/me", token).status, 200);
    }

    void captchaPageAndTokens()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // A one-second captcha life keeps the test short; the wait of 2200 ms is well past it, so
        // the refusal cannot depend on timing.
        QVERIFY(svc.start({"--captcha-ttl", "1"}));
        const auto page = svc.get("/captcha");
        QCOMPARE(page.status, 200);
        // The page must contain the hooks the client listens for and, in manual mode, a checkbox
        // to tick.
        for (const char *call : {"QarnApp", "onCaptchaToken(", "onCaptchaError(",
                                 "onCaptchaExpired()", "type=\"checkbox\""})
            QVERIFY2(page.body.contains(call), call);
        // Manual is the default; ?auto=1 switches a single request to auto, and --captcha auto
        // below switches the default.
        QVERIFY(page.body.contains("var MODE = \"manual\""));
        QVERIFY(svc.get("/captcha?auto=1").body.contains("var MODE = \"auto\""));

        // Tokens die after their short life.
        const QString stale = svc.captchaToken();
        QVERIFY(!stale.isEmpty());
        QTest::qWait(2200);
        const QJsonObject body{{"email", "late@qarn.local"},
                               {"password", "password-1"},
                               {"captcha_token", stale},
                               {"device_id", "dev-late"}};
        QCOMPARE(svc.post("/auth/register", body).detail(), QString("captcha_failed"));
        // The same object is stopped before each restart so that the new flags take effect.
        svc.stop();

        QVERIFY(svc.start({"--captcha", "auto"}));
        QVERIFY(svc.get("/captcha").body.contains("var MODE = \"auto\""));
        svc.stop();
        QVERIFY(svc.start({"--captcha", "error"}));
        // In error mode solving always fails, answering 400 with captcha_failed.
        const auto failed = svc.request("POST", "/captcha/solve", "{}");
        QCOMPARE(failed.status, 400);
        QCOMPARE(failed.detail(), QString("captcha_failed"));
    }

    void downloadStreamsExactSizes_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("size");
        // Zero bytes yields an empty 200 answer, usable for timing a round trip; 65537 is one byte
        // more than a 64 KiB chunk; the cap lies between 50000000 and 100000001; a size of -1
        // means the body is not checked.
        QTest::newRow("round-trip probe") << "bytes=0" << 200 << qint64(0);
        QTest::newRow("one byte") << "bytes=1" << 200 << qint64(1);
        QTest::newRow("chunk and one") << "bytes=65537" << 200 << qint64(65537);
        QTest::newRow("speed-test size") << "bytes=50000000" << 200 << qint64(50000000);
        QTest::newRow("over the cap") << "bytes=100000001" << 413 << qint64(-1);
        QTest::newRow("not a number") << "bytes=lots" << 422 << qint64(-1);
        QTest::newRow("negative") << "bytes=-5" << 422 << qint64(-1);
    }

    void downloadStreamsExactSizes()
    {
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(qint64, size);
        // The shared service is started lazily on the first row of whichever data-driven test runs
        // first and reused by the rest.
        if (!m_shared) {
            m_shared = std::make_unique<ServiceProcess>(QARN_BIN_QARN_SERVICE);
            QVERIFY(m_shared->start());
        }
        const auto r = m_shared->get("/__down?" + query);
        QCOMPARE(r.status, status);
        if (size >= 0) {
            QCOMPARE(qint64(r.body.size()), size);
            // The body is made only of zero bytes; for the empty row both counts are zero.
            QVERIFY(r.body.count('\0') == r.body.size());
        }
    }

    void uploadIsReadAndCapped()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // With a 4 MiB cap a 2 MiB upload is read in full and its size reported back, one byte
        // over the cap gets 413, and an empty body is still accepted.
        QVERIFY(svc.start({"--up-cap", "4194304"}));
        const QByteArray payload(2097152, '\0');
        const auto ok = svc.request("POST", "/__up", payload, {}, "application/octet-stream");
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.json().value("received").toInteger(), 2097152);
        const auto big =
            svc.request("POST", "/__up", QByteArray(4194305, 'x'), {}, "application/octet-stream");
        QCOMPARE(big.status, 413);
        QCOMPARE(svc.request("POST", "/__up", {}, {}, "application/octet-stream").status, 200);
    }

    void malformedRequestsGet4xx_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        // 70000 bytes is over the request body limit, so the answer is 413 rather than the 422 of
        // a parse failure.
        QTest::newRow("body too large")
            << QByteArray("POST") << "/auth/login" << QByteArray(70000, '{') << 413;
        QTest::newRow("broken json")
            << QByteArray("POST") << "/auth/register" << QByteArray("{\"email\":") << 422;
        QTest::newRow("json string")
            << QByteArray("POST") << "/auth/refresh" << QByteArray("\"token\"") << 422;
        QTest::newRow("null fields") << QByteArray("POST") << "/auth/forgot-password"
                                     << QByteArray("{\"email\":null}") << 422;
        // Twenty thousand nested arrays must be refused as bad input without taking the process
        // down.
        QTest::newRow("deep nesting") << QByteArray("POST") << "/auth/login"
                                      << QByteArray(20000, '[') + QByteArray(20000, ']') << 422;
        QTest::newRow("invalid utf-8")
            << QByteArray("POST") << "/auth/login" << QByteArray("{\"email\":\"\xff\xfe\"}") << 422;
        QTest::newRow("unknown path")
            << QByteArray("GET") << "/no/such/thing" << QByteArray() << 404;
        // An unsupported method on a known path answers 404, like an unknown path.
        QTest::newRow("wrong method") << QByteArray("PUT") << "/me" << QByteArray("{}") << 404;
        QTest::newRow("report not json")
            << QByteArray("POST") << "/app/report" << QByteArray("oops") << 422;
    }

    void malformedRequestsGet4xx()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        if (!m_shared) {
            m_shared = std::make_unique<ServiceProcess>(QARN_BIN_QARN_SERVICE);
            QVERIFY(m_shared->start());
        }
        // After every malformed request the same process must still answer, so a crash shows up on
        // the row that caused it.
        QCOMPARE(m_shared->request(method, path, body).status, status);
        // Still alive and answering.
        QCOMPARE(m_shared->get("/app/info").status, 200);
    }

    void rawGarbageDoesNotKillIt()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        // These bytes go straight down a TCP socket, past any HTTP client that would refuse to
        // send them: invalid request line, oversized path, negative and overflowing
        // Content-Length, an oversized header, raw zeros.
        const QList<QByteArray> junk = {
            "NOT HTTP AT ALL\r\n\r\n",
            "GET /" + QByteArray(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
            "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
            "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
            "GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + QByteArray(9000, 'z') +
                "\r\n\r\n",
            QByteArray(1000, '\0'),
        };
        for (const QByteArray &bytes : junk) {
            QTcpSocket sock;
            sock.connectToHost(svc.baseUrl().host(), quint16(svc.baseUrl().port()));
            QVERIFY(sock.waitForConnected(5000));
            sock.write(bytes);
            sock.waitForBytesWritten(5000);
            // The server may close without answering, which is accepted; if it does answer, the
            // status line must be a 4xx.
            sock.waitForReadyRead(3000);
            const QByteArray answer = sock.readAll();
            if (!answer.isEmpty())
                QVERIFY2(answer.startsWith("HTTP/1.1 4"), answer.left(40).constData());
        }
        // The service survives every piece of junk.
        QCOMPARE(svc.get("/app/info").status, 200);
    }

    void reportsAreKept()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        // The angle brackets in the message come back unchanged, so stored reports are not
        // escaped.
        QCOMPARE(svc.post("/app/report", {{"platform", "windows"},
                                          {"version", "1.0.1"},
                                          {"where", "home.cpp:12"},
                                          {"message", "boom <n>"}})
                     .status,
                 200);
        const QJsonArray reports = svc.get("/dev/reports").json().value("reports").toArray();
        // A fresh service holds no reports, so this one is the only one.
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].toObject().value("where").toString(), QString("home.cpp:12"));
        QCOMPARE(reports[0].toObject().value("message").toString(), QString("boom <n>"));
    }

    void settingsFromFileEnvironmentAndFlags()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        // The settings file goes in the service's data folder before it starts, with the same
        // dashed names as the flags.
        QFile file(svc.dataDir() + "/settings.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"demo-email": "file@qarn.local", "max-devices": 1, "access-ttl": 5})");
        file.close();
        // The environment beats the file, and a flag beats both.
        qputenv("QARN_SERVICE_DEMO_EMAIL", "env@qarn.local");
        qputenv("QARN_SERVICE_MAX_DEVICES", "7");
        // The start result is kept and checked only after the variables are unset, so a failed
        // start cannot leave them set for later tests.
        const bool started = svc.start({"--demo-password", "flag-password", "--max-devices", "2"});
        qunsetenv("QARN_SERVICE_DEMO_EMAIL");
        qunsetenv("QARN_SERVICE_MAX_DEVICES");
        QVERIFY2(started, qPrintable(svc.output()));
        // Email from the environment (over the file), password from the flag.
        QCOMPARE(svc.waitForOutput("demo account: ([^\\n]*)"),
                 QString("env@qarn.local / flag-password"));
        const auto r = svc.post(
            "/auth/login",
            {{"email", "env@qarn.local"}, {"password", "flag-password"}, {"device_id", "d1"}});
        QCOMPARE(r.status, 200);
        // The access lifetime is set only in the file, so its 5 shows that file values are used
        // when nothing overrides them.
        QCOMPARE(r.json().value("expires_in").toInt(), 5);
        QCOMPARE(svc.get("/me", r.json().value("access_token").toString())
                     .json()
                     .value("max_devices")
                     .toInt(),
                 2);
        svc.stop();

        // Settings it cannot use stop it at once with a message, rather than running half-set.
        QVERIFY(!svc.start({"--captcha", "sometimes"}));
        QVERIFY(!svc.start({"--access-ttl", "soon"}));
        QVERIFY(!svc.start({"--no-such-setting", "1"}));
    }

    // Stops the service shared by the data-driven tests once every test has run.
    void cleanupTestCase() { m_shared.reset(); }

private:
    std::unique_ptr<ServiceProcess> m_shared;
};

// No GUI: the socket and waits need only the core event loop.
QTEST_GUILESS_MAIN(TestServiceApp)
#include "tst_service_app.moc"
