// A thin RAII layer over the SQLite C API: one connection, prepared
// statements with bound values, and errors as values carrying SQLite's own
// message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace boxwarden::store {

// A value bound as a BLOB rather than as TEXT.
struct Blob {
    std::string_view bytes;
};

// A prepared statement. Statements from Db::cached() are reset and kept for
// the next use when this handle goes; others are finalised.
class Stmt {
  public:
    Stmt(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
    Stmt(Stmt&& other) noexcept
        : stmt_(other.stmt_), owned_(other.owned_), bindError_(other.bindError_) {
        other.stmt_ = nullptr;
    }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();

    Stmt& bind(int index, std::int64_t v);
    Stmt& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Stmt& bind(int index, std::string_view v);
    Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Stmt& bind(int index, Blob v);
    Stmt& bind(int index, const sqlite3_value* v);

    // Binds the arguments to parameters 1, 2, ...
    template <class... Args>
    Stmt& bindAll(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Makes the statement ready to run again with new values.
    Stmt& reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        bindError_ = SQLITE_OK;
        return *this;
    }

    // One step: true when a row is ready, false when the statement is done.
    // A value that failed to bind fails the step without running anything.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Result<void> run();

    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    // The column's bytes whether it holds TEXT or a BLOB.
    std::string text(int col) const;
    sqlite3_value* value(int col) const { return sqlite3_column_value(stmt_, col); }

  private:
    // Keeps the first failed bind's code for step() to report.
    void checkBind(int rc);

    sqlite3_stmt* stmt_;
    bool owned_;
    int bindError_ = SQLITE_OK;
};

class Db {
  public:
    // Opens `path` with the sqlite3_open_v2 `flags`; the handle is closed on failure.
    static Result<std::unique_ptr<Db>> open(const std::string& path, int flags);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs statements that bind nothing and return nothing.
    Result<void> exec(const std::string& sql);
    // A one-off statement.
    Result<Stmt> prepare(std::string_view sql);
    // A statement kept prepared for the life of the connection (the hot ones).
    Result<Stmt> cached(const std::string& sql);

    // Prepares, binds and runs a statement that returns no rows.
    template <class... Args>
    Result<void> run(std::string_view sql, const Args&... args) {
        Stmt stmt = TRY(prepare(sql));
        return stmt.bindAll(args...).run();
    }

    // The first column of the first row as an integer (0 when there is no row).
    template <class... Args>
    Result<std::int64_t> queryInt(std::string_view sql, const Args&... args) {
        Stmt stmt = TRY(prepare(sql));
        stmt.bindAll(args...);
        if (!TRY(stmt.step())) return 0;
        return stmt.int64(0);
    }

    // The connection's last error as an Error with SQLite's message.
    Error lastError() const;
    sqlite3* handle() const { return db_; }

  private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace boxwarden::store

namespace boxwarden::store {

// Runs `work` inside one transaction that takes the write lock at its start
// (waiting up to the busy timeout), so that a transaction that reads first and
// writes later cannot fail halfway for a lock another process took meanwhile.
// When work fails the transaction is rolled back and work's error returned;
// otherwise the result of the commit is.
Result<void> inTx(Db& db, const std::function<Result<void>()>& work);

}  // namespace boxwarden::store

namespace boxwarden::store {

// Whether SQLite gave up waiting for another connection's lock.
bool isBusy(const Error& err);

}  // namespace boxwarden::store
