/*
 * Checks Storage, which keeps typed preferences in a settings file under a per-test data folder
 * and its secrets in a secure store. Here the store is an in-memory MemoryStore whose values and
 * failing flag the tests read and set directly. init() gives each test a fresh folder and store,
 * and reopen() builds a new Storage over the same folder and store, as an app restart would. The
 * tests cover defaults, type checks on reads, unreadable settings files, path-free error texts,
 * and how login, tokens and the device id are kept.
 */
#include "core/storage.h"
#include "platform/securestore/memory_store.h"
#include "support/coro_wait.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

// Preferences (typed, persisted under QARN_DATA_DIR) and the secret operations, over an
// in-memory secure store. The real keychain is covered by tst_keychain_store.
class TestStorage : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScopedDataDir> dataDir;
    // Replaced by each reopen(); the old instance is destroyed when the new one is assigned.
    std::unique_ptr<Storage> storage;
    // Shared by every Storage built in a test, so secrets outlive reopen().
    std::shared_ptr<MemoryStore> secrets;

    void reopen()
    {
        storage = std::make_unique<Storage>();
        // The secure store is attached before init() is awaited, the same order used wherever a
        // Storage is built here.
        storage->setSecureStore(secrets);
        testing::wait(storage->init());
    }

    void writeSettingsFile(const QByteArray &json)
    {
        QFile file(storage->settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

private Q_SLOTS:
    void init()
    {
        dataDir = std::make_unique<ScopedDataDir>();
        secrets = std::make_shared<MemoryStore>();
        reopen();
    }

    void cleanup()
    {
        // The Storage is destroyed before the data folder is removed.
        storage.reset();
        dataDir.reset();
    }

    void defaultsWhenNothingIsStored()
    {
        QVERIFY(storage->settingsPath().startsWith(dataDir->path()));
        QCOMPARE(storage->getBool("auto_connect"), false);
        QCOMPARE(storage->rememberMe(), true);
        QCOMPARE(storage->getList("seen_announcements"), QStringList());
        QCOMPARE(storage->getInt("server_choice"), std::nullopt);
        QCOMPARE(storage->getString("lang"), std::nullopt);
        QCOMPARE(storage->savedEmail(), std::nullopt);
        QCOMPARE(testing::wait(storage->savedPassword()), std::nullopt);
        QCOMPARE(testing::wait(storage->accessToken()), std::nullopt);
    }

    void valuesSurviveARestartWithTheirTypes()
    {
        testing::wait(storage->setString("lang", "tr"));
        testing::wait(storage->setBool("auto_connect", true));
        // 9007199254740993 is 2^53 + 1, which a double would round to 2^53, so it must be stored
        // and read back as an integer.
        testing::wait(storage->setInt("server_choice", 9007199254740993LL)); // beyond a double
        testing::wait(storage->setList("seen_announcements", {"7", "8"}));
        testing::wait(storage->setList("routing_apps", {}));
        reopen();
        QCOMPARE(storage->getString("lang"), std::optional<QString>("tr"));
        QCOMPARE(storage->getBool("auto_connect"), true);
        QCOMPARE(storage->getInt("server_choice"), std::optional<qint64>(9007199254740993LL));
        QCOMPARE(storage->getList("seen_announcements"), QStringList({"7", "8"}));
        QCOMPARE(storage->getList("routing_apps"), QStringList());
    }

    void wrongTypeIsAFailure_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("getter");
        QTest::newRow("string read as bool") << QByteArray(R"({"k":"true"})") << "bool";
        QTest::newRow("number read as bool") << QByteArray(R"({"k":1})") << "bool";
        QTest::newRow("string read as int") << QByteArray(R"({"k":"5"})") << "int";
        QTest::newRow("fraction read as int") << QByteArray(R"({"k":5.5})") << "int";
        QTest::newRow("bool read as string") << QByteArray(R"({"k":true})") << "string";
        QTest::newRow("string read as list") << QByteArray(R"({"k":"a,b"})") << "list";
        QTest::newRow("mixed list") << QByteArray(R"({"k":["a",1]})") << "list";
    }

    void wrongTypeIsAFailure()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, getter);
        writeSettingsFile(file);
        reopen();
        // Each row stores key k in a JSON type its getter refuses, including a string that looks
        // like the right value and a list with one wrong element. The read must throw, not
        // convert.
        QVERIFY_THROWS_EXCEPTION(StorageTypeError, {
            if (getter == "bool")
                storage->getBool("k");
            else if (getter == "int")
                storage->getInt("k");
            else if (getter == "string")
                storage->getString("k");
            else
                storage->getList("k");
        });
    }

    // An unreadable file is reported, kept aside as it was, and the preferences start afresh:
    // later writes succeed and survive a restart.
    void unreadableFileIsKeptAsideAndWritesWork()
    {
        writeSettingsFile("{not json");
        // Built by hand instead of with reopen(), so the error thrown by init() can be caught and
        // examined.
        storage = std::make_unique<Storage>();
        storage->setSecureStore(secrets);
        QString reported;
        try {
            testing::wait(storage->init());
        } catch (const qarn::Error &e) {
            reported = QString::fromUtf8(e.what());
        }
        QVERIFY(!reported.isEmpty());
        QVERIFY2(!reported.contains(dataDir->path()), qPrintable(reported));
        QCOMPARE(storage->getString("lang"), std::nullopt);
        // Exactly one copy is set aside under a timestamped name, and it holds the unreadable
        // bytes unchanged.
        const QStringList aside = QDir(dataDir->path())
                                      .entryList({"settings.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(QDir(dataDir->path()).filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{not json"));

        // Preferences start empty, ordinary writes go to a new file, and the next reopen() reads
        // them back.
        testing::wait(storage->setString("lang", "tr"));
        testing::wait(storage->saveLogin("a@b.co", "secret", true));
        reopen();
        QCOMPARE(storage->getString("lang"), std::optional<QString>("tr"));
        QCOMPARE(storage->savedEmail(), std::optional<QString>("a@b.co"));
    }

    // An unreadable file that cannot be moved aside (here: every name it would take is in use,
    // which stops root as well as a read-only folder stops a user) is never written over: the
    // run keeps its preferences in memory, says so once, and later writes neither fail nor
    // touch the file.
    void unreadableFileThatCannotMoveIsNeverOverwritten()
    {
        writeSettingsFile("{not json");
        const QDir dir(dataDir->path());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Takes every name from 5 s before to 119 s after now, in UTC with one-second steps in the
        // yyyyMMdd-HHmmss form, so any aside name produced during that span collides.
        for (int s = -5; s < 120; ++s) {
            const QString taken = QStringLiteral("settings.json.unreadable-") +
                                  now.addSecs(s).toString(QStringLiteral("yyyyMMdd-HHmmss"));
            QFile file(dir.filePath(taken));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The taken files are created before this point, because the folder takes no new entries
        // once it is read-only.
        if (::geteuid() != 0)
            QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        storage = std::make_unique<Storage>();
        storage->setSecureStore(secrets);
        QString reported;
        try {
            testing::wait(storage->init());
        } catch (const PreferencesNotSaved &e) {
            reported = e.message();
        }
        QVERIFY(!reported.isEmpty());
        QVERIFY2(!reported.contains(dataDir->path()), qPrintable(reported));
        // init() threw, yet the Storage is open and serves reads and writes from memory.
        QVERIFY(storage->isOpen());
        QVERIFY(storage->inMemoryOnly());
        QCOMPARE(storage->getString("lang"), std::nullopt);

        testing::wait(storage->setString("lang", "tr"));
        testing::wait(storage->setBool("auto_connect", true));
        testing::wait(storage->saveLogin("a@b.co", "secret", false));
        QCOMPARE(storage->getString("lang"), std::optional<QString>("tr"));
        QCOMPARE(storage->getBool("auto_connect"), true);
        QCOMPARE(storage->savedEmail(), std::optional<QString>("a@b.co"));
        // The Storage is destroyed before the file is checked, so anything written on shutdown
        // would show. Write permission is restored so cleanup can remove the folder.
        storage.reset();
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QFile kept(dir.filePath(QStringLiteral("settings.json")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("{not json"));
    }

    // Storage errors go into error reports: they name no path (it holds the account name).
    void writeFailureNamesNoPath()
    {
        QFile::remove(storage->settingsPath());
        QVERIFY(QDir().mkpath(storage->settingsPath())); // a folder where the file should be
        QString reported;
        try {
            // The write fails because the settings path is a folder, and the failure must still
            // reach the caller as a qarn::Error.
            testing::wait(storage->setString("lang", "en"));
        } catch (const qarn::Error &e) {
            reported = QString::fromUtf8(e.what());
        }
        QVERIFY(!reported.isEmpty());
        QVERIFY2(!reported.contains(dataDir->path()), qPrintable(reported));
    }

    void saveLoginRemembersOrForgetsThePassword()
    {
        testing::wait(storage->saveLogin("a@b.co", "secret", true));
        QCOMPARE(storage->savedEmail(), std::optional<QString>("a@b.co"));
        QCOMPARE(storage->rememberMe(), true);
        QCOMPARE(testing::wait(storage->savedPassword()), std::optional<QString>("secret"));

        // Saving with remember off replaces the email, drops the stored password and persists the
        // flag, as the read after reopen() shows.
        testing::wait(storage->saveLogin("c@d.co", "other", false));
        QCOMPARE(storage->savedEmail(), std::optional<QString>("c@d.co"));
        QCOMPARE(storage->rememberMe(), false);
        QCOMPARE(testing::wait(storage->savedPassword()), std::nullopt);
        reopen();
        QCOMPARE(storage->rememberMe(), false);
    }

    void clearTokensKeepsEverythingElse()
    {
        testing::wait(storage->saveLogin("a@b.co", "secret", true));
        testing::wait(storage->saveTokens("acc", "ref"));
        const QString id = testing::wait(storage->deviceId());
        QCOMPARE(testing::wait(storage->accessToken()), std::optional<QString>("acc"));
        QCOMPARE(testing::wait(storage->refreshToken()), std::optional<QString>("ref"));
        testing::wait(storage->clearTokens());
        QCOMPARE(testing::wait(storage->accessToken()), std::nullopt);
        QCOMPARE(testing::wait(storage->refreshToken()), std::nullopt);
        QCOMPARE(storage->savedEmail(), std::optional<QString>("a@b.co"));
        QCOMPARE(testing::wait(storage->savedPassword()), std::optional<QString>("secret"));
        QCOMPARE(testing::wait(storage->deviceId()), id);
    }

    void deviceIdKeepsLongEnoughIds_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("none") << QString() << false;
        QTest::newRow("15 characters") << QString(15, u'x') << false;
        QTest::newRow("16 characters") << QString(16, u'y') << true;
        QTest::newRow("20 characters") << QString("ABCDEFGHIJ0123456789") << true;
    }

    void deviceIdKeepsLongEnoughIds()
    {
        QFETCH(QString, stored);
        QFETCH(bool, kept);
        // The null QString of the none row leaves the store without any device_id.
        if (!stored.isNull())
            secrets->values.insert("device_id", stored);
        const QString id = testing::wait(storage->deviceId());
        if (kept) {
            QCOMPARE(id, stored);
        } else {
            // A short or missing id is replaced by 32 lowercase hex characters, which are written
            // back to the store under device_id.
            QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch(), qPrintable(id));
            QCOMPARE(secrets->values.value("device_id"), id);
        }
        // A second call returns the same id, whether the old one was kept or a new one was made.
        QCOMPARE(testing::wait(storage->deviceId()), id);
    }

    void newDeviceIdsDiffer()
    {
        const QString first = testing::wait(storage->deviceId());
        secrets->values.clear();
        // Once the store is cleared a new id is generated, so the first id was not held in memory.
        QVERIFY(testing::wait(storage->deviceId()) != first);
    }

    void secureStoreFailuresReachTheCaller()
    {
        secrets->failing = true;
        // With failing set, the store's error reaches the caller as SecureStoreError. saveLogin
        // with remember on fails too, because it writes the password to the store.
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, testing::wait(storage->saveTokens("a", "r")));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError,
                                 testing::wait(storage->saveLogin("a@b.co", "pw", true)));
    }
};

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
