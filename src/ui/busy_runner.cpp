#include "busy_runner.h"

#include <QDebug>

bool BusyRunner::run(const QJSValue &action)
{
    if (m_busy || !action.isCallable())
        return false;
    setBusy(true);
    QJSValue result = action.call();
    QJSEngine *engine = qjsEngine(this);
    if (result.isError()) {
        setBusy(false);
        Q_EMIT failed(result);
        // Not ours to handle: hand it on to whoever pressed, and so to the error hooks.
        if (engine)
            engine->throwError(result);
        return true;
    }
    QJSValue then = result.isObject() ? result.property(QStringLiteral("then")) : QJSValue();
    if (!then.isCallable() || !engine) {
        setBusy(false);
        return true;
    }
    // The button may be gone by the time the action settles; the callbacks then do nothing.
    const QJSValue self = engine->newQObject(this);
    const QJSValue make = engine->evaluate(
        QStringLiteral("(function (r) { return [function () { try { r.settle(); } catch (e) {} },"
                       " function (e) { try { r.settleFailed(e); } catch (x) {} }]; })"));
    const QJSValue callbacks = make.call({self});
    // A JS promise takes a failure callback too; a QCoro task's then() takes only one (our
    // controllers' tasks end normally and report their failures themselves).
    if (result.property(QStringLiteral("catch")).isCallable())
        then.callWithInstance(result, {callbacks.property(0), callbacks.property(1)});
    else
        then.callWithInstance(result, {callbacks.property(0)});
    return true;
}

void BusyRunner::settle()
{
    setBusy(false);
}

void BusyRunner::settleFailed(const QJSValue &error)
{
    setBusy(false);
    qWarning().noquote() << "Unhandled failure of a button action:" << error.toString();
    Q_EMIT failed(error);
}

void BusyRunner::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}
