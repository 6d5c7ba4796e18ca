#pragma once

#include <QList>

class QPainter;

// The drifting dots inside the connect button: 16 dots in a 200 × 200 square that bounce off its
// edges, linked when closer than 70. The pattern starts the same on every run (seed 11).
class ButtonNetwork
{
public:
    struct Dot {
        double x = 0;
        double y = 0;
        double vx = 0;
        double vy = 0;
        bool accent = false;
        void move();
    };

    static constexpr int kDots = 16;
    static constexpr double kSide = 200;
    static constexpr double kLinkDistance = 70;

    ButtonNetwork();

    const QList<Dot> &dots() const { return m_dots; }
    QList<Dot> &dots() { return m_dots; }
    void step(); // one display frame

    // Opacity of the line between two dots `distance` apart; 0 means no line.
    static double linkOpacity(double distance);

    // Links first, then the dots in list order, at their own coordinates.
    void paint(QPainter *painter) const;

private:
    QList<Dot> m_dots;
};
