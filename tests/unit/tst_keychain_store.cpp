#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/keychain_store.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/private_keyring.h"
#include "support/test_env.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDirIterator>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

// The secure store on the real system keychain (a keyring daemon of the test's own, unlocked), and
// what happens when no keychain answers.
namespace
{

const char kChildMode[] = "QARN_KEYCHAIN_CHILD";
const QString kPassword = QStringLiteral("pw-Plain-Secret-4711");
const QString kAccess = QStringLiteral("access-Token-Plain-0815");
const QString kRefresh = QStringLiteral("refresh-Token-Plain-0816");

QString uniqueService()
{
    return QStringLiteral("QarnVPN-test-%1").arg(QRandomGenerator::system()->generate(), 0, 16);
}

// Every file under `dir` that holds one of the secrets, in UTF-8 or UTF-16.
QStringList filesHolding(const QString &dir, const QStringList &secrets)
{
    QStringList hits;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        for (const QString &secret : secrets) {
            const QByteArray utf16(reinterpret_cast<const char *>(secret.utf16()),
                                   secret.size() * 2);
            if (bytes.contains(secret.toUtf8()) || bytes.contains(utf16))
                hits.append(file.fileName() + " holds " + secret);
        }
    }
    return hits;
}

// The names a bus would start on demand.
QStringList activatableNames(const QString &address)
{
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("names"));
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")));
    QDBusConnection::disconnectFromBus(QStringLiteral("names"));
    return reply.arguments().value(0).toStringList();
}

// Run in a child process whose session bus leads nowhere: tries to save a login and tokens and
// prints what it was told.
int childWithoutKeychain()
{
    Storage storage;
    storage.setSecureStore(std::make_shared<KeychainStore>(uniqueService()));
    testing::wait(storage.init());
    int stored = 0;
    for (auto attempt : {0, 1}) {
        try {
            if (attempt == 0)
                testing::wait(storage.saveLogin("a@b.co", kPassword, true));
            else
                testing::wait(storage.saveTokens(kAccess, kRefresh));
            ++stored;
        } catch (const SecureStoreError &e) {
            printf("%s\n", e.what());
        }
    }
    fflush(stdout);
    return stored == 0 ? 0 : 3;
}

} // namespace

class TestKeychainStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        KeychainStore store(uniqueService());
        QCOMPARE(testing::wait(store.read("k")), std::nullopt);
        testing::wait(store.write("k", "first ✓"));
        QCOMPARE(testing::wait(store.read("k")), std::optional<QString>("first ✓"));
        testing::wait(store.write("k", "second"));
        QCOMPARE(testing::wait(store.read("k")), std::optional<QString>("second"));
        testing::wait(store.remove("k"));
        QCOMPARE(testing::wait(store.read("k")), std::nullopt);
        testing::wait(store.remove("k")); // deleting an absent key is fine
    }

    void signInLeavesNoSecretInPlainText()
    {
        ScopedDataDir dataDir;
        HttpPeer peer;
        peer.on("POST", "/auth/login",
                HttpPeer::json(
                    200, QJsonObject{{"access_token", kAccess}, {"refresh_token", kRefresh}}));
        peer.on("GET", "/me", [](const HttpPeer::Request &r) {
            return r.header("authorization") == "Bearer " + kAccess.toUtf8()
                       ? HttpPeer::json(200, QJsonObject{{"email", "a@b.co"}})
                       : HttpPeer::error(401, "invalid_token");
        });
        const QString service = uniqueService();
        Storage storage;
        storage.setSecureStore(std::make_shared<KeychainStore>(service));
        testing::wait(storage.init());
        Api api;
        api.setBaseUrl(peer.baseUrl());
        api.setStorage(&storage);
        AppState state(&api, &storage);
        testing::wait(state.login("a@b.co", kPassword, true));
        QCOMPARE(state.stage(), AppState::Stage::Home);

        // The secrets are in the keychain, and nowhere in plain text under the data folder
        // (nor in the keyring daemon's throw-away home, where its files are encrypted).
        QCOMPARE(testing::wait(storage.refreshToken()), std::optional<QString>(kRefresh));
        QCOMPARE(testing::wait(storage.savedPassword()), std::optional<QString>(kPassword));
        QVERIFY(QFile::exists(storage.settingsPath()));
        const QStringList secrets{kPassword, kAccess, kRefresh};
        QCOMPARE(filesHolding(dataDir.path(), secrets), QStringList());
        const QString home = QDir::homePath();
        if (home.startsWith(QDir::tempPath()))
            QCOMPARE(filesHolding(home, secrets), QStringList());
        QVERIFY(PrivateKeyring::exported());
        QCOMPARE(filesHolding(PrivateKeyring::exported()->home(), secrets), QStringList());

        testing::wait(storage.clearTokens());
        testing::wait(KeychainStore(service).remove("saved_password"));
        testing::wait(KeychainStore(service).remove("device_id"));
    }

    void withoutKeychainTheUserGetsAClearError_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("no session bus") << false;
        QTest::newRow("keyring never unlocked") << true;
    }

    void withoutKeychainTheUserGetsAClearError()
    {
        QFETCH(bool, locked);
        ScopedDataDir dataDir;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kChildMode, "1");
        env.insert("QARN_DATA_DIR", dataDir.path());
        // A bus and a keyring daemon of their own, with a login keyring that was never unlocked
        // (its password is "x"). The bus starts nothing, so no prompt can ask for the password
        // and every write fails at once; the test's display stays set to show that.
        PrivateKeyring::Options options;
        options.password.clear();
        options.loginKeyringFile = QStringLiteral(QARN_TEST_DATA_DIR "/keyrings/login.keyring");
        options.exportAddress = false;
        PrivateKeyring lockedKeyring(options);
        if (locked) {
            QVERIFY2(lockedKeyring.start(), qPrintable(lockedKeyring.error()));
            // A missing daemon cannot pass for a locked keyring.
            const QString wrong = lockedKeyring.check();
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
            QCOMPARE(activatableNames(lockedKeyring.busAddress()),
                     QStringList{QStringLiteral("org.freedesktop.DBus")});
            env.insert("DBUS_SESSION_BUS_ADDRESS", lockedKeyring.busAddress());
            env.insert("HOME", dataDir.path());
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {});
        } else {
            env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dataDir.path() + "/no-bus");
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {});
        }
        QVERIFY(child.waitForFinished(60000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(out.contains("The system keychain could not store \"saved_password\""),
                 qPrintable(out));
        QVERIFY2(out.contains("The system keychain could not store \"access_token\""),
                 qPrintable(out));
        QCOMPARE(filesHolding(dataDir.path(), {kPassword, kAccess, kRefresh}), QStringList());
        if (locked)
            QCOMPARE(filesHolding(lockedKeyring.home(), {kPassword, kAccess, kRefresh}),
                     QStringList());
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildMode)) {
        QCoreApplication app(argc, argv);
        return childWithoutKeychain();
    }
    PrivateKeyring keyring;
    return runWithKeyring(
        keyring, argc, argv,
        [](int &c, char **v) { return std::unique_ptr<QObject>(new QCoreApplication(c, v)); },
        [] { return std::unique_ptr<QObject>(new TestKeychainStore); });
}

#include "tst_keychain_store.moc"
