// The real program on the real accessibility bus (AT-SPI, read with pyatspi as a screen reader
// reads it): the sign-in screen and, after signing in through the bus alone against qarn-service,
// the home tab. Every control has its name in the chosen language; icons and pictures are absent.
#include "core/i18n.h"
#include "core/storage.h"
#include "support/coro_wait.h"
#include "support/fake_gsettings.h"
#include "support/private_keyring.h"
#include "support/service_process.h"
#include "support/test_env.h"
#include "support/x11_windows.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace
{

// Debian's Python, which has the accessibility bindings; the python3 on PATH may be another one.
const QString kPython = QStringLiteral("/usr/bin/python3");

const QSet<QString> kControlRoles{"push button", "toggle button", "check box", "radio button",
                                  "page tab",    "text",          "entry",     "password text",
                                  "list item",   "link"};

QString t(const char *key)
{
    return Tr::instance()->t(QString::fromLatin1(key));
}

} // namespace

class TestScreenReader : public QObject
{
    Q_OBJECT

    ScopedDataDir dataDir;
    FakeGsettings gsettings;
    ServiceProcess service{QStringLiteral(QARN_BIN_QARN_SERVICE)};
    std::unique_ptr<QProcess> client;
    QString probeError;

    // Runs the probe's steps against the program; the JSON of its last dump.
    QJsonArray probe(const QStringList &steps)
    {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::SeparateChannels);
        probe.start(kPython,
                    QStringList{QStringLiteral(QARN_SOURCE_DIR "/tests/e2e/atspi_probe.py"),
                                QString::number(client->processId())}
                        + steps);
        // The service and this test's own loop keep running while the probe works.
        if (!QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 150000)) {
            probe.kill();
            probe.waitForFinished();
        }
        probeError = QString::fromUtf8(probe.readAllStandardError());
        if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            return {};
        const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).array();
    }

    static QJsonObject node(const QJsonArray &tree, const QString &name,
                            const QString &role = QString())
    {
        for (const QJsonValue &v : tree) {
            const QJsonObject o = v.toObject();
            if (o.value("name").toString() == name
                && (role.isEmpty() || o.value("role").toString() == role))
                return o;
        }
        return {};
    }

    // Every control named, in the chosen language when it is Arabic; no icon glyph or picture.
    static QStringList faults(const QJsonArray &tree, bool arabic)
    {
        static const QRegularExpression glyph(QStringLiteral("^[a-z][a-z0-9_]+$"));
        static const QRegularExpression arabicLetter(QStringLiteral("[\\x{0600}-\\x{06FF}]"));
        QStringList out;
        for (const QJsonValue &v : tree) {
            const QJsonObject o = v.toObject();
            const QString role = o.value("role").toString();
            const QString name = o.value("name").toString();
            if (role == QLatin1String("image") || role == QLatin1String("icon")
                || glyph.match(name).hasMatch())
                out << QStringLiteral("decorative: %1 %2").arg(role, name);
            if (!kControlRoles.contains(role))
                continue;
            if (name.trimmed().isEmpty())
                out << QStringLiteral("no name: ") + role;
            // The product's name is the same in every language.
            else if (arabic && !arabicLetter.match(name).hasMatch() && !name.contains('@')
                     && name != QLatin1String("QarnVPN"))
                out << QStringLiteral("not Arabic: %1 %2").arg(role, name);
        }
        return out;
    }

    static QString dumpText(const QJsonArray &tree)
    {
        QStringList lines;
        for (const QJsonValue &v : tree) {
            const QJsonObject o = v.toObject();
            lines << QStringLiteral("  %1 \"%2\" [%3]")
                         .arg(o.value("role").toString(), o.value("name").toString(),
                              o.value("description").toString());
        }
        return lines.join('\n');
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFileInfo(kPython).isExecutable()
            || QProcess::execute(kPython,
                                 {QStringLiteral("-c"), QStringLiteral("import pyatspi")})
                   != 0)
            QFAIL("python3-pyatspi is missing (./qarn setup installs it)");
        QVERIFY(gsettings.ok());
        QVERIFY2(service.start(), qPrintable(service.output()));
        // No connection of its own after the sign-in: the home tab is only read here.
        testing::wait(Storage::instance()->init());
        testing::wait(Storage::instance()->setBool(QStringLiteral("auto_connect"), false));
        testing::wait(Storage::instance()->setBool(QStringLiteral("remember_me"), true));

        // The display names the accessibility bus a program joins first; one that another test
        // started on this display belongs to another session bus than this test's, and the
        // probe would not meet the program there. Without it both meet on this session's.
        QVERIFY(X11Windows::removeRootProperty("AT_SPI_BUS"));
        client = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QARN_API_BASE"), service.baseUrl().toString());
        env.insert(QStringLiteral("QARN_DATA_DIR"), dataDir.path());
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        client->setProcessEnvironment(env);
        client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client->start(QStringLiteral(QARN_BIN_QARNVPN), QStringList());
        QVERIFY(client->waitForStarted());
    }

    void signInScreenAndHomeTab()
    {
        // A first start is in Arabic.
        Tr::instance()->setLanguage(QStringLiteral("ar"));
        const QString signInAr = t("login");
        const QString emailAr = t("email");
        const QString passwordAr = t("password");
        const QString showAr = t("show_password");
        const QString englishAr = t("language_en");
        const QJsonArray signIn =
            probe({QStringLiteral("wait:push button:") + signInAr, QStringLiteral("dump")});
        QVERIFY2(!signIn.isEmpty(), qPrintable(probeError));
        const QStringList found = faults(signIn, true);
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n') + '\n' + dumpText(signIn)));
        const QJsonObject email = node(signIn, emailAr);
        QVERIFY2(kControlRoles.contains(email.value("role").toString()), qPrintable(dumpText(signIn)));
        QCOMPARE(node(signIn, passwordAr).value("role").toString(), QStringLiteral("password text"));
        QVERIFY2(!node(signIn, showAr, "push button").isEmpty(), qPrintable(dumpText(signIn)));
        for (const char *key : {"language_ar", "language_en", "language_tr"})
            QVERIFY2(!node(signIn, t(key), "radio button").isEmpty(), key);
        QVERIFY(!node(signIn, t("create_account"), "page tab").isEmpty());
        QVERIFY(node(signIn, t("language_ar"), "radio button")
                    .value("states").toArray().contains(QStringLiteral("checked")));

        // Switch to English and sign in, all through the bus.
        Tr::instance()->setLanguage(QStringLiteral("en"));
        const QString emailRole = email.value("role").toString();
        const QJsonArray home = probe({
            QStringLiteral("press:radio button:") + englishAr,
            QStringLiteral("wait:push button:Sign in"),
            QStringLiteral("text:%1:Email:%2").arg(emailRole, service.demoEmail()),
            QStringLiteral("text:password text:Password:") + service.demoPassword(),
            QStringLiteral("press:push button:Sign in"),
            QStringLiteral("wait:push button:Connect"),
            QStringLiteral("dump"),
        });
        QVERIFY2(!home.isEmpty(), qPrintable(probeError));
        QVERIFY2(faults(home, false).isEmpty(),
                 qPrintable(faults(home, false).join('\n') + '\n' + dumpText(home)));
        QCOMPARE(node(home, "Connect", "push button").value("description").toString(),
                 QStringLiteral("Not connected"));
        for (const char *key : {"tab_home", "tab_speed", "tab_account", "tab_settings"})
            QVERIFY2(!node(home, t(key), "page tab").isEmpty(), key);
        QVERIFY(node(home, t("tab_home"), "page tab")
                    .value("states").toArray().contains(QStringLiteral("selected")));
        bool serverCard = false;
        for (const QJsonValue &v : home) {
            const QJsonObject o = v.toObject();
            serverCard |= o.value("role").toString() == QLatin1String("push button")
                          && o.value("name").toString().startsWith(QStringLiteral("Server: "));
        }
        QVERIFY2(serverCard, qPrintable(dumpText(home)));
    }

    void cleanupTestCase()
    {
        if (!client || client->state() == QProcess::NotRunning)
            return;
        QTest::qWaitFor(
            [&] { return X11Windows::requestClose(client->processId(), "QarnVPN") > 0; }, 10000);
        if (!client->waitForFinished(15000)) {
            client->kill();
            client->waitForFinished();
        }
    }
};

int main(int argc, char **argv)
{
    // The bus also starts the accessibility bus, which the program and the probe speak over.
    PrivateKeyring::Options options;
    options.services = {QStringLiteral("org.a11y.Bus")};
    PrivateKeyring keyring(options);
    return runWithKeyring(
        keyring, argc, argv,
        [](int &c, char **v) {
            auto *app = new QGuiApplication(c, v);
            app->setAttribute(Qt::AA_Use96Dpi, true);
            return std::unique_ptr<QObject>(app);
        },
        [] { return std::unique_ptr<QObject>(new TestScreenReader); });
}
#include "tst_screen_reader.moc"
