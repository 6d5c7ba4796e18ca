#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

class Stmt
{
public:
    Stmt(sqlite3 *db, const char *sql);
    ~Stmt();
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    Stmt(Stmt &&o) noexcept : m_db(o.m_db), m_stmt(o.m_stmt) { o.m_stmt = nullptr; }

    Stmt &bind(int i, int64_t v);
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, int64_t>) Stmt &bind(int i, T v)
    {
        return bind(i, int64_t(v));
    }
    Stmt &bind(int i, double v);
    Stmt &bind(int i, const std::string &v);
    Stmt &bind(int i, const char *v) { return bind(i, std::string(v)); }
    Stmt &bind(int i, std::nullptr_t);
    template <class T> Stmt &bind(int i, const std::optional<T> &v)
    {
        return v ? bind(i, *v) : bind(i, nullptr);
    }

    bool step(); // true while a row is available
    int64_t i64(int col) const;
    double dbl(int col) const;
    std::string text(int col) const;
    bool isNull(int col) const;

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

// One connection to the service's SQLite file. Callers serialise access (the service holds one
// lock around every use); the admin commands open their own connection to the same file.
class Db
{
public:
    explicit Db(const std::string &path);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void exec(const std::string &sql);

    template <class... A> Stmt query(const char *sql, const A &...args)
    {
        Stmt s(m_db, sql);
        int i = 0;
        (s.bind(++i, args), ...);
        return s;
    }
    // Runs a statement that returns no rows; yields the number of changed rows.
    template <class... A> int run(const char *sql, const A &...args)
    {
        Stmt s = query(sql, args...);
        s.step();
        return changes();
    }
    template <class... A> std::optional<int64_t> scalar(const char *sql, const A &...args)
    {
        Stmt s = query(sql, args...);
        if (!s.step() || s.isNull(0))
            return std::nullopt;
        return s.i64(0);
    }
    int64_t lastId() const;
    int changes() const;

    std::string meta(const std::string &key, const std::string &fallback = {});
    void setMeta(const std::string &key, const std::string &value);

private:
    sqlite3 *m_db = nullptr;
};

void migrate(Db &db);
