/*
 * Wraps one SQLite connection and its prepared statements. Db::query prepares a Stmt and binds its
 * arguments to parameters 1, 2, … in order; run and scalar step it once, for writes or for a
 * single value. Every SQLite error becomes a std::runtime_error carrying SQLite's message, and
 * step also throws on any result other than a row or done. migrate builds the schema idempotently
 * and adds later columns only when they are absent, so it can run at every start, on new or
 * existing files.
 */
#include "db.h"

#include <sqlite3.h>
#include <stdexcept>

namespace
{
[[noreturn]] void fail(sqlite3 *db, const std::string &what)
{
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}
} // namespace

Stmt::Stmt(sqlite3 *db, const char *sql) : m_db(db)
{
    // Length -1 makes SQLite read the SQL up to its NUL; only the first statement is prepared, so
    // multi-statement scripts go through Db::exec instead.
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
        fail(db, std::string("prepare ") + sql);
}

Stmt::~Stmt()
{
    sqlite3_finalize(m_stmt);
}

Stmt &Stmt::bind(int i, int64_t v)
{
    sqlite3_bind_int64(m_stmt, i, v);
    return *this;
}

Stmt &Stmt::bind(int i, double v)
{
    sqlite3_bind_double(m_stmt, i, v);
    return *this;
}

Stmt &Stmt::bind(int i, const std::string &v)
{
    // SQLITE_TRANSIENT has SQLite copy the text at once, so binding a temporary string, as the
    // const char * overload does, stays valid after the call.
    sqlite3_bind_text(m_stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt &Stmt::bind(int i, std::nullptr_t)
{
    sqlite3_bind_null(m_stmt, i);
    return *this;
}

bool Stmt::step()
{
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Busy, constraint and other errors all throw here rather than being returned, so false from
    // step always means the statement finished.
    fail(m_db, "step");
}

int64_t Stmt::i64(int col) const
{
    return sqlite3_column_int64(m_stmt, col);
}

double Stmt::dbl(int col) const
{
    return sqlite3_column_double(m_stmt, col);
}

std::string Stmt::text(int col) const
{
    auto p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, col));
    // A NULL column yields an empty string, so only isNull tells NULL from ''; using the byte
    // count keeps any embedded NULs.
    return p ? std::string(p, size_t(sqlite3_column_bytes(m_stmt, col))) : std::string();
}

bool Stmt::isNull(int col) const
{
    return sqlite3_column_type(m_stmt, col) == SQLITE_NULL;
}

Db::Db(const std::string &path)
{
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 hands back a handle even on failure unless memory ran out, so its
        // message is read and the handle closed; a null handle means allocation failed.
        std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("cannot open " + path + ": " + msg);
    }
    // Waits up to 5000 ms for a lock held by another connection to the same file, such as an admin
    // command, before a statement fails as busy.
    sqlite3_busy_timeout(m_db, 5000);
    // WAL lets readers continue while a writer works; foreign_keys must be switched on for each
    // connection before the REFERENCES clauses are enforced.
    exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
}

Db::~Db()
{
    sqlite3_close(m_db);
}

void Db::exec(const std::string &sql)
{
    char *err = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite allocates the error text and it must be released with sqlite3_free, so it is
        // copied into the message first.
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sql: " + msg);
    }
}

int64_t Db::lastId() const
{
    // Like changes, this reports the connection's latest statement, which only means something
    // while the caller still holds the service's lock.
    return sqlite3_last_insert_rowid(m_db);
}

int Db::changes() const
{
    return sqlite3_changes(m_db);
}

std::string Db::meta(const std::string &key, const std::string &fallback)
{
    Stmt s = query("SELECT value FROM meta WHERE key = ?", key);
    // A missing key gives the fallback, which is empty unless the caller passes one.
    return s.step() ? s.text(0) : fallback;
}

void Db::setMeta(const std::string &key, const std::string &value)
{
    // Upsert: a new key is inserted, an existing one has its value replaced.
    run("INSERT INTO meta(key, value) VALUES(?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
}

void migrate(Db &db)
{
    db.exec(R"SQL(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    pw_hash TEXT NOT NULL,
    verified INTEGER NOT NULL DEFAULT 0,
    suspended INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    referral_code TEXT NOT NULL UNIQUE,
    referred_by INTEGER REFERENCES users(id),
    signup_device TEXT,
    plan_name TEXT NOT NULL,
    plan_expires_at INTEGER,
    daily_quota_gb REAL NOT NULL,
    max_devices INTEGER NOT NULL,
    bonus_gb REAL NOT NULL DEFAULT 0,
    bonus_until INTEGER,
    vpn_uuid TEXT NOT NULL,
    vpn_secret TEXT NOT NULL,
    ss_port INTEGER
);
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    device_key TEXT NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    app_version_code INTEGER,
    created_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    removed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id, removed);
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    device_id INTEGER NOT NULL REFERENCES devices(id),
    created_at INTEGER NOT NULL,
    revoked TEXT
);
CREATE TABLE IF NOT EXISTS tokens (
    hash TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    session_id INTEGER NOT NULL REFERENCES sessions(id),
    expires_at INTEGER NOT NULL,
    used_at INTEGER
);
CREATE TABLE IF NOT EXISTS codes (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL,
    purpose TEXT NOT NULL,
    hash TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS codes_email ON codes(email, purpose);
CREATE TABLE IF NOT EXISTS mailbox (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    code TEXT,
    at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS captcha (
    hash TEXT PRIMARY KEY,
    expires_at INTEGER NOT NULL,
    used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS signups (ip TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS support (
    id INTEGER PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    text TEXT NOT NULL,
    from_admin INTEGER NOT NULL,
    at INTEGER NOT NULL,
    read INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS announcements (
    id INTEGER PRIMARY KEY,
    level TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS usage (
    user_id INTEGER NOT NULL REFERENCES users(id),
    server_id INTEGER NOT NULL,
    day TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    PRIMARY KEY (user_id, server_id, day)
);
CREATE TABLE IF NOT EXISTS blocked (
    kind TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (kind, value)
);
CREATE TABLE IF NOT EXISTS reports (
    id INTEGER PRIMARY KEY,
    platform TEXT, version TEXT, "where" TEXT, message TEXT,
    at INTEGER NOT NULL
);
)SQL");
    // Columns added after the first release of the data folder.
    if (!*db.scalar("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'inactive'"))
        db.exec("ALTER TABLE users ADD COLUMN inactive INTEGER NOT NULL DEFAULT 0");
}
