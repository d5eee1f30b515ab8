#include "store/schema.h"

#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace boxwarden::store {

namespace {

// The tables as version 0 had them; version 1 added run and seq to the two
// audit tables.
constexpr const char* kSandboxes =
    "sandboxes (name TEXT PRIMARY KEY, spec TEXT NOT NULL, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";
// The composite key keeps one value per sandbox and secret name.
constexpr const char* kSecrets =
    "secrets (sandbox TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, "
    "updated_at TEXT NOT NULL, PRIMARY KEY (sandbox, name))";
constexpr const char* kChatLog =
    "chat_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, sandbox TEXT NOT NULL, "
    "session TEXT NOT NULL, event TEXT NOT NULL)";
constexpr const char* kNetLogColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, sandbox TEXT NOT NULL, "
    "verdict TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL";
constexpr const char* kFsLogColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, sandbox TEXT NOT NULL, "
    "op TEXT NOT NULL, path TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', result TEXT NOT NULL";
// Rows left at seq 0 fall outside the partial unique indexes below, so events without a number are
// never deduplicated.
constexpr const char* kRunSeqColumns =
    ", run TEXT NOT NULL DEFAULT '', seq INTEGER NOT NULL DEFAULT 0";

// The unique indexes on (sandbox, run, seq) make the audit inserts' INSERT OR IGNORE skip an event
// that was already stored.
constexpr const char* kAuditIndexes =
    "CREATE INDEX IF NOT EXISTS net_log_sandbox_id ON net_log (sandbox, id);"
    "CREATE INDEX IF NOT EXISTS fs_log_sandbox_id ON fs_log (sandbox, id);"
    "CREATE UNIQUE INDEX IF NOT EXISTS net_log_event ON net_log (sandbox, run, seq) WHERE seq > 0;"
    "CREATE UNIQUE INDEX IF NOT EXISTS fs_log_event ON fs_log (sandbox, run, seq) WHERE seq > 0;"
    "CREATE INDEX IF NOT EXISTS net_log_ts ON net_log (ts);"
    "CREATE INDEX IF NOT EXISTS fs_log_ts ON fs_log (ts);"
    "CREATE INDEX IF NOT EXISTS chat_log_sandbox_id ON chat_log (sandbox, id);"
    "CREATE INDEX IF NOT EXISTS chat_log_session ON chat_log (sandbox, session, id);";

// IF NOT EXISTS lets the same text serve both a fresh schema and the upgrade step.
constexpr const char* kNetworkLogins =
    "CREATE TABLE IF NOT EXISTS network_logins (server TEXT PRIMARY KEY, user TEXT NOT NULL, "
    "password BLOB NOT NULL, updated_at TEXT NOT NULL);";

constexpr const char* kErrorLog =
    "CREATE TABLE IF NOT EXISTS error_log (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts TEXT NOT NULL, sandbox TEXT NOT NULL, op TEXT NOT NULL, message TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS error_log_sandbox_id ON error_log (sandbox, id);"
    "CREATE INDEX IF NOT EXISTS error_log_ts ON error_log (ts);";

// table(kSandboxes, "IF NOT EXISTS ") gives "CREATE TABLE IF NOT EXISTS sandboxes (...);".
std::string table(const char* body, const char* ifNotExists = "") {
    return std::string("CREATE TABLE ") + ifNotExists + body + ";";
}

Result<void> createSchema(Db& db) {
    // A fresh file gets net_log and fs_log with run and seq from the start, so no ALTER is needed.
    const std::string sql = table(kSandboxes) + table(kSecrets) + "CREATE TABLE net_log (" +
                            kNetLogColumns + kRunSeqColumns + ");" + "CREATE TABLE fs_log (" +
                            kFsLogColumns + kRunSeqColumns + ");" + table(kChatLog) +
                            kAuditIndexes + kNetworkLogins + kErrorLog;
    return db.exec(sql);
}

// Rewrites every timestamp of one column that reads as RFC 3339 into the fixed
// form; values that do not parse stay as they are.
Result<void> normaliseColumn(Db& db, const char* tbl, const char* key, const char* col) {
    // Keys are duplicated as sqlite3_value so that both integer rowids and text names bind back
    // unchanged. All changes are collected before any update runs.
    std::vector<std::pair<sqlite3_value*, std::string>> changes;
    auto freeValues = [&] {
        for (auto& c : changes) sqlite3_value_free(c.first);
    };
    auto collect = [&]() -> Result<void> {
        Stmt rows = TRY(db.prepare(fmt::format("SELECT {}, {} FROM {}", key, col, tbl)));
        while (TRY(rows.step())) {
            const std::string text = rows.text(1);
            auto t = parseRFC3339(text);
            // Text that does not parse, or parses to the zero time, stays as it is.
            if (!t || t->isZero()) continue;
            std::string fixed = formatTS(*t);
            // Values already in the fixed form are skipped, so a second run writes nothing.
            if (fixed == text) continue;
            sqlite3_value* k = sqlite3_value_dup(rows.value(0));
            if (k == nullptr) return fail("out of memory");
            changes.emplace_back(k, std::move(fixed));
        }
        return {};
    };
    auto write = [&]() -> Result<void> {
        if (changes.empty()) return {};
        Stmt update =
            TRY(db.prepare(fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", tbl, col, key)));
        for (const auto& [k, fixed] : changes) {
            TRY(update.reset().bindAll(fixed, static_cast<const sqlite3_value*>(k)).run());
        }
        return {};
    };
    auto r = collect();
    if (r) r = write();
    // The duplicated keys are freed on every path, whether collect or write failed.
    freeValues();
    if (!r) return fail("{}.{}: {}", tbl, col, r.error());
    return {};
}

Result<void> upgradeTo1(Db& db) {
    // A version-0 file may lack some tables. net_log and fs_log are made here without run and seq,
    // because the ALTERs below add those columns.
    TRY(db.exec(table(kSandboxes, "IF NOT EXISTS ") + table(kSecrets, "IF NOT EXISTS ") +
                "CREATE TABLE IF NOT EXISTS net_log (" + kNetLogColumns + ");" +
                "CREATE TABLE IF NOT EXISTS fs_log (" + kFsLogColumns + ");" +
                table(kChatLog, "IF NOT EXISTS ")));
    for (const char* tbl : {"net_log", "fs_log"}) {
        TRY(db.exec(fmt::format("ALTER TABLE {} ADD COLUMN run TEXT NOT NULL DEFAULT ''", tbl)));
        TRY(db.exec(fmt::format("ALTER TABLE {} ADD COLUMN seq INTEGER NOT NULL DEFAULT 0", tbl)));
    }
    // secrets has no single key column, so rows are addressed by rowid.
    static constexpr const char* kStamped[][3] = {
        {"net_log", "id", "ts"},
        {"fs_log", "id", "ts"},
        {"chat_log", "id", "ts"},
        {"sandboxes", "name", "created_at"},
        {"sandboxes", "name", "updated_at"},
        {"secrets", "rowid", "updated_at"},
    };
    for (const auto& s : kStamped) TRY(normaliseColumn(db, s[0], s[1], s[2]));
    // The indexes come after the ALTERs, since some of them use run and seq.
    return db.exec(kAuditIndexes);
}

Result<std::int64_t> schemaVersion(Db& db) {
    auto v = db.queryInt("PRAGMA user_version");
    if (!v) return fail("schema version: {}", v.error());
    return *v;
}

// A store from a newer build is refused rather than opened against a schema this code does not
// know.
Result<void> refuseNewer(std::int64_t version) {
    if (version > kSchemaVersion) {
        return fail(
            "the data store was written by a newer version of Boxwarden (schema {}, this version "
            "knows {})",
            version, kSchemaVersion);
    }
    return {};
}

Result<void> upgrade(Db& db) {
    // Read again under the write lock: another process may have upgraded the
    // file between our first look and the start of this transaction.
    const std::int64_t version = TRY(schemaVersion(db));
    TRY(refuseNewer(version));
    if (version == kSchemaVersion) return {};
    // Counting the base tables tells an empty file from a version-0 store; both read user_version
    // 0.
    const std::int64_t tables =
        TRY(db.queryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('sandboxes', 'secrets', 'net_log', 'fs_log', 'chat_log')"));
    if (tables == 0) {
        if (auto r = createSchema(db); !r) return fail("create schema: {}", r.error());
    } else {
        // Steps fall through: a version-0 store passes all three, a version-2 store only the last.
        if (version <= 0) {
            if (auto r = upgradeTo1(db); !r)
                return fail("upgrade data store to schema 1: {}", r.error());
        }
        if (version <= 1) {
            if (auto r = db.exec(kNetworkLogins); !r) {
                return fail("upgrade data store to schema 2: {}", r.error());
            }
        }
        if (version <= 2) {
            if (auto r = db.exec(kErrorLog); !r)
                return fail("upgrade data store to schema 3: {}", r.error());
        }
    }
    // The new version is written in the same transaction as the steps that reach it.
    return db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

}  // namespace

// The first read outside a transaction lets an up-to-date store return without starting a write
// transaction.
Result<void> migrate(Db& db) {
    const std::int64_t version = TRY(schemaVersion(db));
    TRY(refuseNewer(version));
    if (version == kSchemaVersion) return {};
    return inTx(db, [&] { return upgrade(db); });
}

}  // namespace boxwarden::store
