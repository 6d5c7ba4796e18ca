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

    void addressRule_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https anywhere") << "https://api.example.net/v1" << true;
        QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8080" << true;
        QTest::newRow("http to elsewhere in 127/8") << "http://127.45.6.7:9/" << true;
        QTest::newRow("http to ::1") << "http://[::1]:8080" << true;
        QTest::newRow("http to localhost, any case") << "HTTP://LocalHost:8080" << true;
        QTest::newRow("http to a remote host") << "http://api.example.net" << false;
        QTest::newRow("http to a private address") << "http://10.0.0.1:8080" << false;
        QTest::newRow("http to the unspecified address") << "http://0.0.0.0:8080" << false;
        QTest::newRow("loopback-looking name") << "http://127.0.0.1.example.net" << false;
        QTest::newRow("localhost as a subdomain") << "http://localhost.example.net" << false;
        QTest::newRow("loopback only as user info") << "http://127.0.0.1@example.net" << false;
        QTest::newRow("no scheme") << "127.0.0.1:8080" << false;
        QTest::newRow("another scheme") << "ftp://127.0.0.1" << false;
        QTest::newRow("no host") << "https://" << false;
    }

    void addressRule()
    {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        const QString refusal = BuildConfig::addressRefusal(QStringLiteral("QARN_API_BASE"), address);
        QCOMPARE(refusal.isEmpty(), accepted);
        if (!accepted)
            QVERIFY2(refusal.startsWith(QLatin1String("QARN_API_BASE")), qPrintable(refusal));
    }

    void refusalKeepsCredentialsOut()
    {
        const QString refusal = BuildConfig::addressRefusal(
            QStringLiteral("QARN_API_BASE"), QStringLiteral("http://admin:hunter2@api.example.net"));
        QVERIFY(refusal.contains(QLatin1String("https://")));
        QVERIFY(refusal.contains(QLatin1String("api.example.net")));
        QVERIFY(!refusal.contains(QLatin1String("hunter2")));
    }

    // A refused override is named by overrideRefusal() and never reaches the client.
    void refusedOverrideIsNotUsed_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::newRow("API") << QByteArray("QARN_API_BASE");
        QTest::newRow("speed test") << QByteArray("QARN_SPEEDTEST_BASE");
    }

    void refusedOverrideIsNotUsed()
    {
        QFETCH(QByteArray, variable);
        qunsetenv("QARN_API_BASE");
        qunsetenv("QARN_SPEEDTEST_BASE");
        QVERIFY(BuildConfig::overrideRefusal().isEmpty());
        const QString buildApi = BuildConfig::apiBase();
        const QString buildSpeed = BuildConfig::speedTestBase();

        qputenv(variable, "http://speed.example.net");
        const QString refusal = BuildConfig::overrideRefusal();
        const QString api = BuildConfig::apiBase();
        const QString speed = BuildConfig::speedTestBase();
        qunsetenv(variable);
        QVERIFY2(refusal.startsWith(QString::fromLatin1(variable)), qPrintable(refusal));
        QCOMPARE(api, buildApi);
        QCOMPARE(speed, buildSpeed);
    }
};

QTEST_GUILESS_MAIN(TestBuildConfig)
#include "tst_build_config.moc"
