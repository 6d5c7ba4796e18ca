#pragma once

#include <QJsonObject>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

// The desktop's proxy setting, pointed at the core's local inbounds while connected. current()
// answers the settings apply() will replace; they are saved in the marker before anything
// changes, so that restore() (also in a later run) can put them back even after a crash halfway.
class SystemProxy
{
public:
    virtual ~SystemProxy() = default;

    virtual QString kind() const = 0; // stored in the marker: "gnome", "wininet"
    virtual bool available() const = 0;
    virtual QCoro::Task<QJsonObject> current() = 0;
    virtual QCoro::Task<void> apply(QString host, int httpPort, int socksPort) = 0;
    virtual QCoro::Task<void> restore(QJsonObject previous) = 0;

    // WinINET on Windows, GNOME gsettings elsewhere (unavailable where gsettings is missing).
    static std::unique_ptr<SystemProxy> platformDefault();
};

// GNOME's org.gnome.system.proxy through the gsettings tool found on PATH.
class GnomeProxy : public SystemProxy
{
public:
    QString kind() const override { return QStringLiteral("gnome"); }
    bool available() const override;
    QCoro::Task<QJsonObject> current() override;
    QCoro::Task<void> apply(QString host, int httpPort, int socksPort) override;
    QCoro::Task<void> restore(QJsonObject previous) override;
};

#ifdef Q_OS_WIN
// Per-connection options of WinINET (what the Windows proxy settings page writes).
class WinInetProxy : public SystemProxy
{
public:
    QString kind() const override { return QStringLiteral("wininet"); }
    bool available() const override { return true; }
    QCoro::Task<QJsonObject> current() override;
    QCoro::Task<void> apply(QString host, int httpPort, int socksPort) override;
    QCoro::Task<void> restore(QJsonObject previous) override;
};
#endif
