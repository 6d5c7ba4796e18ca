// The /captcha page of qarn-service alone in a real web engine, with a stand-in for the app's
// bridge (window.QarnApp) that turns each call into a console line: the page must call
// onCaptchaToken with a token that registration accepts once, onCaptchaError when the check fails,
// and onCaptchaExpired when it is left unsolved too long. The page's error and expiry through the
// app's real bridge (its QWebChannel) are in tests/ui/tst_captcha_bridge.
#include "support/service_process.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace
{

// Stands in for the app's bridge: every call becomes a console line the test can read.
const char *kBridge = R"JS(
window.QarnApp = {
  onCaptchaToken: function (t) { console.log("qarn-bridge:token:" + t); },
  onCaptchaError: function (c) { console.log("qarn-bridge:error:" + c); },
  onCaptchaExpired: function () { console.log("qarn-bridge:expired:"); }
};
)JS";

class BridgePage : public QWebEnginePage
{
public:
    explicit BridgePage(QWebEngineProfile *profile) : QWebEnginePage(profile)
    {
        QWebEngineScript script;
        script.setName("bridge");
        script.setSourceCode(QString::fromUtf8(kBridge));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        scripts().insert(script);
    }
    QStringList calls;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                  const QString &) override
    {
        if (message.startsWith("qarn-bridge:"))
            calls << message.mid(12);
    }
};

} // namespace

class TestServiceCaptchaPage : public QObject
{
    Q_OBJECT

    QWebEngineProfile m_profile; // off the record: nothing is written to disk

    std::unique_ptr<BridgePage> open(const ServiceProcess &svc)
    {
        auto page = std::make_unique<BridgePage>(&m_profile);
        QSignalSpy loaded(page.get(), &QWebEnginePage::loadFinished);
        page->load(QUrl(svc.baseUrl().toString() + "/captcha"));
        if (!loaded.wait(30000) || !loaded.first().first().toBool())
            return nullptr;
        return page;
    }

private slots:
    void autoModeDeliversAUsableToken()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start({"--captcha", "auto"}));
        auto page = open(svc);
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->calls.size(), 1, 15000);
        const QString call = page->calls.first();
        QVERIFY2(call.startsWith("token:") && call.size() > 20, qPrintable(call));
        const QString token = call.mid(6);

        QJsonObject body{{"email", "robot-free@qarn.local"},
                         {"password", "password-1"},
                         {"captcha_token", token},
                         {"device_id", "dev-captcha"}};
        QCOMPARE(svc.post("/auth/register", body).status, 200);
        body.insert("email", "again@qarn.local");
        body.insert("device_id", "dev-captcha-2");
        QCOMPARE(svc.post("/auth/register", body).detail(), QString("captcha_failed"));
    }

    void manualModeWaitsForTheTick()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start());
        auto page = open(svc);
        QVERIFY(page);
        QTest::qWait(700); // the page must not solve itself
        QVERIFY(page->calls.isEmpty());
        page->runJavaScript("document.getElementById('check').click();");
        QTRY_COMPARE_WITH_TIMEOUT(page->calls.size(), 1, 15000);
        QVERIFY(page->calls.first().startsWith("token:"));
    }

    void failedCheckReportsAnError()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start({"--captcha", "error"}));
        auto page = open(svc);
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->calls.size(), 1, 15000);
        QCOMPARE(page->calls.first(), QString("error:captcha_failed"));
    }

    void unsolvedPageExpires()
    {
        ServiceProcess svc(QARN_BIN_QARN_SERVICE);
        QVERIFY(svc.start({"--captcha-ttl", "1"}));
        auto page = open(svc);
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->calls.size(), 1, 15000);
        QCOMPARE(page->calls.first(), QString("expired:"));
        // A tick after expiry gives nothing: the app reloads the page instead.
        page->runJavaScript("document.getElementById('check').click();");
        QTest::qWait(500);
        QCOMPARE(page->calls.size(), 1);
    }
};

int main(int argc, char **argv)
{
    QtWebEngineQuick::initialize();
    QGuiApplication app(argc, argv);
    TestServiceCaptchaPage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_service_captcha_page.moc"
