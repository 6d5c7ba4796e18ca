// The real QarnVPN program, connected through qarn-service's core by auto-connect, ending in the
// two ways a desktop program ends: its window closed (the core stops and the proxy is restored
// before the process is gone) and killed outright (the next start ends the leftover core and
// restores the proxy).
#include "core/storage.h"
#include "platform/vpncore/driver/session_marker.h"
#include "state/app_state.h"
#include "support/core_processes.h"
#include "support/coro_wait.h"
#include "support/fake_gsettings.h"
#include "support/private_keyring.h"
#include "support/service_process.h"
#include "support/test_env.h"
#include "support/x11_windows.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <csignal>

namespace
{

const QString kProxy = QStringLiteral("org.gnome.system.proxy");

bool alive(qint64 pid)
{
    // A zombie has no exe link any more.
    return QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(pid)) &&
           !QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().isEmpty();
}

} // namespace

class TestClientLifecycle : public QObject
{
    Q_OBJECT

    ScopedDataDir dataDir;
    FakeGsettings gsettings;
    ServiceProcess service{QStringLiteral(QARN_BIN_QARN_SERVICE)};
    QList<qint64> started; // every core the program started here

    QString proxyMode() const { return gsettings.get(kProxy, QStringLiteral("mode")); }

    void setAutoConnect(bool on)
    {
        testing::wait(Storage::instance()->init()); // re-read what the program wrote
        testing::wait(Storage::instance()->setBool(QStringLiteral("auto_connect"), on));
    }

    std::unique_ptr<QProcess> launch()
    {
        auto client = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QARN_API_BASE"), service.baseUrl().toString());
        env.insert(QStringLiteral("QARN_DATA_DIR"), dataDir.path());
        client->setProcessEnvironment(env);
        client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client->start(QStringLiteral(QARN_BIN_QARNVPN), QStringList());
        return client;
    }

    // Waits until the program runs one core and points the system proxy at it.
    qint64 waitConnected(QProcess &client)
    {
        QList<qint64> cores;
        const bool up = QTest::qWaitFor(
            [&] {
                cores = CoreProcesses::childrenOf(client.processId());
                return cores.size() == 1 && proxyMode() == QStringLiteral("'manual'");
            },
            90000);
        if (!up)
            return 0;
        started.append(cores.first());
        return cores.first();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(gsettings.ok());
        QVERIFY2(service.start({}, true), qPrintable(service.output()));
        testing::wait(Storage::instance()->init());
        Api::instance()->setBaseUrl(service.baseUrl().toString());
        testing::wait(
            AppState::instance()->login(service.demoEmail(), service.demoPassword(), true), 60000);
        QCOMPARE(AppState::instance()->stage(), AppState::Stage::Home);
    }

    void windowClosedWhileConnected()
    {
        setAutoConnect(true);
        auto client = launch();
        QVERIFY(client->waitForStarted());
        const qint64 core = waitConnected(*client);
        QVERIFY2(core, "the program did not connect by itself");
        QVERIFY(QFile::exists(SessionMarker::defaultPath()));
        // The window carries the program's own icon for the title bar and the task bar.
        QVERIFY(!X11Windows::iconSize(client->processId(), "QarnVPN").isEmpty());

        QVERIFY(QTest::qWaitFor(
            [&] { return X11Windows::requestClose(client->processId(), "QarnVPN") > 0; }, 10000));
        // The program promises to be gone within 15 s of its window closing, core stopped first.
        QVERIFY(client->waitForFinished(15000));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QVERIFY(!alive(core));
        QCOMPARE(proxyMode(), QStringLiteral("'none'"));
        QVERIFY(!QFile::exists(SessionMarker::defaultPath()));
    }

    void killedWhileConnected()
    {
        setAutoConnect(true);
        auto client = launch();
        QVERIFY(client->waitForStarted());
        const qint64 core = waitConnected(*client);
        QVERIFY2(core, "the program did not connect by itself");

        ::kill(pid_t(client->processId()), SIGKILL);
        QVERIFY(client->waitForFinished(10000));
        QCOMPARE(proxyMode(), QStringLiteral("'manual'")); // left behind
        QVERIFY(QFile::exists(SessionMarker::defaultPath()));

        // The next start, without connecting, cleans up after the killed one.
        setAutoConnect(false);
        auto next = launch();
        QVERIFY(next->waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return !alive(core); }, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(proxyMode(), QStringLiteral("'none'"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(SessionMarker::defaultPath()), 30000);
        QVERIFY(CoreProcesses::childrenOf(next->processId()).isEmpty());

        QVERIFY(QTest::qWaitFor(
            [&] { return X11Windows::requestClose(next->processId(), "QarnVPN") > 0; }, 30000));
        QVERIFY(next->waitForFinished(15000));
    }

    void cleanupTestCase()
    {
        // A core that a failed step left behind is ours to end.
        for (qint64 pid : std::as_const(started)) {
            if (alive(pid) &&
                QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().contains(u"ray"))
                ::kill(pid_t(pid), SIGKILL);
        }
    }
};

QARN_KEYRING_TEST_MAIN(TestClientLifecycle)
#include "tst_client_lifecycle.moc"
