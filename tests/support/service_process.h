#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// A running qarn-service on a free loopback port with a private data folder, for end-to-end tests.
// Pass the binary path (tests get it as QARN_BIN_QARN_SERVICE). Ended (SIGTERM, then kill) when
// the object goes away.
class QRegularExpression;

class ServiceProcess
{
public:
    explicit ServiceProcess(QString binary);
    ~ServiceProcess();

    // Starts `serve --port 0 --data <temp> --no-core` plus `extraArgs` (for example
    // {"--access-ttl", "2"}); `withCore` leaves out --no-core. Waits for the listening line.
    bool start(const QStringList &extraArgs = {}, bool withCore = false);
    void stop();

    QUrl baseUrl() const { return m_base; }
    QString dataDir() const { return m_data.path(); }
    QString demoEmail() const { return QStringLiteral("demo@qarn.local"); }
    QString demoPassword() const { return QStringLiteral("demo-password"); }
    QString output() const { return m_output; }
    // Reads standard output until `pattern` matches (searching all output so far); the match's
    // first capture group (or the whole match), or an empty string after `timeoutMs`.
    QString waitForOutput(const QString &pattern, int timeoutMs = 30000);
    qint64 pid() const { return m_proc.processId(); }

    // Runs `qarn-service admin <args> --data <dir>`; true on exit status 0.
    bool admin(const QStringList &args) const;

    // Blocking HTTP helpers for tests (a local event loop; never use this pattern in the app).
    struct Reply {
        int status = 0;
        QByteArray body;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
        QString detail() const { return json().value(QStringLiteral("detail")).toString(); }
    };
    Reply request(const QByteArray &method, const QString &path, const QByteArray &body = {},
                  const QString &bearer = {},
                  const QByteArray &contentType = "application/json") const;
    Reply get(const QString &path, const QString &bearer = {}) const
    {
        return request("GET", path, {}, bearer);
    }
    Reply post(const QString &path, const QJsonObject &body, const QString &bearer = {}) const
    {
        return request("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), bearer);
    }

    // The latest 6-digit code mailed to `email` (from /dev/mailbox), or empty.
    QString latestCode(const QString &email) const;
    // A fresh single-use captcha token, as the page obtains it.
    QString captchaToken() const;

private:
    QString m_binary;
    QTemporaryDir m_data;
    QProcess m_proc;
    QUrl m_base;
    QString m_output;
};
