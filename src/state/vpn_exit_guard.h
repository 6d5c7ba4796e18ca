#pragma once

#include <QObject>

class VpnController;

// The application-exit hook: holds back the application's quit while a tunnel runs (or the kill
// switch holds the traffic after a drop), lets the controller stop it (bounded), then quits for
// real. The application always closes.
class VpnExitGuard : public QObject
{
    Q_OBJECT

public:
    explicit VpnExitGuard(VpnController *owner);

    // Handles one quit request; true when it was held back to stop the tunnel first.
    bool holdQuit();
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void stopThenQuit();

    VpnController *m_owner;
    bool m_stopping = false;
    bool m_released = false;
};
