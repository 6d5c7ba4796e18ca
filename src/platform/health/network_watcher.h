#pragma once

#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

// Tells when the network under the tunnel changes: the main table's default route, or an
// interface's addresses or state, from the kernel's own rtnetlink events (no polling). The
// tunnel's own device and its routing tables are not the network and are left out, so a connect
// does not report itself. A burst of events (a new network brings several) is told once, after
// it has settled.
class NetworkWatcher : public QObject
{
    Q_OBJECT

public:
    explicit NetworkWatcher(QObject *parent = nullptr);
    ~NetworkWatcher() override;

    // Listens from now on; false where the kernel refused (nothing is told then).
    bool start();
    void stop();
    bool listening() const { return m_fd >= 0; }
    // Changes to this device are ours (the tunnel's), not the network's.
    void ignoreDevice(const QString &name) { m_ignored.insert(name); }
    void setSettleMs(int ms) { m_settle.setInterval(ms); }

Q_SIGNALS:
    void networkChanged();
    // Each event that counts, as it comes ("default route", "address eth0", "link eth0"), for
    // the log; networkChanged() follows once the burst has settled.
    void noticed(const QString &what);

private:
    void readEvents();
    // What the event changed, or nothing when it is not the network's news.
    QString concerns(const void *header) const;

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QSet<QString> m_ignored;
    QTimer m_settle;
};
