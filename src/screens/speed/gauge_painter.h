#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantAnimation>

// The speed gauge's dial: a 270° scale, piecewise linear over 0, 1, 5, 10, 20, 50, 100 and
// 500 Mbps, each segment one seventh of the dial. The needle and value arc glide to each new rate
// over 450 ms (ease-out cubic); the first rate is taken at once.
class GaugePainter : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged) // bytes per second
    Q_PROPERTY(bool upload READ upload WRITE setUpload NOTIFY uploadChanged)
    Q_PROPERTY(double fraction READ fraction NOTIFY valueChanged) // where the needle is going
    Q_PROPERTY(double shownFraction READ shownFraction NOTIFY shownFractionChanged)
    Q_PROPERTY(QColor color READ color NOTIFY uploadChanged)
    Q_PROPERTY(QString numberText READ numberText NOTIFY valueChanged)
    Q_PROPERTY(QString speedText READ speedText NOTIFY valueChanged)

public:
    static constexpr int kAnimationMs = 450;
    static constexpr double kBreaks[] = {0, 1, 5, 10, 20, 50, 100, 500};

    explicit GaugePainter(QQuickItem *parent = nullptr);

    double value() const { return m_value; }
    void setValue(double value);
    bool upload() const { return m_upload; }
    void setUpload(bool upload);
    double fraction() const { return fractionFor(m_value * 8 / 1e6); }
    double shownFraction() const { return m_shown; }
    QColor color() const;
    QString numberText() const { return numberFor(m_value); }
    QString speedText() const;

    // Position of a rate in Mbps on the dial, 0 to 1 (above 500 and not-a-number: 1).
    static double fractionFor(double mbps);
    // The figure in the middle: one decimal below 100 Mbps, none from 100 up.
    static QString numberFor(double bytesPerSecond);

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void valueChanged();
    void uploadChanged();
    void shownFractionChanged();

private:
    void setShown(double fraction);

    double m_value = 0;
    bool m_upload = false;
    bool m_hasValue = false;
    double m_shown = 0;
    QVariantAnimation m_needle;
};
