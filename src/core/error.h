#pragma once

#include <QString>

#include <source_location>
#include <stdexcept>

namespace qarn
{

// A failure of the client itself (a wrong type in an answer or a preference, an unusable store).
// It remembers where it was raised so that error reports can name the place in our own code.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message,
                   std::source_location where = std::source_location::current());

    QString message() const { return QString::fromUtf8(what()); }
    // "file:line" of the place that raised it, as the error reporter reads it.
    QString where() const { return m_where; }

private:
    QString m_where;
};

// The place an exception came from, when it carries one ("" otherwise).
QString whereOf(const std::exception &e);

} // namespace qarn
