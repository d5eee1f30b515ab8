// Shared test scaffolding: a private temporary home for each test (data
// directory, predecessor's directory, key folder) and direct SQLite access to
// store files, to build old stores and to look at raw rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
  public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh HOME, data directory and key folder, all temporary: nothing of the
// machine's user is touched.
struct TestHome {
    TestHome() {
        env.set("HOME", tmp / "home");
        env.set("XDG_CONFIG_HOME", tmp / "config");
        env.set("BOXWARDEN_DATA_DIR", tmp / "data");
        env.set("OLK_DATA_DIR", std::nullopt);
    }
    std::string dataDir() const { return tmp / "data"; }
    std::string dbPath() const { return tmp / "data/boxwarden.db"; }

    EnvGuard env;
    TempDir tmp;
};

class StoreTest : public ::testing::Test, public TestHome {};

// A StoreTest with its store already open.
class OpenStoreTest : public StoreTest {
  protected:
    void SetUp() override {
        auto s = store::Store::OpenAt(dataDir());
        ASSERT_TRUE(s) << s.error().message();
        store = std::move(*s);
    }

    std::unique_ptr<store::Store> store;
};

// Direct access to a database file, outside the store.
class RawDb {
  public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
            sqlite3_free(err);
        }
    }
    // Every row of a query, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const void* p = sqlite3_column_blob(stmt, i);
                row.push_back(
                    p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(stmt, i))
                    : sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL"
                                                                  : "");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string value(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "" : r[0][0];
    }
    sqlite3* handle() { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// The whole content of a file ("" when it is missing).
inline std::string fileBytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace boxwarden::testing
