// The secrets of each sandbox, stored protected.
#include <string>
#include <vector>

#include "secret/secret.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace boxwarden::store {

namespace {

// ON CONFLICT on (sandbox, name) turns a second put of the same name into an update of value and
// updated_at instead of a key error.
constexpr const char* kUpsertSecret =
    "INSERT INTO secrets (sandbox, name, value, updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (sandbox, name) DO UPDATE SET value = excluded.value, "
    "updated_at = excluded.updated_at";

}  // namespace

// No lock or transaction of its own: PutSecret calls it inside inTx while holding mu_, as conn()
// requires.
Result<void> Store::putSecretRecord(std::string_view sandbox, std::string_view name,
                                    std::string_view record, const std::string& now) {
    Db* db = TRY(conn());
    return db->run(kUpsertSecret, sandbox, name, Blob{record}, now);
}

// Removes every secret of the sandbox whose name is not declared.
Result<void> Store::pruneSecrets(std::string_view sandbox,
                                 const std::vector<std::string>& declared) {
    Db* db = TRY(conn());
    // Example: declared {"a","b"} gives "... AND name NOT IN (?, ?)" with parameters 1 = sandbox,
    // 2 = "a", 3 = "b"; an empty list deletes all of the sandbox's secrets.
    std::string sql = "DELETE FROM secrets WHERE sandbox = ?";
    if (!declared.empty()) {
        sql += " AND name NOT IN (?";
        for (std::size_t i = 1; i < declared.size(); ++i) sql += ", ?";
        sql += ")";
    }
    Stmt stmt = TRY(db->prepare(sql));
    stmt.bind(1, sandbox);
    // Parameter 1 is the sandbox, so declared[i] goes to index i + 2.
    for (std::size_t i = 0; i < declared.size(); ++i)
        stmt.bind(static_cast<int>(i) + 2, declared[i]);
    return stmt.run();
}

Result<void> Store::PutSecret(std::string_view sandbox, std::string_view name,
                              std::string_view value) {
    // Protection and the timestamp are done before mu_ is taken, so only the write itself runs
    // under the lock.
    const std::string record = TRY(secret::Protect(value));
    const std::string now = formatTS(Time::now());
    std::lock_guard lock(mu_);
    return inTx([&] { return putSecretRecord(sandbox, name, record, now); });
}

Result<std::optional<std::string>> Store::GetSecret(std::string_view sandbox,
                                                    std::string_view name) {
    std::string record;
    {
        std::lock_guard lock(mu_);
        Db* db = TRY(conn());
        Stmt stmt = TRY(db->prepare("SELECT value FROM secrets WHERE sandbox = ? AND name = ?"));
        stmt.bindAll(sandbox, name);
        // No row means no such secret (nullopt); a step error propagates instead.
        if (!TRY(stmt.step())) return std::nullopt;
        record = stmt.text(0);
    }
    // Unprotect runs after the lock is released, and its failure is returned as the error.
    return secret::Unprotect(record);
}

Result<std::vector<std::string>> Store::SecretNames(std::string_view sandbox) {
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    Stmt stmt = TRY(db->prepare("SELECT name FROM secrets WHERE sandbox = ? ORDER BY name"));
    stmt.bind(1, sandbox);
    std::vector<std::string> names;
    while (TRY(stmt.step())) names.push_back(stmt.text(0));
    return names;
}

Result<void> Store::DeleteSecret(std::string_view sandbox, std::string_view name) {
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    // A name that is absent deletes nothing and still succeeds.
    return db->run("DELETE FROM secrets WHERE sandbox = ? AND name = ?", sandbox, name);
}

}  // namespace boxwarden::store
