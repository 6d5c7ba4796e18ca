/*
 * Checks windowGeometry against a table of work areas and scales: each row gives the work area in
 * device pixels, the scale, and the expected logical and physical rectangles, and geometry()
 * compares both results. The rows pin the rule: a window 420 wide, centred in the work area, about
 * nine tenths of its height but between 600 and 860, never taller than the work area.
 */
#include "runner/window_geometry.h"

#include <QtTest>

class TestWindowGeometry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void geometry_data()
    {
        QTest::addColumn<QRect>("workArea"); // device pixels
        QTest::addColumn<double>("scale");
        QTest::addColumn<QRect>("logical");
        QTest::addColumn<QRect>("physical");
        // At scale 1 logical and physical agree: x = (1920 - 420) / 2 = 750 and y = (1040 - 860) /
        // 2 = 90.
        QTest::newRow("1920x1040 at 96 dpi")
            << QRect(0, 0, 1920, 1040) << 1.0 << QRect(750, 90, 420, 860)
            << QRect(750, 90, 420, 860);
        // At 1.5 the work area is 1280 logical pixels wide, so x = (1280 - 420) / 2 = 430;
        // physical is logical times 1.5, so 430 becomes 645 and 420 becomes 630.
        QTest::newRow("1920x1030 at 150 %") << QRect(0, 0, 1920, 1030) << 1.5
                                            << QRect(430, 34, 420, 617) << QRect(645, 51, 630, 925);
        QTest::newRow("1366x728: nine tenths")
            << QRect(0, 0, 1366, 728) << 1.0 << QRect(473, 36, 420, 655)
            << QRect(473, 36, 420, 655);
        QTest::newRow("1280x560: never taller than the work area")
            << QRect(0, 0, 1280, 560) << 1.0 << QRect(430, 0, 420, 560) << QRect(430, 0, 420, 560);
        QTest::newRow("narrower than 420: full width at the left edge")
            << QRect(0, 0, 400, 900) << 1.0 << QRect(0, 45, 400, 810) << QRect(0, 45, 400, 810);
        QTest::newRow("1024x2000 at 200 %") << QRect(0, 0, 1024, 2000) << 2.0
                                            << QRect(46, 70, 420, 860) << QRect(92, 140, 840, 1720);
        QTest::newRow("work area not at the origin (task bar on top)")
            << QRect(0, 40, 1920, 1040) << 1.0 << QRect(750, 130, 420, 860)
            << QRect(750, 130, 420, 860);
        // An empty rectangle is treated as a 1280x720 area: 720 × 0.9 = 648, centred at y = 36.
        QTest::newRow("unreadable work area: 1280x720")
            << QRect() << 1.0 << QRect(430, 36, 420, 648) << QRect(430, 36, 420, 648);
        QTest::newRow("scale 0 counts as 1")
            << QRect(0, 0, 1920, 1040) << 0.0 << QRect(750, 90, 420, 860)
            << QRect(750, 90, 420, 860);
        QTest::newRow("short screen: at least 600")
            << QRect(0, 0, 1280, 650) << 1.0 << QRect(430, 25, 420, 600)
            << QRect(430, 25, 420, 600);
    }

    void geometry()
    {
        QFETCH(QRect, workArea);
        QFETCH(double, scale);
        QFETCH(QRect, logical);
        QFETCH(QRect, physical);
        const WindowGeometry g = windowGeometry(workArea, scale);
        QCOMPARE(g.logical, logical);
        QCOMPARE(g.physical, physical);
    }

    void createdWithTheOriginMonitorsScale()
    {
        // The third argument, the scale of the monitor where the window is created, scales only
        // the physical rectangle: logical follows the work area at scale 1, physical doubles it.
        const WindowGeometry g = windowGeometry(QRect(0, 0, 1920, 1040), 1.0, 2.0);
        QCOMPARE(g.logical, QRect(750, 90, 420, 860));
        QCOMPARE(g.physical, QRect(1500, 180, 840, 1720));
    }
};

QTEST_APPLESS_MAIN(TestWindowGeometry)
#include "tst_window_geometry.moc"
