#pragma once

#include <QString>
#include <QStringList>

// The language to start in when none is stored: the user's first display language (the system's
// list, QLocale::uiLanguages(), most preferred first), not the regional format, narrowed to the
// three we have by Tr::pick().
QString systemLanguage(const QStringList &uiLanguages);
