#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/test_env.h"

#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

// What QML sees of AppState: its properties and `AppState.retry()`.
class TestAppStateQml : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startFromQmlReachesTheStage()
    {
        ScopedDataDir dataDir;
        HttpPeer peer;
        peer.on("GET", "/app/info?platform=windows&version_code=2",
                HttpPeer::json(200, QJsonObject{{"maintenance_mode", true}}));
        auto secrets = std::make_shared<MemoryStore>();
        Storage::instance()->setSecureStore(secrets);
        testing::wait(Storage::instance()->init());
        Api::instance()->setBaseUrl(peer.baseUrl());

        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml\nimport Qarn\nQtObject {\n"
                          "  property int stage: AppState.stage\n"
                          "  property var info: AppState.info\n"
                          "  Component.onCompleted: AppState.retry()\n}\n",
                          QUrl("qrc:/test.qml"));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        QTRY_COMPARE(object->property("stage").toInt(), int(AppState::Stage::Maintenance));
        QCOMPARE(object->property("info").toMap().value("maintenance_mode"), QVariant(true));
        QCOMPARE(peer.count("GET", "/app/info"), 1);
    }
};

QTEST_MAIN(TestAppStateQml)
#include "tst_app_state_qml.moc"
