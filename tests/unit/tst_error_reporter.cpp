#include "app/startup.h"
#include "core/api.h"
#include "core/launch.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "services/error_reporter.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/test_env.h"

#include <QJsonObject>
#include <QtTest>

// Scrubbing, the place in our own code, and the per-run limits of error reports.
class TestErrorReporter : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpPeer> peer;
    std::unique_ptr<Api> api;
    std::unique_ptr<ErrorReporter> reporter;

private Q_SLOTS:
    void init()
    {
        peer = std::make_unique<HttpPeer>();
        peer->on("POST", "/app/report", HttpPeer::raw(204, {}));
        api = std::make_unique<Api>();
        api->setBaseUrl(peer->baseUrl());
        reporter = std::make_unique<ErrorReporter>(api.get());
    }

    void cleanup()
    {
        reporter.reset();
        api.reset();
        peer.reset();
    }

    void clean_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("email and long number")
            << "Login of jo.doe@mail.example failed, order 1234567 lost"
            << "Login of <email> failed, order <n> lost";
        QTest::newRow("40-char token")
            << "token " + QString(40, u'A') + " rejected" << QString("token <\u2026> rejected");
        QTest::newRow("31-char token stays") << "token " + QString(31, u'b') + " rejected"
                                             << "token " + QString(31, u'b') + " rejected";
        QTest::newRow("five digits stay") << "code 12345"
                                          << "code 12345";
        QTest::newRow("six digits masked") << "code 123456"
                                           << "code <n>";
        QTest::newRow("token with digits is one token")
            << "t=abc_123456-DEFghijklmnopqrstuvwxyz0123" << QString("t=<\u2026>");
        QTest::newRow("whitespace folded") << "  a\t\tb \r\n c  "
                                           << "a b c";
        QTest::newRow("windows home")
            << R"(cannot open C:\Users\Jane\AppData\Roaming\QarnVPN\settings.json)"
            << R"(cannot open <home>\AppData\Roaming\QarnVPN\settings.json)";
        QTest::newRow("windows home, other drive, forward slashes")
            << "at d:/users/jane.doe/x.json" << "at <home>/x.json";
        QTest::newRow("linux home") << "open /home/jane/.local/share/QarnVPN failed"
                                    << "open <home>/.local/share/QarnVPN failed";
        QTest::newRow("mac home") << "'/Users/jane/Library' gone" << "'<home>/Library' gone";
        QTest::newRow("this user's home") << "open " + QDir::homePath() + "/x failed"
                                          << "open <home>/x failed";
        QTest::newRow("other paths stay") << "open /usr/share/qarn/x failed"
                                          << "open /usr/share/qarn/x failed";
        QTest::newRow("cut at 300")
            << QString("word ").repeated(100) << QString("word ").repeated(60);
    }

    void clean()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(ErrorReporter::clean(text), expected);
    }

    void where_data()
    {
        const QString src = QStringLiteral(QARN_SOURCE_DIR) + "/src/";
        QTest::addColumn<QString>("trace");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QString() << QString();
        QTest::newRow("qml frame") << "qrc:/qt/qml/Qarn/screens/HomeTab.qml:41:7: TypeError"
                                   << "HomeTab.qml:41";
        QTest::newRow("toolkit frames only")
            << "qrc:/qt-project.org/imports/QtQuick/Controls/Button.qml:12\n"
               "/usr/include/qt6/QtCore/qlist.h:88"
            << QString();
        QTest::newRow("first own frame wins")
            << "/usr/include/c++/12/bits/stl_vector.h:1123\n" + src + "core/api.cpp:212\n" + src +
                   "state/app_state.cpp:90"
            << "api.cpp:212";
        QTest::newRow("file url") << "at file://" + src + "ui/Card3D.qml:5"
                                  << "Card3D.qml:5";
    }

    void where()
    {
        QFETCH(QString, trace);
        QFETCH(QString, expected);
        QCOMPARE(ErrorReporter::where(trace), expected);
    }

    void reportBodyIsScrubbedAndUnauthorised()
    {
        testing::wait(reporter->report("Failed for a@b.co id 1234567\nsecond line a@b.co",
                                       "qrc:/qt/qml/Qarn/screens/Home.qml:12:5"));
        QCOMPARE(peer->count("POST", "/app/report"), 1);
        const auto request = peer->last();
        QCOMPARE(request.body,
                 QByteArray(R"({"platform":"windows","version":"1.0.1",)"
                            R"("where":"Home.qml:12","message":"Failed for <email> id <n>"})"));
        QVERIFY(!request.hasHeader("authorization"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
    }

    void reportsAreLimited()
    {
        testing::wait(reporter->report("same error", "qrc:/qt/qml/Qarn/A.qml:1"));
        testing::wait(reporter->report("same error", "qrc:/qt/qml/Qarn/A.qml:1"));
        QCOMPARE(peer->count("POST", "/app/report"), 1);
        testing::wait(reporter->report("same error", "qrc:/qt/qml/Qarn/B.qml:1")); // other place
        QCOMPARE(peer->count("POST", "/app/report"), 2);
        testing::wait(reporter->report(" \n second line only", {})); // empty message
        QCOMPARE(peer->count("POST", "/app/report"), 2);
        testing::wait(reporter->report("no place at all", {})); // empty where
        QCOMPARE(peer->last().json()["where"], QJsonValue(""));
        for (int i = 0; i < 10; ++i)
            testing::wait(reporter->report(QString("error %1").arg(i), {}));
        QCOMPARE(peer->count("POST", "/app/report"), 10);
    }

    void failedSendIsNotRetried()
    {
        HttpPeer::Reply drop;
        drop.drop = true;
        peer->on("POST", "/app/report", drop);
        testing::wait(reporter->report("lost report", {})); // never fails its caller
        const int attempts = peer->count("POST", "/app/report");
        QVERIFY(attempts >= 1);
        peer->on("POST", "/app/report", HttpPeer::raw(204, {}));
        testing::wait(reporter->report("lost report", {}));
        QCOMPARE(peer->count("POST", "/app/report"), attempts);
    }

    // Failures escaping a launched coroutine reach the process-wide reporter with their place,
    // once the entry has installed it as the hook; the launching layer alone only prints them.
    void launchReportsEscapedFailures()
    {
        ScopedDataDir dataDir;
        Api::instance()->setBaseUrl(peer->baseUrl());
        Storage storage;
        storage.setSecureStore(std::make_shared<MemoryStore>());
        testing::wait(storage.init());
        AppState state(api.get(), &storage);
        peer->on("GET", "/app/info?platform=windows&version_code=2",
                 HttpPeer::raw(200, "<html>captive portal</html>", "text/html"));
        qarn::setFailureHook({});
        QTest::ignoreMessage(QtWarningMsg, "Uncaught error: The /app/info answer is not a JSON object");
        qarn::launch(state.start());
        QTRY_COMPARE(state.stage(), AppState::Stage::Offline);
        QCOMPARE(peer->count("POST", "/app/report"), 0);

        qarn::installFailureHook();
        qarn::launch(state.start());
        QTRY_COMPARE(peer->count("POST", "/app/report"), 1);
        const QJsonValue body = peer->last().json();
        QCOMPARE(body["message"], QJsonValue("The /app/info answer is not a JSON object"));
        QVERIFY2(body["where"].toString().startsWith("app_state.cpp:"),
                 qPrintable(body["where"].toString()));
        QCOMPARE(state.stage(), AppState::Stage::Offline);
    }
};

QTEST_GUILESS_MAIN(TestErrorReporter)
#include "tst_error_reporter.moc"
