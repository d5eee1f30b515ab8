// Sandbox definitions, saved in one transaction with their secrets.
#include <string>
#include <utility>
#include <vector>

#include "secret/secret.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace boxwarden::store {

// Every secret is encrypted before the lock and the transaction. The first failure returns with
// its secret's name, and nothing is written.
Result<void> Store::SaveSandbox(const SandboxWrite& w) {
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& [name, value] : w.SetSecrets) {
        auto record = secret::Protect(value);
        if (!record) return fail("secret {}: {}", name, record.error());
        records.emplace_back(name, std::move(*record));
    }
    const std::string now = formatTS(Time::now());

    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    // The existence check, upsert, sets, clears and prune all run inside inTx, so they are saved
    // as one transaction.
    return inTx([&]() -> Result<void> {
        if (w.Create) {
            if (TRY(db->queryInt("SELECT count(*) FROM sandboxes WHERE name = ?", w.Name)) > 0) {
                return Unexpected(ErrExists);
            }
        }
        // On conflict only spec and updated_at change, so created_at keeps the first save's time.
        TRY(db->run(
            "INSERT INTO sandboxes (name, spec, created_at, updated_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (name) DO UPDATE SET spec = excluded.spec, "
            "updated_at = excluded.updated_at",
            w.Name, w.Spec, now, now));
        for (const auto& [name, record] : records) TRY(putSecretRecord(w.Name, name, record, now));
        // Clears run after sets: a name both set and cleared in one write ends up deleted.
        for (const std::string& name : w.ClearSecrets) {
            TRY(db->run("DELETE FROM secrets WHERE sandbox = ? AND name = ?", w.Name, name));
        }
        // Pruning comes last, so secrets written above under undeclared names are removed too.
        return pruneSecrets(w.Name, w.Declared);
    });
}

Result<std::optional<SandboxRow>> Store::GetSandbox(std::string_view name) {
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    Stmt stmt =
        TRY(db->prepare("SELECT name, spec, created_at, updated_at FROM sandboxes WHERE name = ?"));
    stmt.bind(1, name);
    if (!TRY(stmt.step())) return std::nullopt;
    return SandboxRow{stmt.text(0), stmt.text(1), parseTS(stmt.text(2)), parseTS(stmt.text(3))};
}

}  // namespace boxwarden::store
