/*
 * Turns unexpected errors into short, scrubbed reports posted to /app/report. reportException
 * takes the text and the place from an exception_ptr, logs them, and starts report(). report()
 * keeps only the first line, cleans it, finds the place in the stack trace, and skips duplicates
 * using the "place|message" keys kept in m_sent. clean() and where() are static functions on text
 * alone and share no state.
 */
#include "error_reporter.h"

#include "core/api.h"
#include "core/build_config.h"
#include "core/launch.h"

#include <QDebug>
#include <QDir>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace
{

// The folder of our own sources as the compiler saw it ("…/src/"), taken from this file's path.
QString sourceRoot()
{
    // Backslashes become slashes so the search for the forward-slash suffix also works on Windows
    // paths.
    QString file = QString::fromUtf8(__FILE__);
    file.replace(u'\\', u'/');
    return file.left(file.lastIndexOf(QLatin1String("services/error_reporter.cpp")));
}

QString textOf(std::exception_ptr error)
{
    try {
        // The exception is rethrown to reach its dynamic type. Anything not derived from
        // std::exception gets a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"Unknown error"_s;
    }
}

QString placeOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        // The text from qarn::whereOf is then passed to where() as if it were a stack trace.
        return qarn::whereOf(e);
    } catch (...) {
        return {};
    }
}

JsonFields reportBody(const QString &place, const QString &message)
{
    return JsonFields{
        {u"platform"_s, BuildConfig::platform()},
        {u"version"_s, BuildConfig::versionName()},
        {u"where"_s, place},
        {u"message"_s, message},
    };
}

} // namespace

ErrorReporter::ErrorReporter(Api *api) : m_api(api) {}

ErrorReporter *ErrorReporter::instance()
{
    static ErrorReporter *self = new ErrorReporter;
    return self;
}

QString ErrorReporter::clean(const QString &text)
{
    static const QRegularExpression space(u"\\s+"_s);
    static const QRegularExpression email(u"[^\\s@]+@[^\\s@]+\\.[^\\s@]+"_s);
    static const QRegularExpression token(u"[A-Za-z0-9_\\-]{32,}"_s);
    static const QRegularExpression number(u"\\d{6,}"_s);
    // Home folders name the account: "C:\Users\name", "/home/name", "/Users/name", and this
    // user's own home wherever it lies.
    static const QRegularExpression homes(
        uR"re((?:[A-Za-z]:[\\/]+(?:Users|Documents and Settings)|/home|/Users)[\\/]+[^\\/\s"':]+)re"_s,
        QRegularExpression::CaseInsensitiveOption);
    QString result = text;
    result.replace(space, u" "_s);
    result = result.trimmed();
    // This user's own home is masked first, in both slash forms. The size check skips a home of
    // "/", which would otherwise mask every slash.
    for (QString home : {QDir::homePath(), QDir::toNativeSeparators(QDir::homePath())}) {
        if (home.size() > 1)
            result.replace(home, u"<home>"_s, Qt::CaseInsensitive);
    }
    // Homes of other accounts, matched by pattern: "/home/alex/x" becomes "<home>/x".
    result.replace(homes, u"<home>"_s);
    // E-mails are masked before tokens, so a long local part is not half-masked first. Because
    // tokens come before numbers, a run of 40 digits becomes "<…>", not "<n>".
    result.replace(email, u"<email>"_s);
    result.replace(token, u"<\u2026>"_s);
    result.replace(number, u"<n>"_s);
    // 300 characters, not 300 UTF-16 units: never split a surrogate pair.
    qsizetype cut = 0;
    // Counts code points, not UTF-16 units: 301 emoji of 2 units each keep 300 emoji, which is 600
    // units. A high surrogate at the very end advances by only 1.
    for (int count = 0; cut < result.size() && count < 300; ++count)
        cut += (result.at(cut).isHighSurrogate() && cut + 1 < result.size()) ? 2 : 1;
    result.truncate(cut);
    return result;
}

QString ErrorReporter::where(const QString &stackTrace)
{
    // Group 1 is a path ending in one of the listed extensions, with an optional qrc: or file:
    // prefix and drive letter; group 2 is the line number.
    static const QRegularExpression place(QStringLiteral(
        "((?:qrc:|file:)?(?:[A-Za-z]:)?[^\\s:()'\"]*[^\\s:()'\"/\\\\]\\.(?:qml|js|mjs|cpp|h))"
        ":(\\d+)"));
    static const QRegularExpression ownQml(u"^qrc:/*qt/qml/Qarn/"_s);
    // Our C++ sources, whether the compiler was given absolute or build-relative paths.
    static const QRegularExpression ownCpp(
        u"(?:^|/)src/(?:app|core|state|services|screens|ui|platform|runner)/"_s);
    const QString root = sourceRoot();
    const QStringList lines = stackTrace.split(QRegularExpression(u"[\r\n]+"_s));
    for (const QString &line : lines) {
        auto matches = place.globalMatch(line);
        while (matches.hasNext()) {
            const auto m = matches.next();
            QString path = m.captured(1);
            path.replace(u'\\', u'/');
            QString local = path;
            if (local.startsWith(QLatin1String("file://")))
                local = local.mid(7);
            const bool own = ownQml.match(path).hasMatch() || ownCpp.match(local).hasMatch() ||
                             (!root.isEmpty() && local.startsWith(root));
            if (own)
                return path.mid(path.lastIndexOf(u'/') + 1) + u':' + m.captured(2);
        }
    }
    return {};
}

QCoro::Task<> ErrorReporter::report(QString error, QString stackTrace)
{
    const qsizetype lineEnd = error.indexOf(QRegularExpression(u"[\r\n]"_s));
    const QString message = clean(lineEnd < 0 ? error : error.left(lineEnd));
    if (message.isEmpty())
        co_return;
    const QString place = where(stackTrace);
    const QString key = place + u'|' + message;
    // The place is part of the key, so the same text from two places counts twice. The cap is
    // checked before insertion, so the 11th distinct report is dropped, and a failed send still
    // uses up its slot.
    if (m_sent.contains(key) || m_sent.size() >= 10)
        co_return;
    m_sent.insert(key);

    const JsonFields body = reportBody(place, message);
    try {
        co_await (m_api ? m_api : Api::instance())->post(u"/app/report"_s, body, false);
    } catch (...) {
        // Reporting must never fail its caller; a lost report is not retried.
    }
}

void ErrorReporter::reportException(std::exception_ptr error)
{
    const QString text = textOf(error);
    qWarning().noquote() << "Uncaught error:" << text;
    // report() swallows its own failures, so it needs no guard of its own.
    auto task = report(text, placeOf(error));
    Q_UNUSED(task);
}
