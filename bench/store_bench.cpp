// The store's hot paths: appending one audit row (beside the same insert
// written directly against SQLite), and reading the last 50 rows of a log of a
// million rows beside an empty log and one of 100 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "store/store.h"

namespace {

using boxwarden::Time;
using boxwarden::store::Store;

// The largest read size: fill then inserts this many rows into each of the two audit tables.
constexpr int kBigRows = 1'000'000;

// mkdtemp replaces the XXXXXX in the string's own buffer, which is why tmpl.data() is passed;
// failing to make the folder aborts the whole run.
std::string makeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "boxwarden-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// Declared ahead because BenchStore's constructor calls it.
void fill(const std::string& dir, int rows);

// A store in its own folder with `rows` rows in each audit table, removed at exit.
struct BenchStore {
    // Members are initialized before this body, in declaration order: the folder is made, the
    // store opened in it, and only then does fill add rows through a separate SQLite connection;
    // rows of 0 leave the store empty.
    explicit BenchStore(int rows = 0) {
        if (rows > 0) fill(dir, rows);
    }
    std::string dir = makeTempDir();
    std::unique_ptr<Store> store = std::move(Store::OpenAt(dir).value());
    // The store is destroyed before its folder is removed, in that order.
    ~BenchStore() {
        store.reset();
        std::filesystem::remove_all(dir);
    }
};

// Fills both audit tables with `rows` rows of sandbox "dev" in one transaction.
void fill(const std::string& dir, int rows) {
    // All inserts run inside one BEGIN/COMMIT, so the rows cost a single commit rather than one
    // each.
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/boxwarden.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* net = nullptr;
    sqlite3_stmt* fs = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO net_log (ts, sandbox, verdict, host, port, run, seq) "
                       "VALUES ('2026-01-01T00:00:00.000000000Z', 'dev', 'ALLOW', 'example.com', "
                       "443, 'r', ?)",
                       -1, &net, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO fs_log (ts, sandbox, op, path, detail, result, run, seq) "
                       "VALUES ('2026-01-01T00:00:00.000000000Z', 'dev', 'write', "
                       "'/work/src/main.cpp', '', 'ok', 'r', ?)",
                       -1, &fs, nullptr);
    // Row i goes into net_log and then fs_log with seq i, each statement reset for reuse; rows =
    // 100 leaves seq 1 to 100 in both tables.
    for (int i = 1; i <= rows; ++i) {
        for (sqlite3_stmt* s : {net, fs}) {
            sqlite3_bind_int64(s, 1, i);
            sqlite3_step(s);
            sqlite3_reset(s);
        }
    }
    sqlite3_finalize(net);
    sqlite3_finalize(fs);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// One shared store per table size, filled on first use.
Store& store(int rows) {
    // Keyed by row count, so the Nets and Fss benchmarks with the same argument share one filled
    // store; being static, the stores last until exit, when their destructors remove the folders.
    static std::map<int, std::unique_ptr<BenchStore>> stores;
    auto& s = stores[rows];
    if (!s) s = std::make_unique<BenchStore>(rows);
    return *s->store;
}

// The time is taken anew on each call and Detail stays at its default.
boxwarden::audit::FsEvent fsEvent(std::int64_t seq) {
    boxwarden::audit::FsEvent e;
    e.TS = Time::now();
    e.Sandbox = "dev";
    e.Run = "0123456789abcdef";
    e.Seq = seq;
    e.Op = "write";
    e.Path = "/work/src/main.cpp";
    e.Result = "ok";
    return e;
}

void BM_AppendFs(benchmark::State& state) {
    // A fresh, empty store for each run; seq grows by one per iteration, so no two rows share a
    // number.
    BenchStore s;
    std::int64_t seq = 0;
    for (auto _ : state) {
        if (!s.store->AppendFs(fsEvent(++seq))) state.SkipWithError("append failed");
    }
}
BENCHMARK(BM_AppendFs);

// The peer: the same row through SQLite directly, with the store's pragmas.
void BM_AppendFsRawSqlite(benchmark::State& state) {
    BenchStore s;
    // The store's own connection is closed so only the raw connection below writes to the
    // database.
    s.store->Close();
    sqlite3* db = nullptr;
    sqlite3_open((s.dir + "/boxwarden.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO fs_log (ts, sandbox, op, path, detail, result, run, "
                       "seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &stmt, nullptr);
    std::int64_t seq = 0;
    for (auto _ : state) {
        const auto e = fsEvent(++seq);
        const std::string ts = boxwarden::store::formatTS(e.TS);
        int i = 0;
        // The seven text values bind to parameters 1 to 7 in the INSERT's column order;
        // SQLITE_TRANSIENT makes SQLite copy each, since ts and e end with the iteration.
        for (const std::string* v :
             {&ts, &e.Sandbox, &e.Op, &e.Path, &e.Detail, &e.Result, &e.Run}) {
            sqlite3_bind_text(stmt, ++i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(stmt, 8, e.Seq);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_AppendFsRawSqlite);

void BM_NetsLast50(benchmark::State& state) {
    // The store is fetched, and filled on first use, before the timed loop, so filling is never
    // measured.
    Store& s = store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto rows = s.Nets({.Sandbox = "dev", .Verdict = "", .AfterID = 0, .Limit = 0, .Last = 50});
        // DoNotOptimize keeps the result from being discarded as unused.
        benchmark::DoNotOptimize(rows);
    }
}
// Three sizes, empty, 100 rows and kBigRows, show how the read time changes with the log's length.
BENCHMARK(BM_NetsLast50)->Arg(0)->Arg(100)->Arg(kBigRows);

void BM_FssLast50(benchmark::State& state) {
    Store& s = store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto rows = s.Fss({.Sandbox = "dev", .PathLike = "", .AfterID = 0, .Limit = 0, .Last = 50});
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_FssLast50)->Arg(0)->Arg(100)->Arg(kBigRows);

}  // namespace

BENCHMARK_MAIN();
