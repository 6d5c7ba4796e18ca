#pragma once

#include <QObject>
#include <QPointer>

// Whether the page that owns a controller is still shown, for work that finishes after a wait.
// A page is gone when its controller is destroyed, and also as soon as AppState closes every
// page (a session that ends), even before the toolkit has destroyed it.
class PageLifetime
{
public:
    explicit PageLifetime(QObject *controller);
    bool alive() const { return m_controller && !*m_closed; }

private:
    QPointer<QObject> m_controller;
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
};
