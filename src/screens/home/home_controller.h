#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariantMap>
#include <optional>

// The connection side of the home tab: connect and disconnect, the server choice, the one
// automatic connection after sign-in, and the texts of the connect button, state line and server
// card (rebuilt whenever AppState, VpnController or the language changes). The account side is
// HomeAccount.
class HomeController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The window the tab is shown in: the automatic connection waits for its first frame.
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)

    Q_PROPERTY(Phase phase READ phase NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
    Q_PROPERTY(QString downSpeed READ downSpeed NOTIFY changed)
    Q_PROPERTY(QString upSpeed READ upSpeed NOTIFY changed)
    // The tunnel dropped and the kill switch blocks the traffic until a disconnect or reconnect.
    Q_PROPERTY(bool dropped READ dropped NOTIFY changed)
    // While connected and not carrying well: "Unstable connection", "No signal" or
    // "Reconnecting…" (the button shows it under its name); empty otherwise.
    Q_PROPERTY(QString healthText READ healthText NOTIFY changed)
    // No signal or reconnecting: worse than unstable, and shown darker.
    Q_PROPERTY(bool signalLost READ signalLost NOTIFY changed)
    // The network holds its users on a sign-in page: the state line says so and offers Disconnect.
    Q_PROPERTY(bool signInNeeded READ signInNeeded NOTIFY changed)

    Q_PROPERTY(bool automatic READ automatic NOTIFY changed)
    Q_PROPERTY(bool hasServer READ hasServer NOTIFY changed)
    Q_PROPERTY(bool canPick READ canPick NOTIFY changed)
    Q_PROPERTY(QString serverFlag READ serverFlag NOTIFY changed)
    Q_PROPERTY(QString serverTitle READ serverTitle NOTIFY changed)
    Q_PROPERTY(QString serverStatus READ serverStatus NOTIFY changed)
    Q_PROPERTY(QColor serverDot READ serverDot NOTIFY changed)

public:
    enum class Phase { Idle, Busy, Connected };
    Q_ENUM(Phase)

    explicit HomeController(QObject *parent = nullptr);
    ~HomeController() override;

    QQuickWindow *window() const { return m_window; }
    void setWindow(QQuickWindow *window);

    Phase phase() const;
    QString buttonLabel() const;
    QString stateText() const;
    QString downSpeed() const;
    QString upSpeed() const;
    bool dropped() const;
    QString healthText() const;
    bool signalLost() const;
    bool signInNeeded() const;
    bool automatic() const;
    bool hasServer() const { return !server().isEmpty(); }
    bool canPick() const { return !servers().isEmpty(); }
    QString serverFlag() const;
    QString serverTitle() const;
    QString serverStatus() const;
    QColor serverDot() const;

    QVariantList servers() const;  // me.servers
    QVariantList upcoming() const; // me.upcoming_servers
    QVariantMap server() const;    // the server the connect button uses, empty when none
    bool autoTried() const { return m_autoTried; }

    // The taps of the tab; each runs on its own and ends quietly when the tab is gone.
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void choose(qint64 id);
    Q_INVOKABLE void pickServer() { Q_EMIT sheetRequested(); }
    Q_INVOKABLE void maybeAutoConnect();
    // Lifts the block of a dropped tunnel without connecting again.
    Q_INVOKABLE void disconnect();

    // The same actions for callers that wait for them.
    QCoro::Task<> toggleTask();
    QCoro::Task<> chooseTask(qint64 id);
    QCoro::Task<> maybeAutoConnectTask();

Q_SIGNALS:
    void changed();
    void windowChanged();
    void sheetRequested();

private:
    QCoro::Task<QString> moveTunnel(QVariantMap target);
    QPointer<QQuickWindow> m_window;
    bool m_autoTried = false;
    bool m_choosing = false; // an automatic choice of toggle() is under way
    QVariantMap m_autoPick;

    // Recovery's next server with the automatic choice: the best of the others that answer.
    QCoro::Task<std::optional<QVariantMap>> chooseAgain();
};
