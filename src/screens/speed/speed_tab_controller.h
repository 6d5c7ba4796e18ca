#pragma once

#include "screens/speed/speed_result.h"
#include "services/speed_test.h"

#include <QObject>
#include <QQmlEngine>
#include <QVariantList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class Storage;

// The speed tab's state and actions: runs one test at a time through its phases, keeps the four
// results and the history of the last 20 completed tests. The view binds to the properties and
// calls start(), stop() and clearHistory().
class SpeedTabController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Phase phase READ phase NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool viaVpn READ viaVpn NOTIFY changed)
    // Whether the VPN is connected now (the line under the title).
    Q_PROPERTY(bool vpnConnected READ vpnConnected NOTIFY changed)
    Q_PROPERTY(double live READ live NOTIFY changed)
    Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
    // What the gauge is given.
    Q_PROPERTY(double gaugeValue READ gaugeValue NOTIFY changed)
    Q_PROPERTY(bool gaugeUpload READ gaugeUpload NOTIFY changed)
    Q_PROPERTY(bool gaugeShowValue READ gaugeShowValue NOTIFY changed)
    // The result cards: value texts ("—" when there is none) and the small lines under them.
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY changed)
    Q_PROPERTY(QString downloadSub READ downloadSub NOTIFY changed)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY changed)
    Q_PROPERTY(QString uploadSub READ uploadSub NOTIFY changed)
    Q_PROPERTY(QString pingText READ pingText NOTIFY changed)
    Q_PROPERTY(QString pingQualityKey READ pingQualityKey NOTIFY changed) // empty without a ping
    Q_PROPERTY(QString jitterText READ jitterText NOTIFY changed)
    Q_PROPERTY(bool hasJitter READ hasJitter NOTIFY changed)
    // Newest first: {vpn, time, down, up, ping} with the texts of one history row.
    Q_PROPERTY(QVariantList history READ historyRows NOTIFY changed)

public:
    enum Phase { Idle, Ping, Download, Upload, Done, Failed };
    Q_ENUM(Phase)

    using EngineFactory = std::function<std::shared_ptr<SpeedTest>()>;

    explicit SpeedTabController(QObject *parent = nullptr);
    ~SpeedTabController() override;

    // Collaborators; the defaults are the speed-test service (through the tunnel while the VPN
    // is connected), the VPN controller's state and the process-wide storage.
    void setEngineFactory(EngineFactory factory) { m_makeEngine = std::move(factory); }
    void setVpnConnected(std::function<bool()> probe) { m_vpnConnected = std::move(probe); }
    void setStorage(Storage *storage); // reloads the history

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void clearHistory();

    // The word under the ping: a key of ping_excellent, ping_good, ping_ok or ping_slow.
    Q_INVOKABLE static QString quality(double ms);

    Phase phase() const { return m_phase; }
    bool running() const { return m_phase == Ping || m_phase == Download || m_phase == Upload; }
    bool viaVpn() const { return m_viaVpn; }
    bool vpnConnected() const { return m_vpnConnected(); }
    double live() const { return m_live; }
    QString statusKey() const;
    double gaugeValue() const;
    bool gaugeUpload() const { return m_phase == Upload; }
    bool gaugeShowValue() const
    {
        return m_phase == Download || m_phase == Upload || m_phase == Done;
    }
    QString downloadText() const;
    QString downloadSub() const;
    QString uploadText() const;
    QString uploadSub() const;
    QString pingText() const;
    QString pingQualityKey() const;
    QString jitterText() const;
    bool hasJitter() const { return m_jitter.has_value(); }
    QVariantList historyRows() const;

    std::optional<double> pingResult() const { return m_ping; }
    std::optional<double> jitterResult() const { return m_jitter; }
    std::optional<double> downloadResult() const { return m_download; }
    std::optional<double> uploadResult() const { return m_upload; }
    const QList<SpeedResult> &history() const { return m_history; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> run(std::shared_ptr<SpeedTest> engine);
    QCoro::Task<> save(QList<SpeedResult> history);
    Storage *storage() const;
    QList<SpeedResult> loadHistory() const;

    EngineFactory m_makeEngine;
    std::function<bool()> m_vpnConnected;
    Storage *m_storage = nullptr;

    Phase m_phase = Idle;
    std::shared_ptr<SpeedTest> m_engine;
    std::optional<double> m_ping;
    std::optional<double> m_jitter;
    std::optional<double> m_download;
    std::optional<double> m_upload;
    double m_live = 0;
    bool m_viaVpn = false;
    QList<SpeedResult> m_history;
};
