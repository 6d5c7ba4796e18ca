#pragma once

#include <QObject>
#include <functional>
#include <qcoro/qcorotask.h>

// The application-exit hook: holds back the application's quit while a tunnel runs (or the kill
// switch holds the traffic after a drop), lets its owner stop it (bounded), then quits for real.
// The application always closes. It knows its owner only through the hooks, so it serves any
// owner and tests on its own.
class VpnExitGuard : public QObject
{
    Q_OBJECT

public:
    struct Hooks {
        std::function<bool()> tunnelUp;        // whether a stop must come first
        std::function<QCoro::Task<>()> stop;   // the bounded stop; never fails
        std::function<void()> quit;            // ends the application for real
    };

    explicit VpnExitGuard(Hooks hooks, QObject *parent = nullptr);

    // Handles one quit request; true when it was held back to stop the tunnel first.
    bool holdQuit();
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void stopThenQuit();

    Hooks m_hooks;
    bool m_stopping = false;
    bool m_released = false;
};
