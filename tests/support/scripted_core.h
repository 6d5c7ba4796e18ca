#pragma once

#include "platform/vpncore/core_backend.h"

#include <QList>
#include <QTimer>

// A VPN core for tests and pictures that does what it is told: it records every call, and
// reports the states a real core would (CONNECTING then CONNECTED on start, DISCONNECTED on
// stop) unless `followCalls` is off, in which case only report() sends events.
class ScriptedCore : public CoreBackend
{
    Q_OBJECT

public:
    using CoreBackend::CoreBackend;

    bool followCalls = true;
    bool permission = true;
    int initializeCount = 0;
    int stopCount = 0;
    int replaceCount = 0;
    QList<CoreStartRequest> starts;

    QCoro::Task<void> initialize() override
    {
        ++initializeCount;
        co_return;
    }
    QCoro::Task<bool> requestPermission() override { co_return permission; }
    QString convert(const QString &link) override
    {
        if (!link.contains(QStringLiteral("://")))
            throw CoreError(QStringLiteral("not a share link"));
        return QStringLiteral("{\"outbounds\": []}");
    }
    QCoro::Task<void> start(CoreStartRequest request) override
    {
        starts.append(request);
        if (followCalls) {
            report(QStringLiteral("CONNECTING"));
            QTimer::singleShot(0, this, [this] { report(QStringLiteral("CONNECTED")); });
        }
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        ++stopCount;
        if (followCalls)
            QTimer::singleShot(0, this, [this] { report(QStringLiteral("DISCONNECTED")); });
        co_return;
    }
    QCoro::Task<void> replace(CoreStartRequest request) override
    {
        ++replaceCount;
        co_await CoreBackend::replace(std::move(request));
    }
    QNetworkProxy localProxy() const override { return QNetworkProxy(QNetworkProxy::NoProxy); }

    void report(const QString &state, qint64 duration = 0, qint64 up = 0, qint64 down = 0)
    {
        CoreStatus s;
        s.state = state;
        s.duration = duration;
        s.upSpeed = up;
        s.downSpeed = down;
        Q_EMIT status(s);
    }
};
