// Network drive logins, one per server.
#include <string>
#include <vector>

#include "base/text.h"
#include "base/trim.h"
#include "secret/secret.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace boxwarden::store {

namespace {

// FileSrv, filesrv and " filesrv " name the same login.
std::string serverKey(std::string_view server) {
    return asciiLower(trimSpace(server));
}

}  // namespace

Result<void> Store::PutNetworkLogin(std::string_view server, std::string_view user,
                                    std::string_view password) {
    // Encryption runs before mu_ is taken, since it may create the key file. An empty password
    // fails here, before anything is written.
    const std::string record = TRY(secret::Protect(password));
    const std::string now = formatTS(Time::now());
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    // The upsert is keyed on the normalised server, so a put for "FileSrv" replaces the user and
    // password stored under "filesrv".
    return db->run(
        "INSERT INTO network_logins (server, user, password, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (server) DO UPDATE SET user = excluded.user, password = excluded.password, "
        "updated_at = excluded.updated_at",
        serverKey(server), user, Blob{record}, now);
}

Result<std::optional<Login>> Store::GetNetworkLogin(std::string_view server) {
    std::string user, record;
    {
        // The lock covers only the read. The key-file read and the decryption below happen after
        // mu_ is released.
        std::lock_guard lock(mu_);
        Db* db = TRY(conn());
        Stmt stmt = TRY(db->prepare("SELECT user, password FROM network_logins WHERE server = ?"));
        stmt.bind(1, serverKey(server));
        // A server with no row gives an empty optional, not an error.
        if (!TRY(stmt.step())) return std::nullopt;
        user = stmt.text(0);
        record = stmt.text(1);
    }
    // A record that fails to open makes the whole lookup fail; the user name is not returned
    // alone.
    std::string password = TRY(secret::Unprotect(record));
    return Login{std::move(user), std::move(password)};
}

Result<std::vector<NetworkLogin>> Store::NetworkLogins() {
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    // Only server and user are read, so listing never touches the key. Servers appear in their
    // trimmed, lower-cased form.
    Stmt stmt = TRY(db->prepare("SELECT server, user FROM network_logins ORDER BY server"));
    std::vector<NetworkLogin> logins;
    while (TRY(stmt.step())) logins.push_back({stmt.text(0), stmt.text(1)});
    return logins;
}

Result<void> Store::DeleteNetworkLogin(std::string_view server) {
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    return db->run("DELETE FROM network_logins WHERE server = ?", serverKey(server));
}

}  // namespace boxwarden::store
