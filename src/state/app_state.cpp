#include "app_state.h"

#include <QMetaEnum>

AppState::AppState(QObject *parent) : QObject(parent) {}

AppState *AppState::instance()
{
    static AppState *self = new AppState;
    return self;
}

AppState *AppState::create(QQmlEngine *, QJSEngine *)
{
    AppState *self = instance();
    QJSEngine::setObjectOwnership(self, QJSEngine::CppOwnership);
    return self;
}

QString AppState::stageName(Stage stage)
{
    QString name = QString::fromLatin1(QMetaEnum::fromType<Stage>().valueToKey(int(stage)));
    name[0] = name[0].toLower();
    return QStringLiteral("Stage.") + name;
}

void AppState::start()
{
    // The start-up check against the service lives with the API client.
    setStage(Stage::Loading);
}

void AppState::setStage(Stage stage)
{
    m_stage = stage;
    Q_EMIT changed();
}
