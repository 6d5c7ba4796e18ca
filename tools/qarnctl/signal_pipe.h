#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

// Turns the signals that end a foreground program (SIGINT, SIGTERM, SIGHUP; Ctrl+C and closing
// the console on Windows) into a Qt signal on the event loop. The handler only writes one byte to
// a pipe; everything else happens in the loop. One instance per process.
class SignalPipe : public QObject
{
    Q_OBJECT

public:
    explicit SignalPipe(QObject *parent = nullptr);
    ~SignalPipe() override;
    bool ok() const { return m_ok; }

Q_SIGNALS:
    void received(int signal);

private:
    void drain();

    bool m_ok = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
