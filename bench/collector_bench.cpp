// Ingest of an event file through the collector into a real store, beside its
// ceiling: the same inserts done by a bare SQLite loop with the store's pragmas
// and statement, one autocommit INSERT OR IGNORE per row. Decoding alone is
// measured too, so its share of a stored event shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audit/collector.h"
#include "audit/event_line.h"
#include "store/store.h"

namespace {

using namespace boxwarden;

constexpr int kLines = 200'000;

// On a memory file system where there is one: both sides then pay for SQLite
// and the system calls, not for a disk that other work shares.
std::string freshDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "boxwarden-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// The event file, as the supervisor would have written it.
const std::vector<std::string>& lines() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        out.reserve(kLines);
        const Time start = Time::now();
        for (int i = 1; i <= kLines; ++i) {
            audit::FsEvent e;
            e.TS = Time::fromUnix(start.unixSeconds() + i / 1000, (i % 1000) * 1'000'000 + 123);
            e.Sandbox = "bench";
            e.Run = "0123456789abcdef";
            e.Seq = i;
            e.Op = i % 7 == 0 ? "open_w" : "open_r";
            e.Path = "/work/project/src/module" + std::to_string(i % 97) + "/file" +
                     std::to_string(i) + ".cpp";
            e.Result = i % 50 == 0 ? "permission denied" : "ok";
            out.push_back(audit::encodeLine(e));
        }
        return out;
    }();
    return all;
}

// The event file, in a folder removed when the program ends.
const std::string& eventFile() {
    static const struct File {
        std::string dir = freshDir();
        std::string path = dir + "/bench.jsonl";
        File() {
            std::ofstream out(path, std::ios::binary);
            for (const auto& l : lines()) out << l;
        }
        ~File() { std::filesystem::remove_all(dir); }
    } file;
    return file.path;
}

void BM_CollectorDrainIntoStore(benchmark::State& state) {
    const std::string& path = eventFile();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = freshDir();
        auto st = store::Store::OpenAt(dir);
        if (!st) {
            state.SkipWithError(st.error().message().c_str());
            break;
        }
        auto collector = audit::NewCollector(**st);
        state.ResumeTiming();

        auto result = collector.Drain(Context::background(), path);

        state.PauseTiming();
        if (!result || collector.Status().Stored != kLines)
            state.SkipWithError("not every line was stored");
        st->reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_RawInsertLoop(benchmark::State& state) {
    // Decoded and formatted beforehand: only the inserts are timed.
    struct Row {
        std::string ts;
        audit::FsEvent e;
    };
    std::vector<Row> rows;
    rows.reserve(kLines);
    for (const auto& l : lines()) {
        auto e = audit::decodeFs(std::string_view(l).substr(0, l.size() - 1));
        rows.push_back({store::formatTS(e->TS), std::move(*e)});
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = freshDir();
        (void)store::Store::OpenAt(dir);  // the same schema and indexes
        sqlite3* db = nullptr;
        sqlite3_open((dir + "/boxwarden.db").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT OR IGNORE INTO fs_log (ts, sandbox, op, path, detail, result, run, seq) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            -1, &stmt, nullptr);
        state.ResumeTiming();

        for (const Row& r : rows) {
            auto text = [&](int i, const std::string& s) {
                sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
            };
            text(1, r.ts);
            text(2, r.e.Sandbox);
            text(3, r.e.Op);
            text(4, r.e.Path);
            text(5, r.e.Detail);
            text(6, r.e.Result);
            text(7, r.e.Run);
            sqlite3_bind_int64(stmt, 8, r.e.Seq);
            if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_reset(stmt);
        }

        state.PauseTiming();
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

// What the collector does to a line before the sink sees it.
void BM_DecodeLine(benchmark::State& state) {
    const auto& all = lines();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& l = all[i++ % all.size()];
        const std::string_view line(l.data(), l.size() - 1);
        auto type = audit::readType(line);
        auto e = audit::decodeFs(line);
        benchmark::DoNotOptimize(type);
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawInsertLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CollectorDrainIntoStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DecodeLine);

}  // namespace

BENCHMARK_MAIN();
