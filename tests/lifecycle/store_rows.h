// Reading a test's store directly, for what the program's own reports leave
// out (the run of each record).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace boxwarden::testing {

// The rows of `sql` on DIR/boxwarden.db, each column as text, "|" between
// them. Empty when the store does not exist yet.
inline std::vector<std::string> rows(const std::string& dir, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir + "/boxwarden.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i > 0) row += '|';
                const auto* text = sqlite3_column_text(stmt, i);
                row += text != nullptr ? reinterpret_cast<const char*>(text) : "";
            }
            out.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

}  // namespace boxwarden::testing
