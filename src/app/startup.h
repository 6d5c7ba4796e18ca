#pragma once

#include <QCoroTask>

class QQmlEngine;

namespace qarn
{

// Steps of the entry between the application object and the window: opens storage, chooses the
// language, then starts the VPN controller and the start-up check without waiting for them.
// Storage opens without suspending, so everything but the two started tasks is done when the
// first suspension returns control to main.
QCoro::Task<> startUp();

// Sends the failures of launched tasks to ErrorReporter (the entry's hook for uncaught
// asynchronous errors). Installed before anything is launched.
void installFailureHook();

// Hands every error the QML engine reports (it still prints them itself) to ErrorReporter.
void reportEngineErrors(QQmlEngine *engine);

} // namespace qarn
