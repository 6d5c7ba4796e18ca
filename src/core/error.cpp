/*
 * Builds qarn::Error with the "file:line" of the place that raised it, and reads that place back
 * from any exception.
 */
#include "error.h"

namespace qarn
{

Error::Error(const QString &message, std::source_location where)
    : std::runtime_error(message.toStdString()),
      m_where(QString::fromUtf8(where.file_name()) + u':' + QString::number(where.line()))
{
}

QString whereOf(const std::exception &e)
{
    if (auto *own = dynamic_cast<const Error *>(&e))
        return own->where();
    return {};
}

} // namespace qarn
