#pragma once

// The translator: every text the user sees is looked up here by key, every error code is turned
// into a sentence here. One process-wide instance, `Tr::instance()`; C++ code (controllers) calls
// `Tr::instance()->t("key")` and `Tr::instance()->error(code)` at the moment it needs the text.
//
// QML: the singleton `Tr` (see i18n_qml.h). Screens write texts ONLY as
//
//     text: Tr.t("retry")                       // or Tr.t("devices_count", {n: 2, max: 3})
//
// inside a binding. `Tr.t` is a property that notifies on every language change, so each such
// binding is evaluated again and the whole interface switches language at once. Never copy a
// looked-up text into a plain JS variable or a property assigned imperatively: it would keep the
// old language. `Tr.language` ("ar", "en" or "tr") drives the right-to-left layout at the root.

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class Tr : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)

public:
    static Tr *instance();

    QString language() const { return m_language; }
    // Takes "ar", "en" or "tr"; anything else is passed through pick() first.
    void setLanguage(const QString &code);

    // The text of `key` in the current language, else in English, else the key itself; then every
    // {name} of `args` replaced by its value. Placeholders without an argument stay as they are.
    QString t(const QString &key, const QVariantMap &args = {}) const;
    // The sentence for an error code: current language, then English, else the "unknown"
    // sentence followed by " (" code ")".
    QString error(const QString &code) const;
    // The sentence for a failure that carries no error code (the code "app_error").
    QString errorWithoutCode() const { return error(QStringLiteral("app_error")); }

    // Keeps "ar", "en" and "tr"; anything else becomes "ar".
    static QString pick(const QString &code);
    static QStringList supportedLanguages(); // "ar", "en", "tr", in this order
    static QStringList keys();               // the interface keys in table order
    static QStringList errorCodes();         // the error codes in table order

Q_SIGNALS:
    void languageChanged();

private:
    explicit Tr(QObject *parent = nullptr);
    using Table = QHash<QString, QHash<QString, QString>>; // language → key → text

    QString m_language = QStringLiteral("ar");
    Table m_ui;
    Table m_errors;
};
