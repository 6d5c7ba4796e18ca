/*
 * Drives the real QML quota card, banner strip and shell tab bar against account data served by an
 * HttpPeer. Each test stores the JSON that the /me and /app/info handlers return, runs AppState's
 * refreshMe to completion, then shows a page through QmlHarness and reads item text, visibility
 * and colour by objectName. init gives every test a fresh data directory, an in-memory secure
 * store seeded with both tokens, and a peer whose handlers capture this, so they answer with
 * whatever me and info hold at request time. cleanup releases the harness, the peer and the data
 * directory in that order.
 */
#include "core/api.h"
#include "core/i18n.h"
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "screens/home/home_account.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/qml_harness.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

// Links the statically built QML module in, so the harness can load its types by name.
Q_IMPORT_QML_PLUGIN(QarnPlugin)

// The account side of the home tab (quota card, banners) and the shell's tab bar, on the real
// QML, with the account data answered by a scripted peer.
class TestHomeAccountUi : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScopedDataDir> data;
    std::unique_ptr<HttpPeer> peer;
    std::unique_ptr<QmlHarness> ui;
    // Answers for GET /me and GET /app/info; the peer handlers read these on each request, so they
    // only need setting before a refresh.
    QJsonObject me;
    QJsonObject info;

    // Both answers are stored before the refresh so the handlers return them, then the test blocks
    // until refreshMe has finished; appInfo defaults to an empty object.
    void load(const QJsonObject &account, const QJsonObject &appInfo = {})
    {
        me = account;
        info = appInfo;
        testing::wait(AppState::instance()->refreshMe());
    }
    // One servers entry; used is in bytes, so server(2, 0.25 * gib) reports a quarter GiB used
    // today, and enabled=false marks the server as refused.
    static QJsonObject server(int id, double used, bool enabled = true)
    {
        return {{"server_id", id},
                {"name", QStringLiteral("S%1").arg(id)},
                {"host", QStringLiteral("127.0.0.%1").arg(id)},
                {"available", true},
                {"enabled", enabled},
                {"links", QJsonArray{"vless://x@127.0.0.1:1"}},
                {"used_today_bytes", used}};
    }
    // A missing item yields a marker naming it instead of an empty string, so a failing QCOMPARE
    // shows which objectName was not found.
    QString textOf(const QString &name)
    {
        QQuickItem *item = ui->find(name);
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }
    bool shown(const QString &name)
    {
        QQuickItem *item = ui->find(name);
        return item && item->isVisible();
    }
    // Clicks the window at the item's centre, mapped from item to scene coordinates so layout
    // offsets and transforms are taken into account.
    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(ui->window(), Qt::LeftButton, {}, centre.toPoint());
    }

private Q_SLOTS:
    void init()
    {
        // English is set first so every formatted string compares against the English text below.
        Tr::instance()->setLanguage(QStringLiteral("en"));
        data = std::make_unique<ScopedDataDir>();
        peer = std::make_unique<HttpPeer>();
        // The store is built and seeded before Storage::init runs.
        auto secrets = std::make_shared<MemoryStore>();
        secrets->values.insert("access_token", "acc");
        secrets->values.insert("refresh_token", "ref");
        Storage::instance()->setSecureStore(secrets);
        testing::wait(Storage::instance()->init());
        Api::instance()->setBaseUrl(peer->baseUrl());
        peer->on("GET", "/me",
                 [this](const HttpPeer::Request &) { return HttpPeer::json(200, me); });
        peer->on("GET", "/app/info?platform=windows&version_code=2",
                 [this](const HttpPeer::Request &) { return HttpPeer::json(200, info); });
        ui = std::make_unique<QmlHarness>();
    }
    void cleanup()
    {
        ui.reset();
        peer.reset();
        data.reset();
    }

    void quotaCard_data()
    {
        // Bytes in one GiB; 1 GiB plus 0.25 GiB used of a 5 GB quota gives 1.25 GB used, 25% and
        // 3.75 GB left.
        const double gib = 1073741824.0;
        QTest::addColumn<QJsonObject>("account");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("figures");
        QTest::addColumn<bool>("finished");
        QTest::newRow("a quarter used over two servers")
            << QJsonObject{{"daily_quota_gb", 5},
                           {"servers", QJsonArray{server(1, gib), server(2, 0.25 * gib)}}}
            << "25%"
            << "3.75 GB left"
            << "1.25 GB / 5 GB" << false;
        // Six GB used of five: the percent is capped at 100% rather than 120%, and the status
        // switches to the used-up text.
        QTest::newRow("over the allowance, servers still enabled")
            << QJsonObject{{"daily_quota_gb", 5}, {"servers", QJsonArray{server(1, 6 * gib)}}}
            << "100%"
            << "Today's allowance is used up"
            << "6.00 GB / 5 GB" << true;
        // With its only server disabled the allowance counts as finished even though just 20% is
        // used.
        QTest::newRow("below the allowance, every server refused")
            << QJsonObject{{"daily_quota_gb", 5}, {"servers", QJsonArray{server(1, gib, false)}}}
            << "20%"
            << "Today's allowance is used up"
            << "1.00 GB / 5 GB" << true;
        // No quota and no servers: the percent reads 0% rather than anything derived from a zero
        // quota, and the figures read 0 B / 0 GB.
        QTest::newRow("no servers, no allowance") << QJsonObject{{"email", "x@y.z"}} << "0%"
                                                  << "0 B left"
                                                  << "0 B / 0 GB" << false;
    }
    void quotaCard()
    {
        QFETCH(QJsonObject, account);
        QFETCH(QString, percent);
        QFETCH(QString, status);
        QFETCH(QString, figures);
        QFETCH(bool, finished);
        load(account);
        HomeAccount home;
        QVERIFY(ui->showPage("QuotaCard", {{"quota", home.quota()}}));
        QCOMPARE(textOf("quotaPercent"), percent);
        QCOMPARE(textOf("quotaStatus"), status);
        QCOMPARE(textOf("quotaFigures"), figures);
        QCOMPARE(textOf("quotaPlan"), QStringLiteral("-"));
        // The warm colour marks a finished allowance, the dark one any other; the plan reads "-"
        // when the account has no plan.
        QCOMPARE(ui->find("quotaStatus")->property("color").value<QColor>(),
                 finished ? QColor("#FF6A4D") : QColor("#14283C"));
        QVERIFY(!shown("quotaBonus"));
        QCOMPARE(textOf("quotaFooter"), QStringLiteral("Renews every day at 03:00"));
    }

    void quotaPlanBonusAndFooter()
    {
        // Dates appear as yyyy-MM-dd HH:mm, and the plan expiry is put before the renewal footer
        // with a middle dot.
        load({{"plan", QJsonObject{{"name", "Gold"}, {"expires_at", "2031-03-05T14:30:00"}}},
              {"bonus", QJsonObject{{"daily_gb", 2.5}, {"until", "2031-01-02T08:05:00"}}}});
        HomeAccount home;
        QVERIFY(ui->showPage("QuotaCard", {{"quota", home.quota()}}));
        QCOMPARE(textOf("quotaPlan"), QStringLiteral("Gold"));
        QCOMPARE(textOf("quotaBonus"), QStringLiteral("🎁 Gift +2.5 GB/day until 2031-01-02 08:05"));
        QCOMPARE(textOf("quotaFooter"),
                 QStringLiteral("until 2031-03-05 14:30 · Renews every day at 03:00"));
    }

    // The Arabic sentence keeps the amount with its unit left to right.
    void arabicKeepsFiguresLeftToRight()
    {
        Tr::instance()->setLanguage(QStringLiteral("ar"));
        load({{"daily_quota_gb", 2}});
        HomeAccount home;
        const QString status = home.quota().value("status").toString();
        // U+2066 and U+2069 are the Unicode left-to-right isolate and pop-directional-isolate
        // marks around the amount.
        QVERIFY(status.contains(QStringLiteral("\u20662.00 GB\u2069")));
    }

    void bannersAndDismissal()
    {
        // Announcement 7's body repeats its title, so only the title shows; announcement 8 has a
        // different body, which is shown.
        load(
            {},
            {{"update", QJsonObject{{"available", true}, {"latest_version_name", "1.2.0"}}},
             {"announcements",
              QJsonArray{
                  QJsonObject{{"id", 7}, {"level", "info"}, {"title", "Hello"}, {"body", "Hello"}},
                  QJsonObject{
                      {"id", 8}, {"level", "warning"}, {"title", "Works"}, {"body", "Tonight"}}}}});
        HomeAccount home;
        // Banners takes the HomeAccount as a plain QObject* property.
        QVERIFY(ui->showPage("Banners", {{"account", QVariant::fromValue<QObject *>(&home)}}));
        QVERIFY(ui->waitForFrame());
        QVERIFY(shown("updateBanner"));
        QVERIFY(textOf("updateText").contains(QStringLiteral("1.2.0")));
        QCOMPARE(textOf("announcementTitle"), QStringLiteral("Hello"));
        QVERIFY(!shown("announcementBody")); // the body says nothing more than the title
        // Closing the first announcement brings up the next and records id 7 as seen.
        click(ui->find("announcementClose"));
        QTRY_COMPARE(textOf("announcementTitle"), QStringLiteral("Works"));
        QVERIFY(shown("announcementBody"));
        QCOMPARE(textOf("announcementBody"), QStringLiteral("Tonight"));
        // Ids are stored as strings; 8 is still on screen, so it is not in the list yet.
        QCOMPARE(Storage::instance()->getList("seen_announcements"), QStringList{"7"});
    }

    // A missing, null or zero unread count all hide the badge; only a positive count shows it.
    void shellBadgeAndTabs_data()
    {
        QTest::addColumn<QJsonObject>("account");
        QTest::addColumn<bool>("badge");
        QTest::newRow("no field") << QJsonObject{{"email", "a@b.c"}} << false;
        QTest::newRow("null") << QJsonObject{{"support_unread", QJsonValue::Null}} << false;
        QTest::newRow("zero") << QJsonObject{{"support_unread", 0}} << false;
        QTest::newRow("three") << QJsonObject{{"support_unread", 3}} << true;
    }
    void shellBadgeAndTabs()
    {
        QFETCH(QJsonObject, account);
        QFETCH(bool, badge);
        load(account);
        QQuickItem *shell = ui->showPage("Shell");
        QVERIFY2(shell, qPrintable(ui->errors().join('\n')));
        QCOMPARE(shell->property("currentIndex").toInt(), 0);
        QQuickItem *account2 = ui->find("tab_2");
        QVERIFY(account2);
        // findChild on the tab button reaches the badge inside that particular tab.
        QQuickItem *unread = account2->findChild<QQuickItem *>("unreadBadge");
        QVERIFY(unread);
        QCOMPARE(unread->isVisible(), badge);
        if (badge)
            QCOMPARE(account2->findChild<QQuickItem *>("unreadCount")->property("text").toString(),
                     QStringLiteral("3"));
        // Clicking a tab button sets the shell's currentIndex to that tab's index.
        click(account2);
        QCOMPARE(shell->property("currentIndex").toInt(), 2);
        click(ui->find("tab_0"));
        QCOMPARE(shell->property("currentIndex").toInt(), 0);
    }
};

QTEST_MAIN(TestHomeAccountUi)
#include "tst_home_account_ui.moc"
