#include "ui/card_tilt.h"
#include "ui/network_model.h"

#include <QtTest>

using Network::Node;

class TestBackgroundNetwork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nodeCount_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<int>("count");
        QTest::newRow("420x860") << QSizeF(420, 860) << 26;
        QTest::newRow("100x100: at least 18") << QSizeF(100, 100) << 18;
        QTest::newRow("2000x2000: at most 46") << QSizeF(2000, 2000) << 46;
        QTest::newRow("half rounds up: 20.5") << QSizeF(287, 1000) << 21; // 20.5
        QTest::newRow("just below half") << QSizeF(286.9, 1000) << 20;
    }

    void nodeCount()
    {
        QFETCH(QSizeF, size);
        QFETCH(int, count);
        QCOMPARE(Network::nodeCount(size), count);
        QCOMPARE(Network::seed(size).size(), count);
    }

    void seedingIsTheSameForTheSameSize()
    {
        const auto a = Network::seed(QSizeF(420, 860));
        const auto b = Network::seed(QSizeF(420, 860));
        QCOMPARE(a.size(), b.size());
        for (int i = 0; i < a.size(); ++i) {
            QCOMPARE(a[i].x, b[i].x);
            QCOMPARE(a[i].vy, b[i].vy);
        }
        const auto other = Network::seed(QSizeF(421, 860));
        QVERIFY(other[0].x != a[0].x);
    }

    void seededNodesFollowTheRules()
    {
        const QSizeF size(420, 860);
        const auto nodes = Network::seed(size);
        for (int i = 0; i < nodes.size(); ++i) {
            const Node &n = nodes[i];
            QVERIFY(n.x >= 0 && n.x < size.width());
            QVERIFY(n.y >= 0 && n.y < size.height());
            QVERIFY(std::abs(n.vx) <= 0.175 && std::abs(n.vy) <= 0.175);
            QCOMPARE(n.hub, i % 9 == 0);
        }
    }

    void move_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("vx");
        QTest::addColumn<double>("expected");
        // W = 400, margin 20.
        QTest::newRow("ordinary step") << 100.0 << 0.1 << 100.1;
        QTest::newRow("below -20 re-enters at W+20") << -19.95 << -0.1 << 420.0;
        QTest::newRow("above W+20 re-enters at -20") << 419.95 << 0.1 << -20.0;
        QTest::newRow("exactly -20 stays") << -19.9 << -0.1 << -20.0;
        QTest::newRow("exactly W+20 stays") << 419.9 << 0.1 << 420.0;
    }

    void move()
    {
        QFETCH(double, x);
        QFETCH(double, vx);
        QFETCH(double, expected);
        Node horizontal{x, 50, vx, 0, false};
        horizontal.move(QSizeF(400, 300));
        QCOMPARE(horizontal.x, expected);
        QCOMPARE(horizontal.y, 50.0);
        // The same rule along y, with the height.
        Node vertical{50, x, 0, vx, false};
        vertical.move(QSizeF(300, 400));
        QCOMPARE(vertical.y, expected);
        QCOMPARE(vertical.x, 50.0);
    }

    void linkOpacity_data()
    {
        QTest::addColumn<double>("d");
        QTest::addColumn<double>("opacity");
        QTest::newRow("touching") << 0.0 << 0.3;
        QTest::newRow("halfway") << 65.0 << 0.15;
        QTest::newRow("129: very faint") << 129.0 << (1 - 129.0 / 130) * 0.3;
        QTest::newRow("130: not linked") << 130.0 << 0.0;
        QTest::newRow("far") << 500.0 << 0.0;
    }

    void linkOpacity()
    {
        QFETCH(double, d);
        QFETCH(double, opacity);
        QVERIFY(qFuzzyCompare(1 + Network::linkOpacity(d), 1 + opacity));
    }

    void linkBand_data()
    {
        QTest::addColumn<QPointF>("from");
        QTest::addColumn<QPointF>("to");
        QTest::newRow("across") << QPointF(10, 20) << QPointF(110, 20);
        QTest::newRow("down") << QPointF(5, 5) << QPointF(5, 90);
        QTest::newRow("slanting back") << QPointF(100, 0) << QPointF(40, 80);
    }

    void linkBand()
    {
        // A band one logical pixel wide, centred on the link, whatever the screen's scale
        // multiplies it by; the scene graph's lines would be one device pixel.
        QFETCH(QPointF, from);
        QFETCH(QPointF, to);
        const auto band = Network::linkBand(from, to);
        const auto length = [](QPointF v) { return std::hypot(v.x(), v.y()); };
        QVERIFY(qFuzzyCompare(length(band[0] - band[1]), 1.0));
        QVERIFY(qFuzzyCompare(length(band[2] - band[3]), 1.0));
        QVERIFY(length((band[0] + band[1]) / 2 - from) < 1e-9);
        QVERIFY(length((band[2] + band[3]) / 2 - to) < 1e-9);
        // Across the link, not along it.
        const QPointF along = to - from, across = band[0] - band[1];
        QVERIFY(std::abs(along.x() * across.x() + along.y() * across.y()) < 1e-9);
    }

    void cardTilt_data()
    {
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<QPointF>("press");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<bool>("motion");
        QTest::addColumn<QVector3D>("tilt");
        QTest::newRow("not pressed")
            << false << QPointF(0, 0) << QSizeF(200, 100) << true << QVector3D();
        QTest::newRow("centre only lifts")
            << true << QPointF(100, 50) << QSizeF(200, 100) << true << QVector3D(0, 0, 4);
        QTest::newRow("top left corner")
            << true << QPointF(0, 0) << QSizeF(200, 100) << true << QVector3D(0.06f, -0.06f, 4);
        QTest::newRow("bottom right corner")
            << true << QPointF(200, 100) << QSizeF(200, 100) << true << QVector3D(-0.06f, 0.06f, 4);
        QTest::newRow("animations off: flat")
            << true << QPointF(0, 0) << QSizeF(200, 100) << false << QVector3D();
        QTest::newRow("never measured: flat")
            << true << QPointF(0, 0) << QSizeF(0, 0) << true << QVector3D();
    }

    void cardTilt()
    {
        QFETCH(bool, pressed);
        QFETCH(QPointF, press);
        QFETCH(QSizeF, size);
        QFETCH(bool, motion);
        QFETCH(QVector3D, tilt);
        QCOMPARE(::cardTilt(pressed, press, size, motion), tilt);
    }

    void cardTransformKeepsTheCentreAndLifts()
    {
        const QSizeF size(200, 100);
        // Pressed at the centre: only the lift, 4 up.
        const QMatrix4x4 lifted = cardTransform(QVector3D(0, 0, 4), size);
        QCOMPARE(lifted.map(QPointF(100, 50)), QPointF(100, 46));
        QCOMPARE(lifted.map(QPointF(0, 0)), QPointF(0, -4));
        // Leaning right (pressed on the right half): the right edge comes toward the viewer and
        // looks larger, the left edge recedes; the centre stays put.
        const QMatrix4x4 leaning = cardTransform(QVector3D(0, 0.06f, 0), size);
        const QPointF centre = leaning.map(QPointF(100, 50));
        QVERIFY(qAbs(centre.x() - 100) < 1e-3 && qAbs(centre.y() - 50) < 1e-3);
        const double right = leaning.map(QPointF(200, 0)).y(),
                     left = leaning.map(QPointF(0, 0)).y();
        QVERIFY2(right != left, "a lean must distort the card in perspective");
        // At rest the card is drawn exactly where it lies.
        const QMatrix4x4 rest = cardTransform(QVector3D(), size);
        for (const QPointF p : {QPointF(0, 0), QPointF(200, 100), QPointF(37, 81)})
            QCOMPARE(rest.map(p), p);
    }
};

QTEST_APPLESS_MAIN(TestBackgroundNetwork)
#include "tst_background_network.moc"
