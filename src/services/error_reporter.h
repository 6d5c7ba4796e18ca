#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <exception>

class Api;

// Sends a short, scrubbed description of unexpected errors to the service (POST /app/report,
// without authorisation): platform, version, the place in our own code and the first line of the
// error text with e-mail addresses, long tokens and long numbers masked. At most ten distinct
// reports per run; a report is counted before it is sent and never retried. Never fails.
class ErrorReporter
{
public:
    static ErrorReporter *instance();
    explicit ErrorReporter(Api *api = nullptr); // null: Api::instance()

    // `stackTrace` is any text whose lines may name "file:line" places: QML locations
    // (qrc:/qt/qml/Qarn/…) or our C++ sources.
    QCoro::Task<> report(QString error, QString stackTrace = {});
    // Reports an exception caught anywhere; starts the report without waiting.
    void reportException(std::exception_ptr error);

    // The first "file.ext:line" of our own code in a stack trace, or "".
    static QString where(const QString &stackTrace);
    // Whitespace folded, e-mails, tokens and long numbers masked, at most 300 characters.
    static QString clean(const QString &text);

private:
    Api *m_api;
    QSet<QString> m_sent;
};
