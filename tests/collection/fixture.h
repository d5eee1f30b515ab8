// Collection against the real Docker engine: a data directory and store of
// the test's own, an engine whose audit sink is that store, and a container
// that stands in for a sandbox's proxy by printing prepared lines.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audit/collector_files.h"
#include "collector/fixture.h"
#include "engine/docker_fixture.h"
#include "engine/engine.h"
#include "store/store.h"
#include "support/eventually.h"

namespace boxwarden::testing {

using engine::testing::sh;
using engine::testing::shellQuote;
using engine::testing::TestContainer;

inline void writeFile(const std::string& path, const std::string& data,
                      std::ios::openmode mode = std::ios::trunc) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::out | mode) << data;
}

inline std::string netLines(std::int64_t from, std::int64_t to, const std::string& host) {
    std::string out;
    for (std::int64_t seq = from; seq <= to; ++seq) out += netLine(seq, host);
    return out;
}

inline std::string fsLines(std::int64_t from, std::int64_t to) {
    std::string out;
    for (std::int64_t seq = from; seq <= to; ++seq) out += fsLine(seq, fmt::format("/w/{}", seq));
    return out;
}

// Runs `f` when it goes out of scope.
class Defer {
  public:
    explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
    ~Defer() { f_(); }
    Defer(const Defer&) = delete;
    Defer& operator=(const Defer&) = delete;

  private:
    std::function<void()> f_;
};

class CollectionTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto made = engine::New();
        ASSERT_TRUE(made) << made.error().message();
        eng = std::move(*made);
        eng->Audit = db.get();
        eng->dataDir = dir.path();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        sandbox = engine::testing::uniqueName(fmt::format("{}", test->line()));
    }

    std::string eventFile() const { return audit::eventFilePath(dir.path(), sandbox); }
    std::string statusFile() const { return audit::CollectorStatusPath(dir.path(), sandbox); }
    std::string proxy() const { return engine::proxyName(sandbox); }

    // A container under the proxy's name that prints `out` on its standard
    // output and `err` on its standard error once the file "go" appears in
    // `in`, then `more` once "more" appears, and then sleeps.
    std::unique_ptr<TestContainer> standIn(const std::string& out, const std::string& err = "",
                                           bool waitForGo = true) {
        writeFile(in / "out", out);
        writeFile(in / "err", err);
        if (!waitForGo) writeFile(in / "go", "");
        return std::make_unique<TestContainer>(
            proxy(), "run -d",
            "/bin/busybox sh -c 'until [ -e /in/go ]; do sleep 0.05; done; cat /in/out; "
            "cat /in/err >&2; until [ -e /in/more ]; do sleep 0.05; done; cat /in/more; "
            "exec sleep 600'",
            "-v " + shellQuote(in.path()) + ":/in:ro");
    }
    void go() { writeFile(in / "go", ""); }
    void more(const std::string& lines) {
        writeFile(in / "more.tmp", lines);
        std::filesystem::rename(in / "more.tmp", in / "more");
    }

    // The rows of an audit table ("net_log", "fs_log"), counted through a
    // connection of its own.
    std::int64_t count(const std::string& table) {
        sqlite3* conn = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2((dir / "boxwarden.db").c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            const std::string sql = "SELECT count(*) FROM " + table;
            if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                n = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(conn);
        return n;
    }

    TempDir in;
    std::unique_ptr<engine::Engine> eng;
    std::string sandbox;
    engine::testing::ScopedEnv dataDir{"BOXWARDEN_DATA_DIR", dir.path()};
};

}  // namespace boxwarden::testing
