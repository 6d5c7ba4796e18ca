#pragma once

#include <QColor>
#include <QString>
#include <QVariantMap>

// The one-line status of a server (load, last ping) and the colour of its dot, as shown on the
// server card and in the chooser.
namespace ServerLine
{

QString status(const QVariantMap &server);
QColor dot(const QVariantMap &server);

} // namespace ServerLine
