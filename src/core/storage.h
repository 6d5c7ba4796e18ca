#pragma once

#include "platform/securestore/secure_store.h"

#include <QCoroTask>
#include <QSettings>
#include <QStringList>

#include <memory>
#include <optional>

// The only access to data kept between runs: plain preferences (QSettings, held in memory and
// written through on every set) and secrets (the secure store, consulted on every access).
// Everything is kept under BuildConfig::dataDir() when QARN_DATA_DIR is set.
//
// Typed getters fail with a StorageTypeError when the stored value has another type; nothing is
// converted. Failures of the secure store pass to the caller as SecureStoreError.
class Storage
{
public:
    // The process-wide storage; separate instances serve tests.
    static Storage *instance();
    Storage();

    // Opens (or reopens, after QARN_DATA_DIR changed) the preferences. Must complete before
    // anything else here is used. An unreadable file is moved aside and reported; one that
    // cannot be moved is left as it is, the run keeps its preferences in memory and
    // PreferencesNotSaved says so.
    QCoro::Task<> init();
    bool isOpen() const { return m_settings != nullptr || m_memory.has_value(); }
    // Changes of this run are not written anywhere.
    bool inMemoryOnly() const { return m_memory.has_value(); }
    // The preferences file.
    QString settingsPath() const;

    // The secure store to use (default: the system keychain).
    void setSecureStore(std::shared_ptr<SecureStore> store);
    SecureStore &secureStore() const { return *m_secure; }

    std::optional<QString> getString(const QString &key) const;
    QCoro::Task<> setString(QString key, QString value);
    bool getBool(const QString &key) const; // false when absent
    QCoro::Task<> setBool(QString key, bool value);
    std::optional<qint64> getInt(const QString &key) const;
    QCoro::Task<> setInt(QString key, qint64 value);
    QStringList getList(const QString &key) const; // empty when absent
    QCoro::Task<> setList(QString key, QStringList value);

    std::optional<QString> savedEmail() const;
    bool rememberMe() const; // true when absent
    QCoro::Task<std::optional<QString>> savedPassword();
    QCoro::Task<std::optional<QString>> accessToken();
    QCoro::Task<std::optional<QString>> refreshToken();

    QCoro::Task<> saveLogin(QString email, QString password, bool remember);
    QCoro::Task<> saveTokens(QString access, QString refresh);
    QCoro::Task<> clearTokens();
    QCoro::Task<QString> deviceId();

private:
    QVariant value(const QString &key) const;
    QCoro::Task<> put(QString key, QVariant value);

    std::unique_ptr<QSettings> m_settings;
    std::optional<QVariantMap> m_memory;
    std::shared_ptr<SecureStore> m_secure;
};

class StorageTypeError : public qarn::Error
{
public:
    using qarn::Error::Error;
};

// The preferences could not be read and cannot be written without losing the unreadable file.
class PreferencesNotSaved : public qarn::Error
{
public:
    using qarn::Error::Error;
};
