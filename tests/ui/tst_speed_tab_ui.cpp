/*
 * Checks the speed tab as it is rendered. It first tests the gauge painter's needle motion on its
 * own, then drives full runs by mouse clicks against a local SpeedServer whose URL is placed in
 * QARN_SPEEDTEST_BASE before the tab is built. Storage lives in a ScopedDataDir for the whole test
 * case and is initialised once. Each run resets the speed history list first, so the row and
 * result counts start from known contents. Tests read the tab's controller from its property to
 * wait on phases, and find items by objectName, walking the visual item tree for repeater rows.
 */
#include "core/i18n.h"
#include "core/storage.h"
#include "screens/speed/gauge_painter.h"
#include "screens/speed/speed_result.h"
#include "screens/speed/speed_tab_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/speed_server.h"
#include "support/speed_tab_host.h"
#include "support/test_env.h"

#include <QQuickItem>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

void tap(QmlHarness &ui, QQuickItem *item)
{
    // mouseClick takes window coordinates, so the item's centre is first mapped into the scene.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(ui.window(), Qt::LeftButton, {}, centre.toPoint());
}

// Repeater rows are in the item tree only, not among the window's QObject children.
QQuickItem *findItem(QQuickItem *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    // Only visible items match, so a hidden item with the same name is skipped; the search is
    // depth-first and returns the first match in child order.
    if (root->objectName() == objectName && root->isVisible())
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

// Non-null only while at least one history row is visible.
QQuickItem *historyRow(QmlHarness &ui)
{
    return findItem(ui.window()->contentItem(), QStringLiteral("historyRow"));
}

QString text(QmlHarness &ui, const QString &objectName)
{
    QQuickItem *item = ui.find(objectName);
    // A missing item gives an empty string, so a comparison against it fails instead of
    // dereferencing null.
    return item ? item->property("text").toString() : QString();
}

} // namespace

// The speed tab rendered for real, driven by taps, against a loopback speed-test peer.
class TestSpeedTabUi : public QObject
{
    Q_OBJECT

    ScopedDataDir m_data;

private Q_SLOTS:
    void initTestCase()
    {
        // Storage must finish initialising before any test reads or writes the history.
        testing::wait(Storage::instance()->init());
        Tr::instance()->setLanguage(QStringLiteral("en"));
    }

    void needleTakesItsFirstRateAtOnceThenGlides()
    {
        GaugePainter dial;
        dial.setValue(125'000); // 1 Mbps: the "1" tick
        // The first value is shown at once: the needle starts at its tick instead of gliding up
        // from zero.
        QCOMPARE(dial.shownFraction(), 1.0 / 7);
        dial.setValue(12'500'000); // 100 Mbps
        QCOMPARE(dial.fraction(), 6.0 / 7);
        // The target fraction moves at once, but the shown one stays at 1/7 and then glides toward
        // 6/7.
        QCOMPARE(dial.shownFraction(), 1.0 / 7); // not a jump
        QTRY_COMPARE(dial.shownFraction(), 6.0 / 7);
        QCOMPARE(dial.numberText(), QStringLiteral("100"));
        dial.setUpload(true);
        QCOMPARE(dial.color(), QColor(0xFFFF6A4D));
    }

    void goRunsATestAndAddsItToTheHistory()
    {
        testing::wait(Storage::instance()->setList(SpeedResult::kKey, {}));
        SpeedServer server;
        qputenv("QARN_SPEEDTEST_BASE", server.url().toString().toUtf8());
        QmlHarness ui;
        QQuickItem *tab = showSpeedTab(ui);
        QVERIFY2(tab, qPrintable(ui.errors().join('\n')));
        auto *controller = tab->property("controller").value<SpeedTabController *>();
        QVERIFY(controller);
        QCOMPARE(text(ui, QStringLiteral("speedStatus")), QStringLiteral("Ready to test"));
        QVERIFY(!historyRow(ui));

        QQuickItem *go = ui.find(QStringLiteral("speedStart"));
        QVERIFY(go && go->isVisible());
        tap(ui, go);
        // Waits up to 60 s for the whole run to reach Done.
        QTRY_VERIFY_WITH_TIMEOUT(controller->phase() == SpeedTabController::Done, 60000);

        QVERIFY(ui.waitForFrame());
        QCOMPARE(text(ui, QStringLiteral("speedStatus")), QStringLiteral("Test complete"));
        QVERIFY(!go->isVisible());
        QVERIFY(ui.find(QStringLiteral("speedAgain"))->isVisible());
        QCOMPARE(text(ui, QStringLiteral("metricDownloadValue")), controller->downloadText());
        QVERIFY(controller->downloadText().endsWith(QStringLiteral(" Mbps")));
        QVERIFY(historyRow(ui));
        // Exactly one result is stored, since the list was emptied at the start.
        QCOMPARE(Storage::instance()->getList(SpeedResult::kKey).size(), 1);
        QCOMPARE(server.requests(SpeedServer::Probe), 11);
        QVERIFY(server.requests(SpeedServer::Upload) >= 1);
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void stopDuringDownloadReturnsToTheStartButton()
    {
        testing::wait(Storage::instance()->setList(SpeedResult::kKey, {}));
        SpeedServer server;
        // Sets the server's download rate so the test can catch the Download phase before it ends.
        server.setDownloadRate(1'000'000);
        qputenv("QARN_SPEEDTEST_BASE", server.url().toString().toUtf8());
        QmlHarness ui;
        QQuickItem *tab = showSpeedTab(ui);
        QVERIFY(tab);
        auto *controller = tab->property("controller").value<SpeedTabController *>();
        tap(ui, ui.find(QStringLiteral("speedStart")));
        QTRY_VERIFY_WITH_TIMEOUT(controller->phase() == SpeedTabController::Download, 30000);
        QVERIFY(ui.waitForFrame());
        QCOMPARE(text(ui, QStringLiteral("speedStatus")), QStringLiteral("Measuring download…"));
        QQuickItem *stop = ui.find(QStringLiteral("speedStop"));
        QVERIFY(stop && stop->isVisible());
        tap(ui, stop);
        // Stopping is immediate: the phase is Idle right after the tap, with no wait.
        QCOMPARE(controller->phase(), SpeedTabController::Idle);
        QVERIFY(ui.waitForFrame());
        QCOMPARE(text(ui, QStringLiteral("speedStatus")), QStringLiteral("Ready to test"));
        QVERIFY(ui.find(QStringLiteral("speedStart"))->isVisible());
        // The ping measured before the stop keeps its value, while the download metric returns to
        // a dash.
        QVERIFY(text(ui, QStringLiteral("metricPingValue")).endsWith(QStringLiteral(" ms")));
        QCOMPARE(text(ui, QStringLiteral("metricDownloadValue")), QStringLiteral("—"));
        // A stopped run adds nothing to the history.
        QVERIFY(!historyRow(ui));
    }

    void clearingTheHistoryShowsTheEmptyText()
    {
        // Seeds the history with one stored result so a row exists before the tab is shown.
        testing::wait(Storage::instance()->setList(
            SpeedResult::kKey,
            {QStringLiteral(R"({"t":"2026-03-05T14:30:00","d":1,"u":2,"p":3,"j":4,"v":true})")}));
        QmlHarness ui;
        QVERIFY(showSpeedTab(ui));
        QVERIFY(historyRow(ui));
        QQuickItem *clear = ui.find(QStringLiteral("clearHistory"));
        QVERIFY(clear && clear->isVisible());
        tap(ui, clear);
        QVERIFY(ui.waitForFrame());
        QVERIFY(!historyRow(ui));
        QVERIFY(!clear->isVisible());
        // QTRY_ because the emptied list may reach Storage after the frame.
        QTRY_VERIFY(Storage::instance()->getList(SpeedResult::kKey).isEmpty());
    }
};

QTEST_MAIN(TestSpeedTabUi)
#include "tst_speed_tab_ui.moc"
