#include "startup.h"

#include "core/launch.h"
#include "core/storage.h"
#include "services/error_reporter.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"

#include <QQmlEngine>

namespace qarn
{

QCoro::Task<> startUp()
{
    try {
        co_await Storage::instance()->init();
    } catch (...) {
        // The program runs on with default preferences; the unreadable file is left alone.
        ErrorReporter::instance()->reportException(std::current_exception());
    }
    VpnController::instance()->init();
    launch(AppState::instance()->start());
}

void reportEngineErrors(QQmlEngine *engine)
{
    QObject::connect(engine, &QQmlEngine::warnings, engine, [](const QList<QQmlError> &errors) {
        for (const QQmlError &error : errors) {
            const QString place = error.url().toString() + u':' + QString::number(error.line());
            qarn::launch(ErrorReporter::instance()->report(error.description(), place));
        }
    });
}

} // namespace qarn
