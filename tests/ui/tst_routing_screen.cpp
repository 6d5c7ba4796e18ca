// The page of applications and destinations around the VPN, on the real QML: its choices reach
// the stored preferences and a running tunnel, and the page works from the keyboard alone.
#include "core/i18n.h"
#include "state/vpn_controller.h"
#include "support/coro_wait.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/scripted_core.h"
#include "support/signed_in_peer.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

// Links the named QML plugin so the page's QML module resolves when the plugin is built
// statically.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

QQuickItem *focused(QmlHarness &ui)
{
    // No null check here, since every caller has already shown a page.
    return ui.window()->activeFocusItem();
}

bool tabTo(QmlHarness &ui, QQuickItem *wanted)
{
    // Forward only, at most 40 presses, and it stops as soon as the item has the focus.
    for (int i = 0; i < 40 && wanted && focused(ui) != wanted; ++i)
        QTest::keyClick(ui.window(), Qt::Key_Tab);
    // A null item gives false here, so a control missing from the page fails the step.
    return wanted && focused(ui) == wanted;
}

void typeText(QmlHarness &ui, const QString &text)
{
    // One key click per character; only Latin-1 text types correctly, which covers the strings
    // used here.
    for (const QChar c : text)
        QTest::keyClick(ui.window(), char(c.toLatin1()));
}

} // namespace

class TestRoutingScreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Two installed applications and one the menus hide, in folders of the test's own.
        QVERIFY(m_data.isValid());
        // $XDG_DATA_HOME/applications is searched for desktop entries, and a subfolder becomes
        // part of the ID, with '/' replaced by '-', which gives app_org.example-Alpha.
        const QString apps = m_data.filePath(QStringLiteral("home/applications"));
        QVERIFY(QDir().mkpath(apps + QStringLiteral("/org.example")));
        // False when the file cannot be opened or the write is short.
        const auto write = [](const QString &path, const QByteArray &text) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        QVERIFY(write(apps + "/org.example/Alpha.desktop",
                      "[Desktop Entry]\nType=Application\nName=Alpha Browser\nName[tr]=Alfa "
                      "Tarayıcı\nIcon=alpha\nExec=alpha\n"));
        QVERIFY(write(apps + "/beta.desktop",
                      "[Desktop Entry]\nType=Application\nName=Beta Chat\nExec=beta\n"));
        // NoDisplay=true must keep this entry out of the list, as checked in the first test.
        QVERIFY(write(apps + "/hidden.desktop",
                      "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\n"));
        // Only the test's folder is searched: XDG_DATA_DIRS points at a folder that was never
        // created, so no system-wide applications appear.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.filePath(QStringLiteral("home"))));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(m_data.filePath(QStringLiteral("none"))));
    }

    // The keyboard test switches to Turkish, so each test starts in English.
    void init() { Tr::instance()->setLanguage(QStringLiteral("en")); }

    void choicesAreStoredAndReachTheTunnel()
    {
        SignedInPeer session(QJsonObject{{"email", "user@example.com"}});
        VpnController *vpn = VpnController::instance();
        // The scripted backend records the options of the running tunnel, so routing changes can
        // be read back from it.
        auto *core = new ScriptedCore;
        vpn->setBackend(core);
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("RoutingScreen"));
        QVERIFY2(page, qPrintable(ui.errors().join('\n')));
        QVERIFY(ui.waitForFrame());
        QVERIFY(quick::byName(page, "app_org.example-Alpha"));
        QVERIFY(quick::byName(page, "app_beta"));
        QVERIFY(!quick::byName(page, "app_hidden"));
        // The awaited result of connect must be null before the tunnel state is checked.
        QVERIFY(testing::wait(vpn->connect(QStringLiteral("vless://x@h:1"), QStringLiteral("A")))
                    .isNull());
        QTRY_COMPARE(vpn->state(), VpnController::VpnState::Connected);

        QVERIFY(quick::click(ui, quick::byName(page, "routingMode_except")));
        QTRY_COMPARE(vpn->routing(), VpnController::AppRouting::Except);
        // The hint text changes with the mode; "go directly" belongs to the Except mode.
        QVERIFY(quick::byName(page, "routingHint")
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("go directly")));
        QVERIFY(quick::click(ui, quick::byName(page, "app_beta")));
        // The list holds IDs, not display names: "beta" comes from beta.desktop.
        QTRY_COMPARE(vpn->selectedApps(), QStringList{QStringLiteral("beta")});
        // In force on the running tunnel, without a new start.
        QTRY_COMPARE(core->tunnelOptions().routing,
                     (AppRoutingChoice{AppRoutingMode::Except, {"beta"}, {}}));
        QVERIFY(quick::byName(page, "app_beta")->property("checked").toBool());
        // Awaited so the shared controller has no tunnel running when the next test starts.
        testing::wait(vpn->disconnect());
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void pageWorksFromTheKeyboard()
    {
        SignedInPeer session(QJsonObject{{"email", "user@example.com"}});
        VpnController *vpn = VpnController::instance();
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("RoutingScreen"));
        QVERIFY(page);
        ui.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(ui.window()));

        // The choice: Tab to it, Space picks it.
        QQuickItem *only = quick::byName(page, "routingMode_only");
        QVERIFY(tabTo(ui, only));
        // Space picks the focused choice, the same as a click.
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_COMPARE(vpn->routing(), VpnController::AppRouting::Only);

        // The search narrows the list as it is typed.
        QVERIFY(tabTo(ui, quick::byName(page, "appSearch")));
        // Beta disappears while typing, before Alpha is looked up, so Tab cannot land on a row
        // that has been filtered out.
        typeText(ui, QStringLiteral("alp"));
        QTRY_VERIFY(!quick::byName(page, "app_beta"));
        QQuickItem *alpha = quick::byName(page, "app_org.example-Alpha");
        QVERIFY(alpha);
        QVERIFY(tabTo(ui, alpha));
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_COMPARE(vpn->selectedApps(), QStringList{QStringLiteral("org.example-Alpha")});

        // A destination that is neither range nor name is refused with the reason and kept
        // out of the store; a good one is added, then removed again, all by keyboard.
        QQuickItem *field = quick::byName(page, "bypassField");
        QVERIFY(tabTo(ui, field));
        // The space and the slash make this neither an IPv4 range nor a host name.
        typeText(ui, QStringLiteral("not/a host"));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_VERIFY(quick::byName(page, "bypassError")->isVisible());
        QCOMPARE(quick::byName(page, "bypassError")->property("text").toString(),
                 QStringLiteral("“not/a host” is neither an IPv4 range nor a site name."));
        QVERIFY(vpn->bypassDestinations().isEmpty());
        // A refused entry stays in the field, and typeText only appends, so the field is cleared
        // by property first.
        field->setProperty("text", QString());
        typeText(ui, QStringLiteral("192.168.1.0/24"));
        QTest::keyClick(ui.window(), Qt::Key_Return);
        QTRY_COMPARE(vpn->bypassDestinations(), QStringList{QStringLiteral("192.168.1.0/24")});
        QVERIFY(!quick::byName(page, "bypassError")->isVisible());
        // An accepted entry empties the field, and the error hides again.
        QCOMPARE(field->property("text").toString(), QString());
        QQuickItem *remove = nullptr;
        // The remove button for the first entry appears only after the list updates, so the lookup
        // is retried until it succeeds.
        QTRY_VERIFY((remove = quick::byName(page, "bypassRemove_0")));
        QVERIFY(tabTo(ui, remove));
        QTest::keyClick(ui.window(), Qt::Key_Space);
        QTRY_VERIFY(vpn->bypassDestinations().isEmpty());

        // Names follow the language; screen readers get each box's application.
        Tr::instance()->setLanguage(QStringLiteral("tr"));
        // Both the field and the search are cleared, so Alpha is listed again under its new name.
        field->setProperty("text", QString());
        QQuickItem *search = quick::byName(page, "appSearch");
        search->setProperty("text", QString());
        // The Turkish name comes from the entry's Name[tr] key.
        QTRY_COMPARE(quick::byName(page, "app_org.example-Alpha")->property("text").toString(),
                     QStringLiteral("Alfa Tarayıcı"));
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

private:
    QTemporaryDir m_data;
};

QTEST_MAIN(TestRoutingScreen)
#include "tst_routing_screen.moc"
