#pragma once

#include <QObject>
#include <QQmlEngine>

// The central observable state: which family of screens fills the window, and the account data
// the screens read. Every change ends with `changed()`.
class AppState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Stage stage READ stage NOTIFY changed)

public:
    enum class Stage { Loading, Offline, Maintenance, ForceUpdate, Auth, Verify, Home };
    Q_ENUM(Stage)

    static AppState *instance();
    static AppState *create(QQmlEngine *, QJSEngine *);

    Stage stage() const { return m_stage; }
    static QString stageName(Stage stage); // "Stage.loading" …

    Q_INVOKABLE void start();

Q_SIGNALS:
    void changed();

private:
    explicit AppState(QObject *parent = nullptr);
    void setStage(Stage stage);

    Stage m_stage = Stage::Loading;
};
