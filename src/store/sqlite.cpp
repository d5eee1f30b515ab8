/*
 * Implements the RAII layer declared in sqlite.h. Db owns the connection and a cache of persistent
 * statements, and hands out Stmt handles that finalise a one-off statement or reset a cached one
 * when they go. A failed bind is recorded in the Stmt and reported by its next step(), so bind
 * calls can be chained without checking each one. Every error carries SQLite's message and result
 * code in the Sqlite domain, which isBusy reads by its primary code. inTx wraps a caller's work in
 * BEGIN IMMEDIATE and COMMIT and rolls back on any failure.
 */
#include "store/sqlite.h"

namespace boxwarden::store {

namespace {

// Takes the message from the handle when there is one, else SQLite's generic text for rc, and
// keeps rc as the Sqlite-domain code.
Error sqliteError(sqlite3* db, int rc) {
    // A handle that failed to open may have no message of its own yet.
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(msg != nullptr ? msg : sqlite3_errstr(rc), {CodeDomain::Sqlite, rc});
}

}  // namespace

// A moved-from Stmt has a null stmt_ and does nothing; a cached one is reset and cleared so that
// the next cached() call starts with no bindings.
Stmt::~Stmt() {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Stmt& Stmt::bind(int index, std::int64_t v) {
    checkBind(sqlite3_bind_int64(stmt_, index, v));
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string_view need not outlive the call.
    checkBind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, Blob v) {
    checkBind(sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::bind(int index, const sqlite3_value* v) {
    checkBind(sqlite3_bind_value(stmt_, index, v));
    return *this;
}

void Stmt::checkBind(int rc) {
    // Only the first failure is kept, so later binds cannot overwrite its code.
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
}

Result<bool> Stmt::step() {
    // A value that could not be bound (too big, a parameter that does not
    // exist) must not run the statement with NULL in its place.
    if (bindError_ != SQLITE_OK) {
        return Unexpected(Error(fmt::format("bind: {}", sqlite3_errstr(bindError_)),
                                {CodeDomain::Sqlite, bindError_}));
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The statement's own connection supplies the message.
    return Unexpected(sqliteError(sqlite3_db_handle(stmt_), rc));
}

Result<void> Stmt::run() {
    // Rows are stepped over and discarded; the first error stops the loop.
    while (TRY(step())) {
    }
    return {};
}

std::string Stmt::text(int col) const {
    // Asking for the blob first keeps TEXT bytes as they are stored.
    const void* data = sqlite3_column_blob(stmt_, col);
    const int size = sqlite3_column_bytes(stmt_, col);
    // A NULL column and an empty value both read as the empty string.
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

Result<std::unique_ptr<Db>> Db::open(const std::string& path, int flags) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error err = sqliteError(handle, rc);
        // A failed open may still have allocated a handle, and it is closed here.
        sqlite3_close_v2(handle);
        return Unexpected(std::move(err));
    }
    // With extended codes switched on, errors carry extended codes, which is why isBusy masks down
    // to the primary code.
    sqlite3_extended_result_codes(handle, 1);
    return std::unique_ptr<Db>(new Db(handle));
}

Db::~Db() {
    // Cached statements are finalised before the close that they belong to.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

Result<void> Db::exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Unexpected(lastError());
    }
    return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        return Unexpected(lastError());
    }
    return Stmt(stmt, true);
}

Result<Stmt> Db::cached(const std::string& sql) {
    // The same SQL text returns the same underlying statement each time, as a non-owning handle.
    if (auto it = cache_.find(sql); it != cache_.end()) return Stmt(it->second, false);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
        return Unexpected(lastError());
    }
    cache_.emplace(sql, stmt);
    return Stmt(stmt, false);
}

Error Db::lastError() const {
    return sqliteError(db_, sqlite3_extended_errcode(db_));
}

}  // namespace boxwarden::store

namespace boxwarden::store {

Result<void> inTx(Db& db, const std::function<Result<void>()>& work) {
    // IMMEDIATE takes the write lock at once rather than at the first write.
    TRY(db.exec("BEGIN IMMEDIATE"));
    auto rollback = [&] {
        // Rolls back only while a transaction is still open, since SQLite may already have ended
        // it; ROLLBACK's own error is ignored so that the first error is returned.
        if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
    };
    if (auto r = work(); !r) {
        rollback();
        return r;
    }
    // A failed COMMIT, such as a busy one, leaves the transaction open, so it is rolled back here
    // too.
    if (auto r = db.exec("COMMIT"); !r) {
        rollback();
        return r;
    }
    return {};
}

}  // namespace boxwarden::store

namespace boxwarden::store {

bool isBusy(const Error& err) {
    const auto code = err.code(CodeDomain::Sqlite);
    // Extended busy codes keep SQLITE_BUSY in their low 8 bits, so every variant of busy matches.
    return code && (*code & 0xff) == SQLITE_BUSY;
}

}  // namespace boxwarden::store
