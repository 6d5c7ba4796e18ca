// The shared controls as they are drawn, measured in the window's pixels: this test runs once at
// 100 % and once at 150 % (QT_SCALE_FACTOR, see tests/CMakeLists.txt), and every size is checked
// in logical pixels. Also the frame's title bar and message bar, the tab icons' two forms and
// Qt's own texts in the chosen language.
#include "core/i18n.h"
#include "core/qt_translations.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "ui/message_host.h"
#include "ui/theme.h"

#include "runner/window_host.h"
#include <QGuiApplication>
#include <QQuickItem>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>
#include <functional>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// The bounding box, in device pixels, of the pixels of `area` that `match`.
QRect boxOf(const QImage &image, const QRect &area, const std::function<bool(QRgb)> &match,
            int *count = nullptr)
{
    QRect box;
    int n = 0;
    const QRect clipped = area & image.rect();
    for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
        for (int x = clipped.left(); x <= clipped.right(); ++x) {
            if (!match(image.pixel(x, y)))
                continue;
            box |= QRect(x, y, 1, 1);
            ++n;
        }
    }
    if (count)
        *count = n;
    return box;
}

bool near(QRgb pixel, QColor colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance &&
           std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// A page on a white ground holding `controls`, laid out from the top.
QByteArray page(const QString &controls)
{
    return QStringLiteral("import QtQuick\nimport QtQuick.Layouts\nimport Qarn\n"
                          "Rectangle { color: 'white'\n"
                          "  ColumnLayout { x: 40; y: 40; width: 300; spacing: 30\n%1\n  }\n}\n")
        .arg(controls)
        .toUtf8();
}

} // namespace

class TestSharedControls : public QObject
{
    Q_OBJECT

    double dpr(QmlHarness &ui) { return ui.window()->effectiveDevicePixelRatio(); }

    // The item's area in the grabbed image, widened by `margin` logical pixels on every side.
    QRect deviceArea(QmlHarness &ui, QQuickItem *item, double margin)
    {
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                             .adjusted(-margin, -margin, margin, margin);
        const double s = dpr(ui);
        return QRectF(r.x() * s, r.y() * s, r.width() * s, r.height() * s).toAlignedRect();
    }

private Q_SLOTS:
    void init() { Tr::instance()->setLanguage(QStringLiteral("en")); }

    void scaleIsTheOneAskedFor()
    {
        QmlHarness ui;
        QVERIFY2(ui.loadApp(), qPrintable(ui.errors().join('\n')));
        const double asked = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
        QCOMPARE(dpr(ui), asked);
    }

    void drawnSizes_data()
    {
        // Sizes in logical pixels, whatever the scale.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::newRow("filled button")
            << "FilledButton { objectName: 'probe'; label: 'Sign in'; Layout.fillWidth: true }"
            << "brand" << 300.0 << 52.0;
        QTest::newRow("outlined button")
            << "OutlinedButton { objectName: 'probe'; label: 'Retry'; Layout.fillWidth: true }"
            << "ink" << 300.0 << 50.0;
        QTest::newRow("busy button's spinner")
            << "FilledButton { objectName: 'probe'; label: 'Sign in'; showBusy: true;"
               " Layout.fillWidth: true }"
            << "spinner" << 22.0 << 22.0;
        QTest::newRow("logo in a layout")
            << "Logo { objectName: 'probe'; size: 110; Layout.alignment: Qt.AlignHCenter }"
            << "logo" << 0.0 << 110.0;
    }

    void drawnSizes()
    {
        QFETCH(QString, control);
        QFETCH(QString, kind);
        QFETCH(double, width);
        QFETCH(double, height);
        QmlHarness ui;
        QQuickItem *root = ui.showPageSource(page(control));
        QVERIFY2(root, qPrintable(ui.errors().join('\n')));
        QQuickItem *probe = quick::byName(root, QStringLiteral("probe"));
        QVERIFY(probe);
        QVERIFY(ui.settle(300));
        const QImage image = ui.grab();
        const double s = dpr(ui);
        QRect area = deviceArea(ui, probe, 12);
        if (kind == QLatin1String("spinner")) {
            // Looked for in the middle of the button only: the page around it is white too.
            const QPoint centre = area.center();
            const int reach = int(20 * s);
            area = QRect(centre - QPoint(reach, reach), centre + QPoint(reach, reach));
        }

        if (kind == QLatin1String("logo")) {
            // The layout gives the logo its implicit size: that must be the size asked for.
            QCOMPARE(probe->height(), height);
            const QRect drawn = boxOf(image, area, [](QRgb p) { return !near(p, Qt::white, 8); });
            QVERIFY2(drawn.height() / s <= height + 1 && drawn.height() / s >= height * 0.7,
                     qPrintable(QString::number(drawn.height() / s)));
            return;
        }
        if (kind == QLatin1String("spinner")) {
            // White on the button's green: a ring 22 across with a stroke of 2.5.
            const QColor green = Theme::instance()->brand;
            const auto whiteness = [&](QRgb p) {
                return std::clamp((qRed(p) - green.red()) / double(255 - green.red()), 0.0, 1.0);
            };
            const QRect ring = boxOf(image, area, [&](QRgb p) { return whiteness(p) > 0.5; });
            const double across = std::max(ring.width(), ring.height()) / s;
            QVERIFY2(std::abs(across - width) <= 1.5, qPrintable(QString::number(across)));
            // The ring's area (edge pixels count by how white they are) over the length of three
            // quarters of a circle through the middle of the stroke.
            double area2 = 0;
            for (int y = ring.top(); y <= ring.bottom(); ++y)
                for (int x = ring.left(); x <= ring.right(); ++x)
                    area2 += whiteness(image.pixel(x, y));
            const double arc = 2 * M_PI * (width - 2.5) / 2 * 0.75;
            const double stroke = area2 / (s * s) / arc;
            QVERIFY2(stroke > 2.0 && stroke < 3.2, qPrintable(QString::number(stroke)));
            return;
        }
        const QColor colour = kind == QLatin1String("brand") ? Theme::instance()->brand
                                                             : Theme::instance()->ink;
        const QRect drawn = boxOf(image, area, [&](QRgb p) { return near(p, colour, 40); });
        QVERIFY2(std::abs(drawn.height() / s - height) <= 1,
                 qPrintable(QStringLiteral("drawn %1 high").arg(drawn.height() / s)));
        QVERIFY2(std::abs(drawn.width() / s - width) <= 1,
                 qPrintable(QStringLiteral("drawn %1 wide").arg(drawn.width() / s)));
        // What is drawn is what takes clicks: no invisible band around it.
        QCOMPARE(probe->height(), height);
    }

    void titleBarIsMadeOnce()
    {
        QmlHarness ui;
        QQuickItem *root = ui.showPageSource(
            "import Qarn\nQScaffold { title: Tr.t('devices_title') }\n");
        QVERIFY2(root, qPrintable(ui.errors().join('\n')));
        for (const QString lang : {QStringLiteral("ar"), QStringLiteral("tr"), QStringLiteral("en")})
            Tr::instance()->setLanguage(lang);
        QVERIFY(ui.settle(100));
        QCOMPARE(root->findChildren<QQuickItem *>(QStringLiteral("scaffoldTitleBar")).size(), 1);
        QCOMPARE(root->property("header").value<QQuickItem *>()->objectName(),
                 QStringLiteral("scaffoldTitleBar"));
        root->setProperty("title", QString());
        QVERIFY(!root->property("header").value<QQuickItem *>());
    }

    void messageBarStaysAboveTheBottomBar()
    {
        QmlHarness ui;
        QQuickItem *root = ui.showPageSource(
            "import QtQuick\nimport Qarn\nQScaffold {\n"
            "  bottomBar: Rectangle { objectName: 'bottomBar'; implicitHeight: 72 }\n}\n");
        QVERIFY2(root, qPrintable(ui.errors().join('\n')));
        MessageHost::instance()->show(QStringLiteral("Copied"));
        QVERIFY(ui.settle(600));
        QQuickItem *bar = ui.find(QStringLiteral("messageBar"));
        QQuickItem *bottom = quick::byName(root, QStringLiteral("bottomBar"));
        QVERIFY(bar && bar->isVisible() && bottom);
        const QRectF barRect = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        const QRectF bottomRect =
            bottom->mapRectToScene(QRectF(0, 0, bottom->width(), bottom->height()));
        QVERIFY2(barRect.bottom() <= bottomRect.top() - 8,
                 qPrintable(QStringLiteral("bar ends at %1, the bottom bar starts at %2")
                                .arg(barRect.bottom())
                                .arg(bottomRect.top())));
        MessageHost::instance()->dismiss();
    }

    void messageTextIsPlain()
    {
        // A service's `detail` can hold markup; it is shown as the characters it is.
        QmlHarness ui;
        QVERIFY(ui.loadApp());
        const QString text = QStringLiteral("<h1>Big</h1><img src=\"http://192.0.2.1/x.png\">");
        MessageHost::instance()->show(text, true);
        QVERIFY(ui.settle(600));
        QQuickItem *label = ui.find(QStringLiteral("messageText"));
        QVERIFY(label);
        QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(label->property("text").toString(), text);
        QVERIFY2(label->property("lineCount").toInt() <= 2,
                 qPrintable(label->property("lineCount").toString()));
        MessageHost::instance()->dismiss();
    }

    void tabIconsAreOutlinedUntilSelected_data()
    {
        // The four tabs' icons.
        QTest::addColumn<QString>("icon");
        for (const char *name : {"shield", "offline_bolt", "person", "settings"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void tabIconsAreOutlinedUntilSelected()
    {
        QFETCH(QString, icon);
        QVERIFY2(Theme::iconOutlineFamily() != Theme::iconFamily(),
                 "the outlined icon font was not loaded (qarn setup fetches it)");
        QmlHarness ui;
        QQuickItem *root = ui.showPageSource(page(
            QStringLiteral("Icon { objectName: 'filled'; name: '%1'; size: 48 }\n"
                           "Icon { objectName: 'outline'; name: '%1'; size: 48; outlined: true }")
                .arg(icon)));
        QVERIFY2(root, qPrintable(ui.errors().join('\n')));
        QVERIFY(ui.settle(200));
        const QImage image = ui.grab();
        int filled = 0, outline = 0;
        const auto inked = [](QRgb p) { return qRed(p) < 128; };
        boxOf(image, deviceArea(ui, quick::byName(root, "filled"), 0), inked, &filled);
        const QRect box =
            boxOf(image, deviceArea(ui, quick::byName(root, "outline"), 0), inked, &outline);
        // The same symbol (about as large), drawn with less ink.
        QVERIFY(filled > 0);
        QVERIFY2(box.height() > 48 * dpr(ui) * 0.5, qPrintable(QString::number(box.height())));
        QVERIFY2(outline < filled * 0.9, qPrintable(QStringLiteral("%1 / %2").arg(outline).arg(filled)));
    }

    void qtTextsFollowTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("close");
        QTest::newRow("ar") << "ar" << QStringLiteral("أغلق");
        QTest::newRow("tr") << "tr" << QStringLiteral("Kapat");
        QTest::newRow("en") << "en" << QStringLiteral("Close");
    }

    void qtTextsFollowTheLanguage()
    {
        // The announcement dialog's standard button is one of Qt's texts, not ours.
        QFETCH(QString, language);
        QFETCH(QString, close);
        QtTranslations translations(Tr::instance());
        QmlHarness ui;
        QQuickItem *root = ui.showPageSource(
            "import QtQuick\nimport Qarn\nItem { AnnouncementDialog { objectName: 'dialog' } }\n");
        QVERIFY2(root, qPrintable(ui.errors().join('\n')));
        // Set after the dialog exists: a change of language reaches what is already built.
        Tr::instance()->setLanguage(language);
        QObject *dialog = ui.findObject<QObject>(QStringLiteral("dialog"));
        QVERIFY(dialog);
        QMetaObject::invokeMethod(dialog, "openWith", Q_ARG(QVariant, QStringLiteral("Title")),
                                  Q_ARG(QVariant, QStringLiteral("Body")), Q_ARG(QVariant, true));
        QVERIFY(ui.settle(400));
        QQuickItem *button = quick::withText(ui.window()->contentItem(), close);
        QVERIFY2(button, qPrintable(QStringLiteral("no button reads %1").arg(close)));
    }
};

int main(int argc, char **argv)
{
    WindowHost::prepare();
    QGuiApplication app(argc, argv);
    TestSharedControls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shared_controls.moc"
