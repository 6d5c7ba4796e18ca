#pragma once

#include "support_messages.h"

#include "screens/account/page_lifetime.h"

#include <QObject>
#include <QQmlEngine>
#include <QTimer>

#include <chrono>

#include <QCoroTask>

// The support chat: first load with a spinner, a quiet reload every 20 seconds while the page is
// open, and sending guarded so that one message is in flight at a time.
class SupportController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SupportMessages *messages READ messages CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(int maxLength READ maxLength CONSTANT)

public:
    static constexpr int kMaxLength = 2000;
    static constexpr int kPollMs = 20000;

    explicit SupportController(QObject *parent = nullptr);

    SupportMessages *messages() { return &m_messages; }
    bool loading() const { return m_loading; }
    bool sending() const { return m_sending; }
    int maxLength() const { return kMaxLength; }

    // The period of the quiet reload (default kPollMs).
    void setPollInterval(std::chrono::milliseconds interval) { m_poll.setInterval(interval); }

    // Sends the trimmed text; blanks only, or a send already in flight, do nothing.
    Q_INVOKABLE void send(const QString &text);

Q_SIGNALS:
    void loadingChanged();
    void sendingChanged();
    // The number of messages changed: the page scrolls to the newest one.
    void scrollToEnd();
    // The message was accepted by the service: the page empties its field.
    void sent();

private:
    QCoro::Task<> load(bool quiet);
    QCoro::Task<> sendText(QString text);

    SupportMessages m_messages;
    QTimer m_poll;
    bool m_loading = true;
    bool m_sending = false;
    PageLifetime m_page{this};
};
