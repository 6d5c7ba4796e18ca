#pragma once

#include "screens/home/button_network.h"

#include <QAbstractAnimation>
#include <QQuickPaintedItem>

// Frame ticker: one call per animation frame of the window, for as long as it runs.
class ButtonFrameTicker : public QAbstractAnimation
{
    Q_OBJECT
public:
    using QAbstractAnimation::QAbstractAnimation;
    int duration() const override { return -1; }

Q_SIGNALS:
    void tick();

protected:
    void updateCurrentTime(int) override { Q_EMIT tick(); }
};

// The connect button's dot network on a texture of its own: while `running`, every frame moves
// the dots and repaints only this item; stopped, the dots stay where they are.
class ButtonNetworkItem : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(int frame READ frame NOTIFY frameChanged)

public:
    explicit ButtonNetworkItem(QQuickItem *parent = nullptr);

    bool running() const { return m_ticker.state() == QAbstractAnimation::Running; }
    void setRunning(bool running);
    int frame() const { return m_frame; }
    const ButtonNetwork &network() const { return m_network; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void runningChanged();
    void frameChanged();

private:
    void onTick();

    ButtonNetwork m_network;
    ButtonFrameTicker m_ticker;
    int m_frame = 0;
};
