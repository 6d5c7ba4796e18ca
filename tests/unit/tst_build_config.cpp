#include "core/build_config.h"

#include <QtTest>

class TestBuildConfig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fixedValues()
    {
        QCOMPARE(BuildConfig::platform(), QStringLiteral("windows"));
        QCOMPARE(BuildConfig::versionName(), QStringLiteral("1.0.1"));
        QCOMPARE(BuildConfig::versionCode(), 2);
    }

    void environmentOverrides_data()
    {
        QTest::addColumn<QByteArray>("api");
        QTest::addColumn<QByteArray>("speed");
        QTest::addColumn<QString>("expectedApi");
        QTest::addColumn<QString>("expectedSpeed");
        QTest::newRow("trailing slashes dropped")
            << QByteArray("http://127.0.0.1:9/v1//") << QByteArray() << "http://127.0.0.1:9/v1"
            << "http://127.0.0.1:9/v1";
        QTest::newRow("speed test has its own host")
            << QByteArray("http://127.0.0.1:9") << QByteArray("http://127.0.0.2:7/")
            << "http://127.0.0.1:9" << "http://127.0.0.2:7";
    }

    void environmentOverrides()
    {
        QFETCH(QByteArray, api);
        QFETCH(QByteArray, speed);
        QFETCH(QString, expectedApi);
        QFETCH(QString, expectedSpeed);
        qputenv("QARN_API_BASE", api);
        if (speed.isEmpty())
            qunsetenv("QARN_SPEEDTEST_BASE");
        else
            qputenv("QARN_SPEEDTEST_BASE", speed);
        QCOMPARE(BuildConfig::apiBase(), expectedApi);
        QCOMPARE(BuildConfig::speedTestBase(), expectedSpeed);
        qunsetenv("QARN_API_BASE");
        qunsetenv("QARN_SPEEDTEST_BASE");
    }
};

QTEST_GUILESS_MAIN(TestBuildConfig)
#include "tst_build_config.moc"
