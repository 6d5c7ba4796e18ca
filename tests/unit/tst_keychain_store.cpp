#include "core/api.h"
#include "core/storage.h"
#include "platform/securestore/keychain_store.h"
#include "state/app_state.h"
#include "support/coro_wait.h"
#include "support/http_peer.h"
#include "support/test_env.h"

#include <QDirIterator>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

// The secure store on the real system keychain (the test environment provides a session bus with
// an unlocked keyring), and what happens when no keychain answers.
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
        // (nor in the throw-away home the test environment gives the keyring).
        QCOMPARE(testing::wait(storage.refreshToken()), std::optional<QString>(kRefresh));
        QCOMPARE(testing::wait(storage.savedPassword()), std::optional<QString>(kPassword));
        QVERIFY(QFile::exists(storage.settingsPath()));
        const QStringList secrets{kPassword, kAccess, kRefresh};
        QCOMPARE(filesHolding(dataDir.path(), secrets), QStringList());
        const QString home = QDir::homePath();
        if (home.startsWith(QDir::tempPath()))
            QCOMPARE(filesHolding(home, secrets), QStringList());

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
        if (locked) {
            // A bus of its own with a keyring daemon and a login keyring that was never unlocked
            // (its password is "x"): every write needs a prompt nobody can answer. The child
            // first reports what the daemon serves, so a missing daemon cannot pass for a
            // locked keyring.
            env.insert("HOME", dataDir.path());
            env.insert("XDG_DATA_HOME", dataDir.path() + "/share");
            // A runtime folder of its own, or the daemon finds the test session's daemon there
            // and serves nothing on this bus; and no display for its unlock prompt, which would
            // wait for an answer.
            QVERIFY(QDir().mkpath(dataDir.path() + "/runtime"));
            QFile::setPermissions(dataDir.path() + "/runtime",
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner);
            env.insert("XDG_RUNTIME_DIR", dataDir.path() + "/runtime");
            env.remove("GNOME_KEYRING_CONTROL");
            env.remove("DISPLAY");
            env.remove("WAYLAND_DISPLAY");
            QVERIFY(QDir().mkpath(dataDir.path() + "/share/keyrings"));
            QVERIFY(QFile::copy(QStringLiteral(QARN_TEST_DATA_DIR "/keyrings/login.keyring"),
                                dataDir.path() + "/share/keyrings/login.keyring"));
            child.setProcessEnvironment(env);
            child.start("dbus-run-session",
                        {"--", "sh", "-c",
                         "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1\n"
                         "ask() { dbus-send --session --print-reply=literal "
                         "--dest=org.freedesktop.secrets \"$@\" 2>&1 | xargs; }\n"
                         "keyring=$(ask /org/freedesktop/secrets "
                         "org.freedesktop.Secret.Service.ReadAlias string:default)\n"
                         "echo \"default keyring: $keyring\"\n"
                         "echo \"locked: $(ask $keyring org.freedesktop.DBus.Properties.Get "
                         "string:org.freedesktop.Secret.Collection string:Locked)\"\n"
                         "exec \"$0\"",
                         QCoreApplication::applicationFilePath()});
        } else {
            env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dataDir.path() + "/no-bus");
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {});
        }
        QVERIFY(child.waitForFinished(60000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QCOMPARE(child.exitCode(), 0);
        if (locked) {
            QVERIFY2(out.contains("default keyring: /org/freedesktop/secrets/collection/login\n"),
                     qPrintable(out));
            QVERIFY2(out.contains("locked: variant boolean true"), qPrintable(out));
        }
        QVERIFY2(out.contains("The system keychain could not store \"saved_password\""),
                 qPrintable(out));
        QVERIFY2(out.contains("The system keychain could not store \"access_token\""),
                 qPrintable(out));
        QCOMPARE(filesHolding(dataDir.path(), {kPassword, kAccess, kRefresh}), QStringList());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kChildMode))
        return childWithoutKeychain();
    TestKeychainStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keychain_store.moc"
