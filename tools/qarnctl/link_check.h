#pragma once

#include "platform/vpncore/core_info.h"

#include <QString>

// Whether the found core can carry a share link, as `check` and `connect` both answer it: the
// link must convert, and the core must honour everything the configuration asks for.
struct LinkCheck {
    QString refusal; // empty when the link can be carried
    QString config;  // the converted configuration, when it converts
};

LinkCheck checkLink(const QString &link, const CoreInfo &core);
