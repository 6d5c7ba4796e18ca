#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlEngine>

// The formatting and message helpers for QML: `Format.fmtBytes(n)`, `Format.showMessage(text,
// isError)`, `Format.errorText(e)` … Texts that depend on the language go through `Tr.t`, these
// do not.
class FormatQml : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Format)
    QML_SINGLETON

public:
    explicit FormatQml(QObject *parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE static QString fmtBytes(double n);
    Q_INVOKABLE static QString fmtSpeed(double n);
    Q_INVOKABLE static QString fmtNum(double n);
    Q_INVOKABLE static QString fmtDate(const QVariant &s);
    Q_INVOKABLE static void showMessage(const QString &message, bool error = false);
    // An error code, an object with a string `code`, or anything else ("app_error").
    Q_INVOKABLE static QString errorText(const QJSValue &e);
};
