#include "startup.h"

#include "core/i18n.h"
#include "core/launch.h"
#include "core/storage.h"
#include "core/system_language.h"
#include "services/error_reporter.h"
#include "state/app_state.h"
#include "state/vpn_controller.h"
#include "ui/format.h"

#include <QLocale>
#include <QQmlEngine>

namespace qarn
{

namespace
{

// A stored choice wins as it is; otherwise the system's display language (not its regional
// format), narrowed to the three we have.
// The choice is not written back, so a later change of the system language still counts.
void chooseLanguage()
{
    std::optional<QString> stored;
    try {
        stored = Storage::instance()->getString(QStringLiteral("lang"));
    } catch (...) {
        ErrorReporter::instance()->reportException(std::current_exception());
    }
    Tr::instance()->setLanguage(stored ? *stored
                                       : systemLanguage(QLocale::system().uiLanguages()));
}

} // namespace

QCoro::Task<> startUp()
{
    bool notSaved = false;
    try {
        co_await Storage::instance()->init();
    } catch (...) {
        // The program runs on with default preferences; an unreadable file is kept aside.
        ErrorReporter::instance()->reportException(std::current_exception());
        notSaved = Storage::instance()->inMemoryOnly();
    }
    chooseLanguage();
    // Said once, in the chosen language; later changes fail silently into memory.
    if (notSaved)
        showMessage(Tr::instance()->t(QStringLiteral("prefs_not_saved")), true);
    VpnController::instance()->init();
    launch(AppState::instance()->start());
}

void installFailureHook()
{
    setFailureHook(
        [](std::exception_ptr error) { ErrorReporter::instance()->reportException(error); });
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
