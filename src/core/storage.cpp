/*
 * Preferences live in a JSON file read and written through a QSettings format registered once.
 * When that file can neither be read nor moved aside, they live in an in-memory map for the run
 * instead. value() and put() pick whichever is open, and every typed getter and setter goes
 * through them, so init() must finish first or they throw. Secrets such as the password, the
 * tokens and the device id go only to the shared secure store.
 */
#include "storage.h"

#include "build_config.h"
#include "platform/securestore/keychain_store.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace
{

// The names under which secrets are kept in the secure store; they never go into the preferences
// file.
const QString kAccessToken = QStringLiteral("access_token");
const QString kRefreshToken = QStringLiteral("refresh_token");
const QString kSavedPassword = QStringLiteral("saved_password");
const QString kDeviceId = QStringLiteral("device_id");

// Preferences are kept as JSON so that each value keeps its type across runs (an INI file would
// hand every value back as text and make the typed getters guess).
bool readJson(QIODevice &device, QSettings::SettingsMap &map)
{
    const QByteArray bytes = device.readAll();
    // An empty or blank file reads as no preferences rather than as an error, so a freshly created
    // file does not count as unreadable.
    if (bytes.trimmed().isEmpty())
        return true;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // Returning false makes QSettings report FormatError, which init() treats as an unreadable
    // file.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue v = it.value();
        if (v.isArray()) {
            const QJsonArray array = v.toArray();
            bool allStrings = true;
            QStringList list;
            for (const QJsonValue &item : array) {
                // An array becomes a QStringList only when every item is a string, so getList()
                // accepts it; e.g. ["a","b"] is a string list, while ["a",1] becomes a plain
                // variant list that getList() rejects.
                allStrings = allStrings && item.isString();
                list.append(item.toString());
            }
            map.insert(it.key(), allStrings ? QVariant(list) : QVariant(array.toVariantList()));
        } else {
            // Integers come back as qlonglong, other numbers as double, so types are kept.
            map.insert(it.key(), v.toVariant());
        }
    }
    return true;
}

bool writeJson(QIODevice &device, const QSettings::SettingsMap &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QVariant &v = it.value();
        // Int and LongLong both go out as JSON integers and come back as LongLong, which getInt()
        // accepts.
        switch (v.typeId()) {
        case QMetaType::QString:
            object.insert(it.key(), v.toString());
            break;
        case QMetaType::Bool:
            object.insert(it.key(), v.toBool());
            break;
        case QMetaType::Int:
        case QMetaType::LongLong:
            object.insert(it.key(), QJsonValue(v.toLongLong()));
            break;
        case QMetaType::QStringList:
            object.insert(it.key(), QJsonArray::fromStringList(v.toStringList()));
            break;
        default:
            object.insert(it.key(), QJsonValue::fromVariant(v));
            break;
        }
    }
    return device.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format jsonFormat()
{
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

[[noreturn]] void wrongType(const QString &key, const char *wanted, const QVariant &v,
                            std::source_location where = std::source_location::current())
{
    // The message names the key, the type held and the type wanted, e.g. Preference "remember_me"
    // holds a QString, not a bool; `where` defaults to the caller's location.
    throw StorageTypeError(
        QStringLiteral("Preference \"%1\" holds a %2, not a %3")
            .arg(key, QString::fromLatin1(v.typeName()), QString::fromLatin1(wanted)),
        where);
}

} // namespace

Storage::Storage() : m_secure(std::make_shared<KeychainStore>()) {}

Storage *Storage::instance()
{
    static Storage *self = new Storage;
    return self;
}

QString Storage::settingsPath() const
{
    QString dir = BuildConfig::dataDir();
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return QDir(dir).filePath(QStringLiteral("settings.json"));
}

QCoro::Task<> Storage::init()
{
    const QString path = settingsPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Clearing the in-memory map first means a reopen that succeeds turns off an earlier call's
    // fallback.
    m_memory.reset();
    m_settings = std::make_unique<QSettings>(path, jsonFormat());
    // Only a parse failure counts here; a missing file or an access error still leaves a usable
    // QSettings.
    if (m_settings->status() != QSettings::FormatError)
        co_return;

    // A settings object that failed to read keeps that error for good, and each save would
    // overwrite the file. Keep the file aside for whoever wants to look at it, and start afresh.
    m_settings.reset();
    // The UTC time down to the second goes into the name, so files set aside at different seconds
    // do not replace one another.
    const QString aside = path + QStringLiteral(".unreadable-") +
                          QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (QFile::rename(path, aside)) {
        qWarning().noquote() << "unreadable preferences kept as" << QFileInfo(aside).fileName();
        // A fresh QSettings on the now-missing path starts empty, so storage is open and usable
        // even though the throw reports the loss.
        m_settings = std::make_unique<QSettings>(path, jsonFormat());
        // Texts here go into error reports: they name no path, which would hold the account name.
        throw qarn::Error(QStringLiteral("The preferences file was unreadable; it is kept aside "
                                         "and defaults are used"));
    }
    // Where it cannot be moved (a read-only folder) the file stays untouched: this run keeps
    // its preferences in memory only.
    m_memory.emplace();
    throw PreferencesNotSaved(QStringLiteral("The preferences file is unreadable and could not "
                                             "be kept aside; defaults are used and changes are "
                                             "not saved"));
}

void Storage::setSecureStore(std::shared_ptr<SecureStore> store)
{
    m_secure = std::move(store);
}

QVariant Storage::value(const QString &key) const
{
    // In memory-only mode m_settings is null, which is why this check has to come first.
    if (m_memory)
        return m_memory->value(key);
    if (!m_settings)
        throw qarn::Error(QStringLiteral("Storage used before init()"));
    return m_settings->value(key);
}

QCoro::Task<> Storage::put(QString key, QVariant value)
{
    if (m_memory) {
        m_memory->insert(key, value);
        co_return;
    }
    if (!m_settings)
        throw qarn::Error(QStringLiteral("Storage used before init()"));
    // sync() writes the file before the task ends, and a write that failed surfaces as a throw
    // rather than passing unnoticed.
    m_settings->setValue(key, value);
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        throw qarn::Error(QStringLiteral("Could not write the preferences file"));
    co_return;
}

std::optional<QString> Storage::getString(const QString &key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() != QMetaType::QString)
        wrongType(key, "string", v);
    return v.toString();
}

bool Storage::getBool(const QString &key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return false;
    if (v.typeId() != QMetaType::Bool)
        wrongType(key, "bool", v);
    return v.toBool();
}

std::optional<qint64> Storage::getInt(const QString &key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return std::nullopt;
    // Either integer type passes and is widened to qint64; a non-integral number from the file,
    // such as 1.5, comes back as a double and throws.
    if (v.typeId() != QMetaType::LongLong && v.typeId() != QMetaType::Int)
        wrongType(key, "integer", v);
    return v.toLongLong();
}

QStringList Storage::getList(const QString &key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return {};
    if (v.typeId() != QMetaType::QStringList)
        wrongType(key, "string list", v);
    return v.toStringList();
}

QCoro::Task<> Storage::setString(QString key, QString value)
{
    return put(key, value);
}
QCoro::Task<> Storage::setBool(QString key, bool value)
{
    return put(key, value);
}
QCoro::Task<> Storage::setInt(QString key, qint64 value)
{
    // The explicit qlonglong makes the stored type match what getInt() checks and what the file
    // hands back.
    return put(key, QVariant::fromValue<qlonglong>(value));
}
QCoro::Task<> Storage::setList(QString key, QStringList value)
{
    return put(key, value);
}

std::optional<QString> Storage::savedEmail() const
{
    return getString(QStringLiteral("saved_email"));
}

bool Storage::rememberMe() const
{
    const QString key = QStringLiteral("remember_me");
    // An absent key gives true, while a present value of another type still throws through
    // getBool().
    return value(key).isValid() ? getBool(key) : true;
}

QCoro::Task<std::optional<QString>> Storage::savedPassword()
{
    // The local copy of the shared pointer keeps the store alive across suspension, even if
    // setSecureStore() replaces m_secure meanwhile.
    auto store = m_secure;
    co_return co_await store->read(kSavedPassword);
}

QCoro::Task<std::optional<QString>> Storage::accessToken()
{
    auto store = m_secure;
    co_return co_await store->read(kAccessToken);
}

QCoro::Task<std::optional<QString>> Storage::refreshToken()
{
    auto store = m_secure;
    co_return co_await store->read(kRefreshToken);
}

QCoro::Task<> Storage::saveLogin(QString email, QString password, bool remember)
{
    // The email and the flag are written before the secret; with remember false, any password
    // saved earlier is deleted.
    co_await setString(QStringLiteral("saved_email"), email);
    co_await setBool(QStringLiteral("remember_me"), remember);
    auto store = m_secure;
    if (remember)
        co_await store->write(kSavedPassword, password);
    else
        co_await store->remove(kSavedPassword);
}

QCoro::Task<> Storage::saveTokens(QString access, QString refresh)
{
    auto store = m_secure;
    co_await store->write(kAccessToken, access);
    co_await store->write(kRefreshToken, refresh);
}

QCoro::Task<> Storage::clearTokens()
{
    auto store = m_secure;
    co_await store->remove(kAccessToken);
    co_await store->remove(kRefreshToken);
}

QCoro::Task<QString> Storage::deviceId()
{
    auto store = m_secure;
    const std::optional<QString> stored = co_await store->read(kDeviceId);
    // A stored id shorter than 16 characters is treated as absent and replaced. A fresh id is 32
    // characters, each drawn from the 16 hex digits by the system random generator, and it is
    // written before being returned so that later calls read back the same id.
    if (stored && stored->size() >= 16)
        co_return *stored;
    static const char digits[] = "0123456789abcdef";
    QString id;
    id.reserve(32);
    for (int i = 0; i < 32; ++i)
        id.append(QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]));
    co_await store->write(kDeviceId, id);
    co_return id;
}
