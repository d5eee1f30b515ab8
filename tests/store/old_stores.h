// Stores as older versions of the program wrote them, made in the test.
#pragma once

#include <fmt/format.h>

#include <string>

#include "store/fixture.h"

namespace boxwarden::testing {

// Schema 0: five tables, each with text timestamps, and no indexes beyond keys.
inline constexpr const char* kV0Tables = R"(
CREATE TABLE sandboxes (name TEXT PRIMARY KEY, spec TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE secrets (sandbox TEXT NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (sandbox, name));
CREATE TABLE net_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, sandbox TEXT NOT NULL, verdict TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL);
CREATE TABLE fs_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, sandbox TEXT NOT NULL, op TEXT NOT NULL, path TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', result TEXT NOT NULL);
CREATE TABLE chat_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, sandbox TEXT NOT NULL, session TEXT NOT NULL, event TEXT NOT NULL);
)";

// Schema 1 adds run and seq to both event logs and the lookup indexes. The unique event indexes
// are partial (seq > 0), so rows with the default seq 0 never collide.
inline constexpr const char* kV1Changes = R"(
ALTER TABLE net_log ADD COLUMN run TEXT NOT NULL DEFAULT '';
ALTER TABLE net_log ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE fs_log ADD COLUMN run TEXT NOT NULL DEFAULT '';
ALTER TABLE fs_log ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
CREATE INDEX net_log_sandbox_id ON net_log (sandbox, id);
CREATE INDEX fs_log_sandbox_id ON fs_log (sandbox, id);
CREATE UNIQUE INDEX net_log_event ON net_log (sandbox, run, seq) WHERE seq > 0;
CREATE UNIQUE INDEX fs_log_event ON fs_log (sandbox, run, seq) WHERE seq > 0;
CREATE INDEX net_log_ts ON net_log (ts);
CREATE INDEX fs_log_ts ON fs_log (ts);
CREATE INDEX chat_log_sandbox_id ON chat_log (sandbox, id);
CREATE INDEX chat_log_session ON chat_log (sandbox, session, id);
)";

// Schema 2 adds only the network_logins table.
inline constexpr const char* kV2Changes =
    "CREATE TABLE network_logins (server TEXT PRIMARY KEY, user TEXT NOT NULL, password BLOB NOT "
    "NULL, updated_at TEXT NOT NULL);";

// Writes a store of schema `version` (0, 1 or 2) with one row in each table.
inline void writeOldStore(const std::string& path, int version) {
    // Opening the path creates the file when it is missing.
    RawDb db(path);
    db.exec(kV0Tables);
    // The changes are cumulative, so version 2 runs all three scripts in order.
    if (version >= 1) db.exec(kV1Changes);
    if (version >= 2) db.exec(kV2Changes);
    // From schema 1 on, times are written as UTC with nine fraction digits. Schema 0 gets a
    // whole-second form and one with an offset and a half second, so migrations see both.
    const bool fixed = version >= 1;
    // net_log gets two rows, the second with the unreadable time 'yesterday'. The secret is stored
    // as 'plain:abc', and user_version is set last to the requested version.
    db.exec(fmt::format(
        "INSERT INTO sandboxes VALUES ('dev', 'spec: 1', '{0}', '{0}');"
        "INSERT INTO secrets VALUES ('dev', 'TOKEN', 'plain:abc', '{0}');"
        "INSERT INTO net_log (ts, sandbox, verdict, host, port) VALUES ('{1}', 'dev', 'ALLOW', "
        "'a.example', 443);"
        "INSERT INTO net_log (ts, sandbox, verdict, host, port) VALUES ('yesterday', 'dev', "
        "'DENY', 'b.example', 80);"
        "INSERT INTO fs_log (ts, sandbox, op, path, result) VALUES ('{1}', 'dev', 'open', '/w/a', "
        "'ok');"
        "INSERT INTO chat_log (ts, sandbox, session, event) VALUES ('{1}', 'dev', 's', 'e');"
        "PRAGMA user_version = {2};",
        fixed ? "2024-05-01T08:00:00.000000000Z" : "2024-05-01T08:00:00Z",
        fixed ? "2024-05-01T08:00:00.500000000Z" : "2024-05-01T10:00:00.5+02:00", version));
}

}  // namespace boxwarden::testing
