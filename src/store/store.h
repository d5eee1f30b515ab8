// The store: one SQLite file in the data directory that holds every lasting
// piece of state on the host (sandbox definitions, secrets, network drive
// logins and the audit log). Several processes use it at once; each holds one
// connection, and SQLite's write-ahead log with a busy timeout arbitrates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/event.h"
#include "base/data_dir.h"
#include "base/error.h"
#include "base/time.h"
#include "store/audit_log.h"
#include "store/logins.h"
#include "store/sandboxes.h"

struct sqlite3;

namespace boxwarden::store {

class Db;

// Returned by SaveSandbox with Create set when the name is taken.
extern const Error ErrExists;  // "a sandbox of that name already exists"

// The schema version this program writes and understands.
inline constexpr int kSchemaVersion = 3;

// The data directory (base/data_dir.h), where the store file lives.
using boxwarden::DataDir;

// The store's timestamp text: UTC, nine fraction digits, "Z" (30 characters),
// so that text order is time order.
std::string formatTS(Time t);

// Reads any RFC 3339 text; what does not parse reads as the zero time.
Time parseTS(std::string_view text);

class Store final : public audit::Sink {
  public:
    // The store of the current user: OpenAt(DataDir()), after adopting the
    // predecessor's store when BOXWARDEN_DATA_DIR is not set.
    static Result<std::unique_ptr<Store>> Open();

    // Opens or creates "boxwarden.db" in `dir` (created 0700) and brings it
    // to the current schema.
    static Result<std::unique_ptr<Store>> OpenAt(const std::string& dir);

    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Closes the database handle; later calls fail. Closing twice is harmless.
    void Close();

    // The full path of the predecessor's "olk.db" when this very open copied
    // it in; empty otherwise.
    const std::string& Adopted() const { return adopted_; }

    // The directory that holds the store file.
    const std::string& Dir() const { return dir_; }

    // Sandbox definitions (sandboxes.cpp), saved with their secrets.
    Result<void> SaveSandbox(const SandboxWrite& w);
    Result<std::optional<SandboxRow>> GetSandbox(std::string_view name);

    // Secrets (secrets.cpp).
    Result<void> PutSecret(std::string_view sandbox, std::string_view name, std::string_view value);
    // nullopt when there is no such secret; an unreadable record is an error.
    Result<std::optional<std::string>> GetSecret(std::string_view sandbox, std::string_view name);
    Result<std::vector<std::string>> SecretNames(std::string_view sandbox);
    Result<void> DeleteSecret(std::string_view sandbox, std::string_view name);

    // Network drive logins (logins.cpp), keyed by the server name trimmed and
    // lower-cased.
    Result<void> PutNetworkLogin(std::string_view server, std::string_view user,
                                 std::string_view password);
    // nullopt when there is no login for the server.
    Result<std::optional<Login>> GetNetworkLogin(std::string_view server);
    Result<std::vector<NetworkLogin>> NetworkLogins();
    Result<void> DeleteNetworkLogin(std::string_view server);

    // The audit log (audit_log.cpp). An event already stored (same sandbox, run and seq > 0)
    // is dropped without an error.
    Result<void> AppendNet(const audit::NetEvent& e) override;
    Result<void> AppendFs(const audit::FsEvent& e) override;
    // The events in one transaction: all of them are stored, or none.
    Result<void> AppendAll(std::span<const audit::Event> events) override;
    Result<std::vector<NetRecord>> Nets(const NetFilter& f);
    Result<std::vector<FsRecord>> Fss(const FsFilter& f);

  private:
    Store(std::unique_ptr<Db> db, std::string dir);

    // The open connection, or an error once the store is closed. The caller
    // holds mu_.
    Result<Db*> conn();
    // Runs `work` inside one write transaction; rolls back when it fails.
    // The caller holds mu_.
    Result<void> inTx(const std::function<Result<void>()>& work);
    Result<void> putSecretRecord(std::string_view sandbox, std::string_view name,
                                 std::string_view record, const std::string& now);
    Result<void> pruneSecrets(std::string_view sandbox, const std::vector<std::string>& declared);

    // One connection serves the whole process: the lock keeps the statements
    // of one operation (and of a transaction) together.
    std::mutex mu_;
    std::unique_ptr<Db> db_;
    std::string dir_;
    std::string adopted_;
};

}  // namespace boxwarden::store
