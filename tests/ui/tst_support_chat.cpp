/*
 * Drives the support chat screen in the real QML against a scripted HTTP peer behind a signed-in
 * session. The tests cover the first load, empty and failed threads, which side each bubble takes
 * per language, the rules for sending, scrolling when new messages arrive, failed sends and the
 * size limits of the input field. Each test builds its own session and harness, and init resets
 * the language and dismisses any shown message so neither leaks between tests. Replies marked with
 * holdUntil stay back until their condition holds and releaseHeld is called, which lets a test
 * look at in-between states such as the spinner or a disabled send button.
 */
#include "core/i18n.h"
#include "screens/support/support_controller.h"
#include "state/app_state.h"
#include "support/qml_harness.h"
#include "support/quick_items.h"
#include "support/signed_in_peer.h"
#include "ui/message_host.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QarnPlugin)

namespace
{

// Sends one key click per character to the window, stopping at the terminating null, so the text
// reaches the focused item as real typing rather than as a property write.
void typeText(QmlHarness &ui, const char *text)
{
    for (const char *c = text; *c; ++c)
        QTest::keyClick(ui.window(), *c);
}

// Builds one thread entry in the shape the peer returns. admin true marks a staff message, which
// bubblesTakeTheirSide expects on the start side.
QJsonObject message(const QString &text, bool admin, const QString &at = "2031-01-02T08:05:00")
{
    return QJsonObject{{"text", text}, {"from_admin", admin}, {"at", at}};
}

// Wraps the entries under "messages" in a 200 JSON reply, the shape GET /me/support answers with.
HttpPeer::Reply threadReply(const QJsonArray &messages)
{
    return HttpPeer::json(200, QJsonObject{{"messages", messages}});
}

// The profile starts with support_unread at 2, so firstLoadShowsTheThreadAndClearsTheBadge can see
// it drop to 0 once the thread has loaded.
QJsonObject me()
{
    return QJsonObject{{"email", "user@example.com"}, {"support_unread", 2}};
}

} // namespace

// The support chat on the real QML, against a scripted peer.
class TestSupportChat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // init runs before every test function and every data row. English is restored here
        // because bubblesTakeTheirSide switches to Arabic or Turkish.
        Tr::instance()->setLanguage(QStringLiteral("en"));
        // Checks on MessageHost's shown and text then see only what the current test caused.
        MessageHost::instance()->dismiss();
    }

    void firstLoadShowsTheThreadAndClearsTheBadge()
    {
        SignedInPeer session(me());
        // The thread comes once the spinner was seen.
        auto seen = std::make_shared<bool>(false);
        HttpPeer::Reply held =
            threadReply({message("Hello", false), message("Hi, how can we help?", true)});
        // The lambda holds the shared flag by value, so the condition stays valid for as long as
        // the peer keeps the reply.
        held.holdUntil = [seen] { return *seen; };
        session.peer().on("GET", "/me/support", held);
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY2(page, qPrintable(ui.errors().join('\n')));
        // The thread reply is still held at this point, so the spinner has to be visible. A reply
        // sent at once could make this check race.
        QVERIFY(quick::byName(page, "supportSpinner")->isVisible());
        *seen = true;
        // Sends the held replies whose condition now holds, here the thread.
        session.peer().releaseHeld();
        QTRY_VERIFY(!quick::byName(page, "supportSpinner")->isVisible());
        // The badge count from me() is expected to be zeroed in AppState once the thread has been
        // read.
        QCOMPARE(AppState::instance()->me().value("support_unread").toInt(), 0);
        QQuickItem *list = quick::byName(page, "supportList");
        QVERIFY(list->isVisible());
        QCOMPARE(list->property("count").toInt(), 2);
        QVERIFY(!quick::byName(page, "supportEmpty")->isVisible());
        QVERIFY2(ui.errors().isEmpty(), qPrintable(ui.errors().join('\n')));
    }

    void emptyOrFailedThreadShowsTheInvitation_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shownMessage");
        // The 200 row returns an empty thread and expects no message at all. The 503 row expects
        // the invitation together with an error message.
        QTest::newRow("empty") << 200 << "";
        QTest::newRow("failed") << 503 << "A temporary server problem. Try again shortly.";
    }

    void emptyOrFailedThreadShowsTheInvitation()
    {
        QFETCH(int, status);
        SignedInPeer session(me());
        session.peer().on("GET", "/me/support",
                          status == 200 ? threadReply({})
                                        : HttpPeer::error(status, "server_error"));
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QTRY_VERIFY(quick::byName(page, "supportEmpty")->isVisible());
        QVERIFY(!quick::byName(page, "supportSpinner")->isVisible());
        QVERIFY(!quick::byName(page, "supportList")->isVisible());
        QFETCH(QString, shownMessage);
        if (shownMessage.isEmpty()) {
            // There is no message to wait for here, so a short fixed wait gives any message the
            // chance to appear before the test asserts that none was shown.
            QTest::qWait(100);
            QVERIFY(!MessageHost::instance()->shown());
        } else {
            QTRY_COMPARE(MessageHost::instance()->text(), shownMessage);
            QVERIFY(MessageHost::instance()->error());
        }
    }

    // Staff messages sit on the start side, the user's on the end side, mirrored in Arabic.
    void bubblesTakeTheirSide_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
        QTest::newRow("tr") << "tr";
    }

    void bubblesTakeTheirSide()
    {
        QFETCH(QString, language);
        // The language is set before the screen loads, so the layout direction holds from the
        // first frame.
        Tr::instance()->setLanguage(language);
        SignedInPeer session(me());
        session.peer().on("GET", "/me/support",
                          threadReply({message("Hello", false), message("Hi", true)}));
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QTRY_COMPARE(quick::byName(page, "supportList")->property("count").toInt(), 2);
        // Waits for a frame so that the bubbles are laid out before their positions are mapped to
        // the scene.
        QVERIFY(ui.waitForFrame());
        QQuickItem *mine = quick::byName(page, "userBubble");
        QQuickItem *staff = quick::byName(page, "adminBubble");
        QVERIFY(mine && staff);
        const qreal width = ui.window()->width();
        const qreal mineCentre = mine->mapToScene(QPointF(mine->width() / 2, 0)).x();
        const qreal staffCentre = staff->mapToScene(QPointF(staff->width() / 2, 0)).x();
        // Each bubble's horizontal centre is compared with the middle of the window. In English
        // and Turkish staff bubbles sit left of the middle and the user's right of it, and Arabic
        // swaps both sides.
        const bool rtl = language == "ar";
        QVERIFY2(rtl ? staffCentre > width / 2 : staffCentre < width / 2, "staff side");
        QVERIFY2(rtl ? mineCentre < width / 2 : mineCentre > width / 2, "user side");
        // A bubble may be at most 78% of the window wide, plus half a pixel for rounding. In a 400
        // px window that is 312.5 px.
        QVERIFY(mine->width() <= 0.78 * width + 0.5);
        QVERIFY(quick::byName(staff, "bubbleText"));
    }

    void sendingRules()
    {
        SignedInPeer session(me());
        // Both handlers hold messages by reference and GET returns its current contents, so a text
        // appended by POST shows up on the next reload.
        QJsonArray messages{message("Hello", true)};
        // A message's answer comes once the test has tried to send again meanwhile.
        auto triedAgain = std::make_shared<bool>(false);
        session.peer().on("GET", "/me/support",
                          [&](const HttpPeer::Request &) { return threadReply(messages); });
        session.peer().on("POST", "/me/support", [&, triedAgain](const HttpPeer::Request &r) {
            messages.append(message(r.json()["text"].toString(), false));
            HttpPeer::Reply reply = HttpPeer::json(200, QJsonObject{{"ok", true}});
            // The POST answer is held until triedAgain is set, which keeps the send in flight
            // while the test tries to send a second time.
            reply.holdUntil = [triedAgain] { return *triedAgain; };
            return reply;
        });
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QQuickItem *list = quick::byName(page, "supportList");
        QTRY_COMPARE(list->property("count").toInt(), 1);
        QQuickItem *field = quick::byName(page, "supportField");
        QQuickItem *send = quick::byName(page, "sendButton");

        // Blanks only: nothing is sent.
        field->setProperty("text", QStringLiteral("  \n\t "));
        // Nothing should be sent. The 150 ms wait gives a request the time to reach the peer if
        // one were made.
        QVERIFY(quick::click(ui, send));
        QTest::qWait(150);
        QCOMPARE(session.peer().count("POST", "/me/support"), 0);

        // Enter inserts a line break and does not send.
        field->setProperty("text", QString());
        // Gives the field focus so that the key clicks below land in it.
        field->forceActiveFocus();
        typeText(ui, "first");
        QTest::keyClick(ui.window(), Qt::Key_Return);
        typeText(ui, "second");
        QCOMPARE(field->property("text").toString(), QStringLiteral("first\nsecond"));
        QCOMPARE(session.peer().count("POST", "/me/support"), 0);

        // One message in flight at a time; the trimmed text goes out and the field empties.
        field->setProperty("text", QStringLiteral("  Need help \n"));
        QVERIFY(quick::click(ui, send));
        // While the POST is held, the send button is expected to be disabled.
        QTRY_VERIFY(!send->isEnabled());
        // Emitting clicked directly bypasses the disabled button, so the single POST counted below
        // shows that a second send is refused while one is in flight, not merely that the button
        // is greyed out.
        QMetaObject::invokeMethod(send, "clicked");
        *triedAgain = true;
        session.peer().releaseHeld();
        QTRY_VERIFY(send->isEnabled());
        QCOMPARE(session.peer().count("POST", "/me/support"), 1);
        // Only the trimmed text goes out: "  Need help \n" becomes "Need help".
        QCOMPARE(session.peer().requests("POST", "/me/support").at(0).json()["text"].toString(),
                 QStringLiteral("Need help"));
        QCOMPARE(field->property("text").toString(), QString());
        // The next reload returns the message appended by the POST handler, giving two entries.
        QTRY_COMPARE(list->property("count").toInt(), 2);
    }

    // The list follows the thread to its newest message only when the count changes; a reload
    // with the same messages leaves where the user scrolled to alone.
    void scrollFollowsOnlyNewMessages()
    {
        SignedInPeer session(me());
        QJsonArray messages;
        // Thirty entries alternating between staff and user make the list taller than its view, so
        // there is somewhere to scroll.
        for (int i = 0; i < 30; ++i)
            messages.append(message(QStringLiteral("Message %1").arg(i), i % 2 == 0));
        session.peer().on("GET", "/me/support",
                          [&](const HttpPeer::Request &) { return threadReply(messages); });
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QQuickItem *list = quick::byName(page, "supportList");
        // Builds a description of the scroll state, used only as the failure text.
        const auto where = [list] {
            return QStringLiteral("contentY %1 originY %2 contentHeight %3 height %4")
                .arg(list->property("contentY").toReal())
                .arg(list->property("originY").toReal())
                .arg(list->property("contentHeight").toReal())
                .arg(list->height());
        };
        QTRY_COMPARE(list->property("count").toInt(), 30);
        // The first load is expected to scroll the list to its newest message.
        QTRY_VERIFY2(list->property("atYEnd").toBool(), qPrintable(where()));

        auto *support = page->findChild<SupportController *>();
        QVERIFY(support);
        // A 200 ms poll interval lets several reloads happen within the test's time limits.
        support->setPollInterval(std::chrono::milliseconds(200));
        QVERIFY(ui.settle(1000)); // the scroll and its settling have run out
        // Back to the first message, as a user scrolling up would.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QVERIFY(ui.settle(100));
        // Returns the index of the delegate at x 10, one pixel below the top of the visible
        // content, or -1 if there is none.
        const auto topIndex = [list] {
            int index = -1;
            QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, 10),
                                      Q_ARG(qreal, list->property("contentY").toReal() + 1));
            return index;
        };
        QCOMPARE(topIndex(), 0);
        // Waits for at least three more reloads with the same 30 messages, after which the view
        // must still show the first message.
        const int loads = session.peer().count("GET", "/me/support");
        QTRY_VERIFY(session.peer().count("GET", "/me/support") >= loads + 3);
        QVERIFY(ui.settle(300));
        QCOMPARE(topIndex(), 0);

        // The next poll brings 31 messages. The change of count is expected to make the list
        // follow to the end again.
        messages.append(message(QStringLiteral("A new reply"), true));
        QTRY_COMPARE(list->property("count").toInt(), 31);
        QTRY_VERIFY2(list->property("atYEnd").toBool(), qPrintable(where()));
        QVERIFY(quick::withText(list, QStringLiteral("A new reply")));
    }

    void failedSendKeepsTheText()
    {
        SignedInPeer session(me());
        session.peer().on("GET", "/me/support", threadReply({}));
        // An empty thread, and a send that the peer refuses with 429.
        session.peer().on("POST", "/me/support", HttpPeer::error(429, "too_many_messages"));
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QTRY_VERIFY(quick::byName(page, "supportEmpty")->isVisible());
        QQuickItem *field = quick::byName(page, "supportField");
        field->setProperty("text", QStringLiteral("Hello?"));
        QVERIFY(quick::click(ui, quick::byName(page, "sendButton")));
        QTRY_COMPARE(MessageHost::instance()->text(),
                     QStringLiteral("Too many messages. Please wait a little."));
        QVERIFY(MessageHost::instance()->error());
        // After the failure the text stays in the field so it can be sent again.
        QCOMPARE(field->property("text").toString(), QStringLiteral("Hello?"));
        QTRY_VERIFY(quick::byName(page, "sendButton")->isEnabled());
    }

    void fieldTakesAtMost2000Characters()
    {
        SignedInPeer session(me());
        session.peer().on("GET", "/me/support", threadReply({}));
        QmlHarness ui;
        QQuickItem *page = ui.showPage(QStringLiteral("SupportScreen"));
        QVERIFY(page);
        QQuickItem *field = quick::byName(page, "supportField");
        // Writes 2500 characters as a property. The field is expected to keep only 2000 of them,
        // so the limit applies to writes from code as well as to typing.
        field->setProperty("text", QString(2500, QLatin1Char('x')));
        QCOMPARE(field->property("length").toInt(), 2000);
        // The field grows from one line to four, then scrolls.
        QQuickItem *box = quick::byName(page, "supportFieldBox");
        // Sets the text, lets the layout settle for 50 ms and returns the resulting height of the
        // box.
        const auto heightFor = [&](const QString &text) {
            field->setProperty("text", text);
            ui.settle(50);
            return box->height();
        };
        const qreal one = heightFor(QStringLiteral("1"));
        const qreal two = heightFor(QStringLiteral("1\n2"));
        const qreal four = heightFor(QStringLiteral("1\n2\n3\n4"));
        const qreal eight = heightFor(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8"));
        QVERIFY2(one < two && two < four,
                 qPrintable(QStringLiteral("%1 %2 %3 %4").arg(one).arg(two).arg(four).arg(eight)));
        // Eight lines may be at most 2 px taller than four, so the box stops growing at four lines
        // and the rest scrolls.
        QVERIFY2(qAbs(eight - four) <= 2, "four lines at most");
    }
};

QTEST_MAIN(TestSupportChat)
#include "tst_support_chat.moc"
