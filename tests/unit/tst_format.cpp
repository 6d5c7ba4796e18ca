#include "ui/format.h"
#include "ui/message_host.h"

#include <QtTest>
#include <cmath>
#include <limits>

class TestFormat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytes_data()
    {
        QTest::addColumn<double>("n");
        QTest::addColumn<QString>("expected");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("1.5 GiB") << 1.5 * (1 << 30) << "1.50 GB";
        QTest::newRow("700 MiB") << 700.0 * (1 << 20) << "700 MB";
        QTest::newRow("1.5 KiB rounds up") << 1.5 * 1024 << "2 KB";
        QTest::newRow("zero") << 0.0 << "0 B";
        QTest::newRow("just under a MiB stays KB") << double((1 << 20) - 1) << "1024 KB";
        QTest::newRow("just under a GiB stays MB") << double((1 << 30) - 1) << "1024 MB";
        QTest::newRow("negative") << -5.0 << "-5 B";
        QTest::newRow("tie away from zero") << 2.5 << "3 B";
        QTest::newRow("not a number") << nan << "NaN B";
        QTest::newRow("1023 B") << 1023.0 << "1023 B";
        QTest::newRow("exactly 1 GiB") << double(1 << 30) << "1.00 GB";
    }

    void bytes()
    {
        QFETCH(double, n);
        QFETCH(QString, expected);
        QCOMPARE(fmtBytes(n), expected);
    }

    void speed_data()
    {
        QTest::addColumn<double>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("512") << 512.0 << "512 B/s";
        QTest::newRow("2 KiB") << 2048.0 << "2.0 KB/s";
        QTest::newRow("200 KiB") << 200.0 * 1024 << "200 KB/s";
        QTest::newRow("3 MiB") << 3.0 * (1 << 20) << "3.00 MB/s";
        QTest::newRow("just under 100 KiB") << 100.0 * 1024 - 1 << "100.0 KB/s";
        QTest::newRow("100 KiB") << 100.0 * 1024 << "100 KB/s";
        QTest::newRow("1023.6 rounds within B/s") << 1023.6 << "1024 B/s";
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << "NaN B/s";
        QTest::newRow("negative") << -1.0 << "-1 B/s";
    }

    void speed()
    {
        QFETCH(double, n);
        QFETCH(QString, expected);
        QCOMPARE(fmtSpeed(n), expected);
    }

    void num_data()
    {
        QTest::addColumn<double>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("5.0") << 5.0 << "5";
        QTest::newRow("12") << 12.0 << "12";
        QTest::newRow("2.5") << 2.5 << "2.5";
        QTest::newRow("0.25") << 0.25 << "0.25";
        QTest::newRow("0.1 shortest") << 0.1 << "0.1";
        QTest::newRow("negative") << -3.0 << "-3";
    }

    void num()
    {
        QFETCH(double, n);
        QFETCH(QString, expected);
        QCOMPARE(fmtNum(n), expected);
    }

    void date_data()
    {
        QTest::addColumn<QVariant>("s");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << QVariant() << "-";
        QTest::newRow("empty") << QVariant(QString()) << "-";
        QTest::newRow("garbage") << QVariant("yesterday") << "-";
        QTest::newRow("impossible date") << QVariant("2025-02-30T10:00:00") << "-";
        QTest::newRow("local, T") << QVariant("2025-03-05T14:30:59") << "2025-03-05 14:30";
        QTest::newRow("local, space, fraction")
            << QVariant("2025-03-05 14:30:12.123456") << "2025-03-05 14:30";
        QTest::newRow("date only") << QVariant("2025-03-05") << "2025-03-05 00:00";
        QTest::newRow("minutes only") << QVariant("2025-03-05T09:07") << "2025-03-05 09:07";
    }

    void date()
    {
        QFETCH(QVariant, s);
        QFETCH(QString, expected);
        QCOMPARE(fmtDate(s), expected);
    }

    void dateWithZoneIsShownInLocalTime_data()
    {
        QTest::addColumn<QString>("s");
        QTest::addColumn<QDateTime>("instant");
        QTest::newRow("Z") << "2025-03-05T14:30:00Z"
                           << QDateTime(QDate(2025, 3, 5), QTime(14, 30), Qt::UTC);
        QTest::newRow("+03:00") << "2025-03-05T14:30:00+03:00"
                                << QDateTime(QDate(2025, 3, 5), QTime(11, 30), Qt::UTC);
        QTest::newRow("-0130") << "2025-03-05T14:30:00.5-0130"
                               << QDateTime(QDate(2025, 3, 5), QTime(16, 0), Qt::UTC);
    }

    void dateWithZoneIsShownInLocalTime()
    {
        QFETCH(QString, s);
        QFETCH(QDateTime, instant);
        QCOMPARE(fmtDate(s), instant.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    }

    void dateInAnotherZoneReallyMoves()
    {
        // The machine's zone decides; under a fixed non-UTC zone the conversion must show.
        const QByteArray previous = qgetenv("TZ");
        qputenv("TZ", "Asia/Riyadh");
        tzset();
        const QString shown = fmtDate(QStringLiteral("2025-03-05T14:30:00Z"));
        if (previous.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", previous);
        tzset();
        QCOMPARE(shown, QStringLiteral("2025-03-05 17:30"));
    }

    void secondMessageReplacesTheFirstAtOnce()
    {
        MessageHost *host = MessageHost::instance();
        QSignalSpy spy(host, &MessageHost::changed);
        showMessage(QStringLiteral("first"));
        const int first = host->serial();
        showMessage(QStringLiteral("second"), true);
        QCOMPARE(host->text(), QStringLiteral("second"));
        QVERIFY(host->error());
        QVERIFY(host->shown());
        QCOMPARE(host->serial(), first + 1);
        QCOMPARE(spy.size(), 2);
        host->dismiss();
        QVERIFY(!host->shown());
    }

    void errorTextIsTheTranslatorsSentence()
    {
        QVERIFY(errorText(QStringLiteral("http_500")).endsWith(QStringLiteral("(http_500)")));
    }
};

QTEST_GUILESS_MAIN(TestFormat)
#include "tst_format.moc"
