#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlEngine>

// `Tr` as QML sees it: one small object per engine in front of the process-wide translator.
// `t` is a function-valued property that notifies on every language change, so a binding that
// calls `Tr.t(...)` depends on the language without writing it out (see i18n.h).
class TrQml : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Tr)
    QML_SINGLETON
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QJSValue t READ t NOTIFY languageChanged)
    Q_PROPERTY(QStringList supportedLanguages READ supportedLanguages CONSTANT)

public:
    static TrQml *create(QQmlEngine *engine, QJSEngine *);

    QString language() const;
    void setLanguage(const QString &code);
    QJSValue t() const { return m_t; }
    QStringList supportedLanguages() const;

    Q_INVOKABLE QString text(const QString &key, const QVariantMap &args = {}) const;
    // An error code (a string), an object with a string `code`, or anything else ("app_error").
    Q_INVOKABLE QString error(const QJSValue &e) const;
    Q_INVOKABLE static QString pick(const QString &code);

Q_SIGNALS:
    void languageChanged();

private:
    TrQml(QJSEngine *engine);
    QJSValue m_t;
};
