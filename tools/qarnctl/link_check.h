#pragma once

#include "platform/vpncore/core_info.h"

#include <QString>
#include <qcoro/qcorotask.h>

// Whether the found core can carry a share link, as `check` and `connect` both answer it: the
// link must convert, the core must honour everything the configuration asks for, and the core's
// own test must accept the configuration.
struct LinkCheck {
    QString refusal; // empty when the link can be carried
    QString config;  // the converted configuration, when it converts
};

QCoro::Task<LinkCheck> checkLink(QString link, CoreInfo core);
