/*
 * Checks that a QML runtime error, raised here by calling an undefined function while a component
 * loaded under a qrc URL completes, is posted to the report endpoint. The report carries a "where"
 * of file name and QML line, and a message that names the failing call but leaves out the string
 * argument it was given.
 */
#include "app/startup.h"
#include "core/api.h"
#include "support/http_peer.h"

#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

// Errors the QML engine meets while building the interface reach the service as reports that
// name the QML file and line.
class TestEngineErrors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void engineErrorsAreReported()
    {
        HttpPeer peer;
        peer.on("POST", "/app/report", HttpPeer::raw(204, {}));
        Api::instance()->setBaseUrl(peer.baseUrl());

        QQmlEngine engine;
        // The hook is installed before the component exists, so the error thrown inside create()
        // is seen by it.
        qarn::reportEngineErrors(&engine);
        QQmlComponent component(&engine);
        component.setData("import QtQml\nQtObject {\n"
                          "  Component.onCompleted: missingFunction('a@b.co')\n}\n",
                          QUrl("qrc:/qt/qml/Qarn/screens/Broken.qml"));
        // The engine still prints its own warning; ignoring it keeps the log quiet, and the test
        // fails if no warning naming Broken.qml:3 appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Broken.qml:3"));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY(object);
        QTRY_COMPARE(peer.count("POST", "/app/report"), 1);
        const QJsonValue body = peer.last().json();
        QCOMPARE(body["where"], QJsonValue("Broken.qml:3"));
        QVERIFY2(body["message"].toString().contains("missingFunction"),
                 qPrintable(body["message"].toString()));
        // The email-like argument must not reach the report text.
        QVERIFY(!body["message"].toString().contains("a@b.co"));
    }
};

QTEST_MAIN(TestEngineErrors)
#include "tst_engine_errors.moc"
