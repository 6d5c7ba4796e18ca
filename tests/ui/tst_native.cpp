/*
 * Tests the Native helpers with the desktop's address handlers swapped for a recorder. openUrl
 * must return true and pass on the exact address only for http and https addresses that have a
 * host, and must return false and pass on nothing otherwise. deviceNameFor gives a fixed name for
 * an empty input and keeps any other name. share must leave exactly its text on the clipboard.
 */
#include "services/native.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QtTest>

// Records the addresses the desktop would have opened.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

class TestNative : public QObject
{
    Q_OBJECT

    UrlRecorder recorder;

private Q_SLOTS:
    void initTestCase()
    {
        // The refused schemes are routed to the recorder too, so a refused address that still
        // reached the desktop would show up in the list.
        for (const char *scheme : {"http", "https", "file", "javascript", "mailto", "ftp"})
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    }

    void openUrlPassesOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("fragment kept") << "https://qarnvpn.example/#download" << true;
        QTest::newRow("plain http") << "http://127.0.0.1:8080/terms?lang=tr" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("mail") << "mailto:a@b.co" << false;
        QTest::newRow("ftp") << "ftp://example.org/x" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("not an address") << "qarnvpn website" << false;
    }

    void openUrlPassesOnlyWebAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        // The recorder is shared across rows, so it is cleared each time.
        recorder.opened.clear();
        QCOMPARE(Native::openUrl(url), opened);
        if (opened) {
            QCOMPARE(recorder.opened.size(), 1);
            // Compared as a string, so the fragment, the port and the query must pass through
            // unchanged.
            QCOMPARE(recorder.opened.first().toString(), url);
        } else {
            QVERIFY(recorder.opened.isEmpty());
        }
    }

    void deviceName()
    {
        // An empty name falls back to a fixed default, and any other name is kept as given.
        QCOMPARE(Native::deviceNameFor(QString()), QString("Windows PC"));
        QCOMPARE(Native::deviceNameFor("desk-7"), QString("desk-7"));
        QVERIFY(!Native::deviceName().isEmpty());
    }

    void shareLeavesExactlyTheText()
    {
        const QString text = "Try QarnVPN\nSign up with my code: AB12\nhttps://qarnvpn.example";
        QVERIFY(Native::share(text));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }
};

QTEST_MAIN(TestNative)
#include "tst_native.moc"
