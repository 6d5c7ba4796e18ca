// What a screen reader gets from every screen, in each language: the accessibility tree walked
// through QAccessible interfaces, as the platform bridge walks it.
#include "core/i18n.h"
#include "support/accessible_tree.h"
#include "support/home_fixture.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/speed_server.h"
#include "support/speed_tab_host.h"
#include "ui/message_host.h"

#include <QAccessible>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>
#include <functional>

// Links the statically built QML module into the test binary, so its types resolve when pages
// load.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

// The platform's accessibility bridge on, as with a screen reader running (before the
// application object exists).
static const bool kAccessibilityOn = accessible::alwaysOn();

namespace
{

using accessible::Node;

// Account answer that fills every list on the screens checked: three servers, one upcoming server
// with names per language, and two devices, the second carrying only an id and a platform.
QJsonObject fullMe()
{
    return QJsonObject{
        {"email", "user@example.com"},
        {"plan", QJsonObject{{"name", "Premium"}}},
        {"daily_quota_gb", 5},
        {"max_devices", 3},
        {"referral", QJsonObject{{"code", "QARN42"}, {"count", 2}}},
        {"support_unread", 2},
        {"servers", QJsonArray{HomeFixture::server(1, "Frankfurt", "de", "low"),
                               HomeFixture::server(2, "Istanbul", "tr", "medium"),
                               HomeFixture::server(3, "Paris", "fr", {}, false)}},
        {"upcoming_servers",
         QJsonArray{QJsonObject{{"country_code", "jp"},
                                {"names", QJsonObject{{"en", "Tokyo"}, {"ar", "طوكيو"},
                                                      {"tr", "Tokyo"}}}}}},
        {"devices", QJsonArray{QJsonObject{{"id", 1}, {"name", "Desk"}, {"platform", "windows"},
                                           {"current", true}},
                               QJsonObject{{"id", 2}, {"platform", "ios"}}}},
    };
}

// Server info that makes the shell show an update notice and one announcement; the announcement's
// title is expected as a button on the shell screen.
QJsonObject infoWithNotices()
{
    return QJsonObject{
        {"update", QJsonObject{{"available", true}, {"latest_version_name", "1.2.0"}}},
        {"announcements", QJsonArray{QJsonObject{{"id", 7},
                                                 {"level", "info"},
                                                 {"title", "Maintenance tonight"},
                                                 {"body", "From 02:00"}}}}};
}

// Every built-in text in every language, to tell a name of the wrong language.
QHash<QString, QSet<QString>> languagesOfTexts()
{
    // Switches through every supported language and maps each translated text to the set of
    // languages that produce it; a text identical in two languages maps to both and is accepted in
    // either.
    QHash<QString, QSet<QString>> out;
    const QString before = Tr::instance()->language();
    for (const QString &lang : Tr::supportedLanguages()) {
        Tr::instance()->setLanguage(lang);
        for (const QString &key : Tr::keys())
            out[Tr::instance()->t(key)].insert(lang);
    }
    // The language is put back, so building this table does not change the language the first test
    // starts in.
    Tr::instance()->setLanguage(before);
    return out;
}

bool hasArabicLetter(const QString &text)
{
    // Any character in the U+0600 to U+06FF block counts; ASCII digits and Latin letters alone do
    // not.
    static const QRegularExpression arabic(QStringLiteral("[\\x{0600}-\\x{06FF}]"));
    return arabic.match(text).hasMatch();
}

// "Role:key" (the key's text in the current language), "Role:=text" (a literal, such as a
// server's name) or "Role:^key" (a name that starts with the key's text).
bool present(const QList<Node> &nodes, const QString &expected, QString *wanted)
{
    // The role is everything before the first colon; with no colon indexOf gives -1, so role and
    // want both become the whole entry.
    const qsizetype colon = expected.indexOf(QLatin1Char(':'));
    const QString role = expected.left(colon);
    QString want = expected.mid(colon + 1);
    bool prefix = false;
    // Worked case: "Button:^server" gives role Button, prefix on, and want set to the current
    // translation of server, so any Button whose name starts with that text matches.
    if (want.startsWith(QLatin1Char('='))) {
        want = want.mid(1);
    } else if (want.startsWith(QLatin1Char('^'))) {
        prefix = true;
        want = Tr::instance()->t(want.mid(1));
    } else {
        want = Tr::instance()->t(want);
    }
    *wanted = role + QStringLiteral(" \"") + want + QLatin1Char('"');
    for (const Node &node : nodes) {
        if (accessible::roleName(node.role) != role)
            continue;
        if (prefix ? node.name.startsWith(want) : node.name == want)
            return true;
    }
    return false;
}

} // namespace

// Shows each screen in each language with the accessibility bridge on, and drives assistive
// actions and update events on the real QML pages. A fresh fixture and harness are built for every
// test function, and the harness is created only after the fixture holds its info, account and
// choice.
class TestAccessibility : public QObject
{
    Q_OBJECT

    std::unique_ptr<HomeFixture> fx;
    std::unique_ptr<QmlHarness> ui;
    // Built once in initTestCase; maps a translated text to the languages it belongs to.
    QHash<QString, QSet<QString>> textLanguages;

    // Opens the server sheet by clicking the home tab's server card, waits for the popup, then
    // settles the harness; a missing item or a timeout yields false.
    bool openSheet()
    {
        QQuickItem *tab = ui->showPage(QStringLiteral("HomeTab"));
        QQuickItem *card = tab ? quick::byName(tab, QStringLiteral("serverCard")) : nullptr;
        return card && quick::click(*ui, card)
               && QTest::qWaitFor([this] { return quick::popupOpen(*ui, "serverSheet"); })
               && ui->settle(500);
    }
    // Opens the logout dialog from the settings tab's logout button, in the same way openSheet
    // opens the server sheet.
    bool openLogoutDialog()
    {
        QQuickItem *tab = ui->showPage(QStringLiteral("SettingsTab"));
        QQuickItem *button = tab ? quick::byName(tab, QStringLiteral("logoutButton")) : nullptr;
        return button && quick::click(*ui, button)
               && QTest::qWaitFor([this] { return quick::popupOpen(*ui, "logoutDialog"); })
               && ui->settle(400);
    }
    // Picks the sign-in or register form through the auth controller's registering property;
    // setProperty, and so this, reports false when the controller does not declare that property.
    bool signInMode(bool registering)
    {
        QQuickItem *page = ui->showPage(QStringLiteral("AuthScreen"));
        QObject *auth = page ? page->property("controller").value<QObject *>() : nullptr;
        return auth && auth->setProperty("registering", registering) && ui->settle(300);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The bus must exist before any accessible interface is queried; without it every test is
        // stopped up front with a hint.
        QVERIFY2(accessible::startBus(), "no accessibility bus (at-spi2-core)");
        textLanguages = languagesOfTexts();
    }
    void init()
    {
        // Each test starts from the same info, account and choice 0, so screens never depend on
        // what an earlier test left.
        fx = std::make_unique<HomeFixture>();
        fx->setInfo(infoWithNotices());
        fx->setMe(fullMe());
        fx->setChoice(0);
        ui = std::make_unique<QmlHarness>();
    }
    void cleanup()
    {
        // The harness is destroyed before the fixture it was built over, and the language is reset
        // so a test that switched it does not affect the next.
        ui.reset();
        fx.reset();
        Tr::instance()->setLanguage(QStringLiteral("en"));
    }

    void everyControlIsNamedInTheLanguage_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QStringList>("expected");
        // Data shown as it is (addresses, server and plan names) may be in any script.
        QTest::addColumn<QStringList>("data");

        // The three language chips are expected on each screen that lets the language change: sign
        // in, register and settings.
        const QStringList chips{"RadioButton:language_ar", "RadioButton:language_en",
                                "RadioButton:language_tr"};
        struct Screen {
            const char *name;
            QStringList expected;
            QStringList data;
        };
        // Each expected entry uses present's syntax: key, =literal or ^prefix. maintenance expects
        // nothing extra and still has to pass the general checks, including more than three shown
        // nodes.
        const QList<Screen> screens{
            {"signIn",
             chips + QStringList{"PageTab:login", "PageTab:create_account", "EditableText:email",
                                 "EditableText:password", "Button:show_password",
                                 "CheckBox:remember_me", "Button:forgot_password",
                                 "Button:login"},
             {}},
            {"register",
             chips + QStringList{"EditableText:email", "EditableText:email_confirm",
                                 "EditableText:password", "Button:have_invite_code",
                                 "Button:create_account"},
             {}},
            {"verify", {"EditableText:code", "Button:verify", "Button:use_other_email"}, {}},
            {"forgot", {"Button:back", "EditableText:email", "Button:send_code"}, {}},
            {"offline", {"Button:retry"}, {}},
            {"maintenance", {}, {}},
            {"forceUpdate", {"Button:update_now"}, {}},
            {"shell",
             {"PageTab:tab_home", "PageTab:tab_speed", "PageTab:tab_account",
              "PageTab:tab_settings", "Button:connect", "Button:^server", "Button:close",
              "Button:=Maintenance tonight"},
             {"Maintenance tonight"}},
            {"serverSheet",
             {"ListItem:auto_server", "ListItem:=Frankfurt", "ListItem:=Istanbul",
              "ListItem:=Paris"},
             {"Frankfurt", "Istanbul", "Paris", "Tokyo", "Maintenance tonight"}},
            {"speed", {"Button:speed_go"}, {}},
            {"account", {"Button:invite_title", "Button:support_title", "Button:devices_title"}, {}},
            {"settings",
             chips + QStringList{"CheckBox:auto_connect", "Link:website", "Link:privacy",
                                 "Link:terms", "Button:logout"},
             {}},
            {"logoutDialog", {"Button:cancel", "Button:logout"}, {}},
            {"devices", {"Button:back", "Button:remove"}, {}},
            {"invite", {"Button:back", "Button:copy", "Button:share"}, {"QARN42"}},
            {"support", {"Button:back", "EditableText:support_hint", "Button:send"}, {}},
        };
        // Rows are named screen-lang, for example serverSheet-ar; 16 screens times 3 languages
        // give 48 rows.
        for (const Screen &screen : screens) {
            for (const char *lang : {"ar", "en", "tr"}) {
                QTest::addRow("%s-%s", screen.name, lang)
                    << QString::fromLatin1(screen.name) << QString::fromLatin1(lang)
                    << screen.expected << screen.data;
            }
        }
    }

    void everyControlIsNamedInTheLanguage()
    {
        QFETCH(QString, screen);
        QFETCH(QString, lang);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, data);
        // The language is set before the page is shown, so each binding is evaluated in that
        // language from the start.
        Tr::instance()->setLanguage(lang);

        // Every screen named in the data needs an entry here, since value() returns an empty
        // std::function for a missing key.
        const QHash<QString, std::function<bool()>> show{
            {"signIn", [this] { return signInMode(false); }},
            {"register", [this] { return signInMode(true); }},
            {"verify", [this] { return ui->showPage("VerifyScreen") != nullptr; }},
            {"forgot", [this] { return ui->showPage("ForgotScreen") != nullptr; }},
            {"offline", [this] { return ui->showPage("OfflineScreen") != nullptr; }},
            {"maintenance", [this] { return ui->showPage("MaintenanceScreen") != nullptr; }},
            {"forceUpdate", [this] { return ui->showPage("ForceUpdateScreen") != nullptr; }},
            {"shell", [this] { return ui->showPage("Shell") && ui->settle(300); }},
            {"serverSheet", [this] { return openSheet(); }},
            {"speed", [this] { return showSpeedTab(*ui) != nullptr; }},
            {"account", [this] { return ui->showPage("AccountTab") != nullptr; }},
            {"settings", [this] { return ui->showPage("SettingsTab") != nullptr; }},
            {"logoutDialog", [this] { return openLogoutDialog(); }},
            {"devices", [this] { return ui->showPage("DevicesScreen") && ui->settle(300); }},
            {"invite", [this] { return ui->showPage("InviteScreen") != nullptr; }},
            {"support", [this] { return ui->showPage("SupportScreen") && ui->settle(300); }},
        };
        // On failure the QML errors the harness collected become the message.
        QVERIFY2(show.value(screen)(), qPrintable(ui->errors().join('\n')));
        // Waits for a rendered frame so the accessible tree reflects the shown page.
        QVERIFY(ui->waitForFrame());

        const QList<Node> nodes = accessible::shownNodes(ui->window());
        // More than three nodes guards against an empty or half-built tree passing every per-node
        // check with nothing to check.
        QVERIFY(nodes.size() > 3);
        QStringList faults;
        // Faults are collected instead of failing at the first, so one run reports every problem
        // on the screen, followed by the whole tree.
        for (const Node &node : nodes) {
            // Decorative nodes are reported whatever their role; the naming checks below apply
            // only to interactive roles.
            if (accessible::decorative(node))
                faults << QStringLiteral("decorative in the tree: ") + accessible::describe(node);
            if (!accessible::interactive(node.role))
                continue;
            // A blank name is reported once, and the node skips the language checks, which would
            // only repeat the fault.
            if (node.name.trimmed().isEmpty()) {
                faults << QStringLiteral("no name: ") + accessible::describe(node);
                continue;
            }
            // The product's name names the pages without a title of their own.
            if (data.contains(node.name) || node.name == QLatin1String("QarnVPN"))
                continue;
            // A name the translation table does not know passes this check; a known one must
            // belong to the current language. Worked case: on an en row, a button carrying the
            // Turkish text of a key whose translations differ has languages {tr} and is reported.
            const QSet<QString> langs = textLanguages.value(node.name);
            if (!langs.isEmpty() && !langs.contains(lang))
                faults << QStringLiteral("other language: ") + accessible::describe(node);
            // In Arabic even names outside the table must contain an Arabic letter, which catches
            // untranslated literals that the previous check lets through.
            if (lang == QLatin1String("ar") && !hasArabicLetter(node.name))
                faults << QStringLiteral("not Arabic: ") + accessible::describe(node);
        }
        // Each expected entry is looked up on its own; each one not found adds one line naming its
        // role and resolved text.
        for (const QString &entry : expected) {
            QString wanted;
            if (!present(nodes, entry, &wanted))
                faults << QStringLiteral("missing: ") + wanted;
        }
        // The full tree, one described node per line, is printed only when there is a fault.
        if (!faults.isEmpty()) {
            QStringList tree;
            for (const Node &node : nodes)
                tree << QStringLiteral("  ") + accessible::describe(node);
            QFAIL(qPrintable(faults.join('\n') + QStringLiteral("\ntree:\n") + tree.join('\n')));
        }
    }

    // The password field is read by its label and as a password field, hidden or shown, in
    // every language; what was typed stays out of its accessible text while hidden (the mask is
    // read instead, one mark a letter).
    void passwordFieldIsNamedAndSecret_data()
    {
        // One row per language; the label read out differs in each.
        QTest::addColumn<QString>("lang");
        for (const char *lang : {"ar", "en", "tr"})
            QTest::newRow(lang) << QString::fromLatin1(lang);
    }
    void passwordFieldIsNamedAndSecret()
    {
        // The language is set before the auth screen is shown, so the label is built in it.
        QFETCH(QString, lang);
        Tr::instance()->setLanguage(lang);
        QVERIFY(signInMode(false));
        QQuickItem *page = ui->find(QStringLiteral("authScreen"));
        // The controller holds passwordShown, which switches the mask in the loop below.
        QObject *auth = page->property("controller").value<QObject *>();
        QQuickItem *input = ui->find(QStringLiteral("passwordFieldInput"));
        QVERIFY(auth && input);
        // Eight characters are typed, so both masked and shown text must report a character count
        // of 8.
        input->setProperty("text", QStringLiteral("hunter22"));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(input);
        QVERIFY(iface);
        const QString name = Tr::instance()->t(QStringLiteral("password"));
        QAccessibleTextInterface *text = iface->textInterface();
        QVERIFY(text);
        // Hidden, shown, hidden again: the last pass checks that hiding after showing masks the
        // text once more.
        for (const bool shown : {false, true, false}) {
            QVERIFY(auth->setProperty("passwordShown", shown));
            QCOMPARE(iface->role(), QAccessible::EditableText);
            // The name stays the translated password label whether the text is hidden or shown.
            QCOMPARE(iface->text(QAccessible::Name), name);
            // passwordEdit must be set exactly while the text is hidden.
            QCOMPARE(iface->state().passwordEdit, !shown);
            // While hidden, the expected value is the field's own displayText, its mask, so the
            // check does not depend on which mark the style uses.
            const QString seen = shown ? QStringLiteral("hunter22")
                                       : input->property("displayText").toString();
            // Without this, a hidden field whose displayText still held the typed text would pass
            // the comparisons below by matching itself.
            QVERIFY(!seen.contains(QLatin1String("hunter")) || shown);
            QCOMPARE(iface->text(QAccessible::Value), seen);
            // Hidden or shown, the length stays 8: one mask mark per typed letter.
            QCOMPARE(text->characterCount(), 8);
            QCOMPARE(text->text(0, text->characterCount()), seen);
        }
    }

    // A screen reader's press and toggle actions act on Qt Quick Controls buttons as a click
    // does: the sign-in button submits (its empty fields get their messages), the check box's
    // change reaches the form, and a flat button opens its page.
    void assistantActionsClickButtons()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        QVERIFY(signInMode(false));
        QObject *auth = ui->find(QStringLiteral("authScreen"))->property("controller").value<QObject *>();
        // act runs a named accessible action only when the item exposes it, so a missing item,
        // interface or action gives false rather than a crash.
        auto act = [](QQuickItem *item, const QString &action) {
            QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
            QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
            if (!actions || !actions->actionNames().contains(action))
                return false;
            actions->doAction(action);
            return true;
        };
        // The email field's error starts hidden; pressing submit with empty fields must reveal it.
        QQuickItem *error = ui->find(QStringLiteral("emailFieldError"));
        QVERIFY(error && !error->isVisible());
        // submitButton, rememberBox and forgotButton are found by object name, so the test does
        // not depend on the texts shown.
        QVERIFY(act(ui->find(QStringLiteral("submitButton")),
                    QAccessibleActionInterface::pressAction()));
        QTRY_VERIFY(error->isVisible());

        // Toggled or pressed, the check box's change reaches the form (as a click's does).
        const bool remember = auth->property("remember").toBool();
        // The starting value is read rather than assumed; toggle and then press each flip it once,
        // bringing it back to that value, and polling allows for a delayed update.
        QVERIFY(act(ui->find(QStringLiteral("rememberBox")),
                    QAccessibleActionInterface::toggleAction()));
        QTRY_COMPARE(auth->property("remember").toBool(), !remember);
        QVERIFY(act(ui->find(QStringLiteral("rememberBox")),
                    QAccessibleActionInterface::pressAction()));
        QTRY_COMPARE(auth->property("remember").toBool(), remember);

        // Pressing the forgot button must push exactly one page onto the navigator.
        QObject *navigator = ui->window()->property("navigator").value<QObject *>();
        const int depth = navigator->property("depth").toInt();
        QVERIFY(act(ui->find(QStringLiteral("forgotButton")),
                    QAccessibleActionInterface::pressAction()));
        QTRY_COMPARE(navigator->property("depth").toInt(), depth + 1);
    }

    // A screen reader hears a change through the element it is on: the connect button's name and
    // description (its state line), the state line's own text, and the message bar, which shows
    // up as an alert holding the message.
    void changesReachTheScreenReader()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        // Static because installUpdateHandler takes a plain function pointer, so the captureless
        // lambda can only reach storage outside itself; QPointer turns entries for deleted objects
        // into null.
        static QList<QPair<QAccessible::Event, QPointer<QObject>>> events;
        // Cleared first, since the static list outlives a single run.
        events.clear();
        QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            events.append({event->type(), event->object()});
        });
        // An event counts only if both its type and its object match.
        auto heard = [](QAccessible::Event type, QObject *object) {
            for (const auto &e : events) {
                if (e.first == type && e.second == object)
                    return true;
            }
            return false;
        };
        QQuickItem *tab = ui->showPage(QStringLiteral("HomeTab"));
        QVERIFY(tab);
        QQuickItem *button = quick::byName(tab, QStringLiteral("connectButton"));
        QQuickItem *line = quick::byName(tab, QStringLiteral("stateText"));
        QVERIFY(button && line);
        QAccessibleInterface *buttonIface = QAccessible::queryAccessibleInterface(button);
        // Before any report, the button reads Connect with Not connected as its description.
        QCOMPARE(buttonIface->text(QAccessible::Name), QStringLiteral("Connect"));
        QCOMPARE(buttonIface->text(QAccessible::Description), QStringLiteral("Not connected"));

        // Reports a connected state with 7 seconds elapsed, which both the description and the
        // state line show as 00:00:07.
        fx->report(QStringLiteral("CONNECTED"), 7);
        // The name changes asynchronously, so it is polled; once it has changed, the description
        // and the recorded events are checked directly.
        QTRY_COMPARE(buttonIface->text(QAccessible::Name), QStringLiteral("Disconnect"));
        QCOMPARE(buttonIface->text(QAccessible::Description),
                 QStringLiteral("Connected & secure · 00:00:07"));
        // Both the name and the description change must have been signalled on the button itself,
        // not only changed in value.
        QVERIFY(heard(QAccessible::NameChanged, button));
        QVERIFY(heard(QAccessible::DescriptionChanged, button));
        QCOMPARE(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name),
                 QStringLiteral("Connected & secure · 00:00:07"));
        QVERIFY(heard(QAccessible::NameChanged, line));

        // Cleared so that only events from showing the message count.
        events.clear();
        MessageHost::instance()->show(QStringLiteral("No server is available right now."), true);
        QQuickItem *bar = ui->find(QStringLiteral("messageBar"));
        QVERIFY(bar);
        // The bar may appear after a delay, so its show event is polled.
        QTRY_VERIFY(heard(QAccessible::ObjectShow, bar));
        QAccessibleInterface *barIface = QAccessible::queryAccessibleInterface(bar);
        // The bar is exposed as an alert whose name is the message text.
        QCOMPARE(barIface->role(), QAccessible::AlertMessage);
        QCOMPARE(barIface->text(QAccessible::Name), QStringLiteral("No server is available right now."));
        // The handler is removed so later tests do not append to the static list.
        QAccessible::installUpdateHandler(nullptr);
    }

    // The speed test's phase and result are texts that follow the run; focus moves from the start
    // button to Stop and then to "Test again", beside the results.
    void speedRunIsFollowedFromTheKeyboard()
    {
        Tr::instance()->setLanguage(QStringLiteral("en"));
        SpeedServer server;
        // A 200000-byte cap on each download body keeps the run within the 60 s wait below.
        server.setDownloadBodyCap(200000);
        // The speed test's server base is taken from this variable, so it is set before the tab is
        // shown.
        qputenv("QARN_SPEEDTEST_BASE", server.url().toString().toUtf8());
        QQuickItem *tab = showSpeedTab(*ui);
        QVERIFY(tab);
        QQuickItem *start = quick::byName(tab, QStringLiteral("speedStart"));
        QVERIFY(start);
        // Focus is given with TabFocusReason, as keyboard navigation would give it, and Space then
        // presses the focused start button.
        start->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(ui->window(), Qt::Key_Space);
        QQuickItem *status = quick::byName(tab, QStringLiteral("speedStatus"));
        QAccessibleInterface *statusIface = QAccessible::queryAccessibleInterface(status);
        // Focus moving to Stop is the first sign that the run started.
        QTRY_VERIFY(ui->window()->activeFocusItem() == quick::byName(tab, "speedStop"));
        // Checked once, right after focus moves, while the run is still measuring.
        QVERIFY(statusIface->text(QAccessible::Name).startsWith(QStringLiteral("Measuring")));
        // Up to 60 s for the whole run; focus landing on Test again marks its end.
        QTRY_VERIFY_WITH_TIMEOUT(ui->window()->activeFocusItem()
                                     == quick::byName(tab, "speedAgain"),
                                 60000);
        QCOMPARE(statusIface->text(QAccessible::Name), QStringLiteral("Test complete"));
        QQuickItem *download = quick::byName(tab, QStringLiteral("metricDownloadValue"));
        QVERIFY(download);
        // The download value's accessible name must equal its visible text, so the number is read
        // aloud as it is shown.
        QCOMPARE(QAccessible::queryAccessibleInterface(download)->text(QAccessible::Name),
                 download->property("text").toString());
        // Unset so the override does not reach later tests.
        qunsetenv("QARN_SPEEDTEST_BASE");
    }
};

// QTEST_MAIN creates the application; kAccessibilityOn is a static, so it is initialised before
// that.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
