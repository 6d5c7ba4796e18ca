#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>

// The server chooser sheet: the lists are taken from the account data when the sheet opens and
// stay as they were while it is open; every usable server is measured again once per opening.
class ServerChooser : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // [{id, flag, name, status, dot, enabled, checked}], one per server in list order
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    // [{flag, name}], one per upcoming server
    Q_PROPERTY(QVariantList upcoming READ upcomingRows NOTIFY changed)
    Q_PROPERTY(bool autoChecked READ autoChecked NOTIFY changed)
    Q_PROPERTY(bool measuring READ measuring NOTIFY changed)

public:
    explicit ServerChooser(QObject *parent = nullptr);

    QVariantList rows() const;
    QVariantList upcomingRows() const;
    bool autoChecked() const;
    bool measuring() const { return m_measuring; }

Q_SIGNALS:
    void changed();

private:
    void measure();

    QVariantList m_servers;
    QVariantList m_upcoming;
    bool m_measureStarted = false;
    bool m_measuring = false;
};
