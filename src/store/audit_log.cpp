// The audit log tables: idempotent appends from the collector, paged reads
// for the logs command.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/page_query.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace boxwarden::store {

std::string escapeLike(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

PageQuery pageQuery(std::string_view columns, std::string_view table, std::string clause,
                    std::vector<Param> params, std::int64_t afterID, int limit, int last) {
    if (afterID > 0) {
        clause += " AND id > ?";
        params.emplace_back(afterID);
    }
    std::string select = fmt::format("SELECT {} FROM {} {}", columns, table, clause);
    if (last >= 1) {
        // Backwards from the highest id with the limit inside, so the tail of
        // a long log is found without scanning it from the start.
        params.emplace_back(std::int64_t{last});
        return {fmt::format("SELECT * FROM ({} ORDER BY id DESC LIMIT ?) ORDER BY id", select),
                std::move(params)};
    }
    select += " ORDER BY id";
    if (limit > 0) {
        select += " LIMIT ?";
        params.emplace_back(std::int64_t{limit});
    }
    return {std::move(select), std::move(params)};
}

namespace {

// The filter clause and its parameters, built up in a fixed order.
struct Filter {
    std::string clause = "WHERE 1=1";
    std::vector<Param> params;

    void add(std::string_view condition, Param value) {
        clause += condition;
        params.push_back(std::move(value));
    }
};

// Runs a page query and reads each row with `read`.
template <class Record, class Read>
Result<std::vector<Record>> readPage(Db& db, const PageQuery& q, Read read) {
    Stmt stmt = TRY(db.cached(q.sql));
    for (std::size_t i = 0; i < q.params.size(); ++i) {
        std::visit([&](const auto& v) { stmt.bind(static_cast<int>(i) + 1, v); }, q.params[i]);
    }
    std::vector<Record> records;
    while (TRY(stmt.step())) records.push_back(read(stmt));
    return records;
}

}  // namespace

namespace {

Result<void> insert(Db& db, const audit::NetEvent& e) {
    Stmt stmt =
        TRY(db.cached("INSERT OR IGNORE INTO net_log (ts, sandbox, verdict, host, port, run, seq) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    return stmt.bindAll(formatTS(e.TS), e.Sandbox, e.Verdict, e.Host, e.Port, e.Run, e.Seq).run();
}

Result<void> insert(Db& db, const audit::FsEvent& e) {
    Stmt stmt = TRY(
        db.cached("INSERT OR IGNORE INTO fs_log (ts, sandbox, op, path, detail, result, run, seq) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    return stmt.bindAll(formatTS(e.TS), e.Sandbox, e.Op, e.Path, e.Detail, e.Result, e.Run, e.Seq)
        .run();
}

std::int64_t seqOf(const audit::Event& event) {
    return std::visit([](const auto& e) { return e.Seq; }, event);
}

// The end of the run of events from `begin` that one writer (the same kind,
// sandbox and run) numbered.
std::size_t writerRunEnd(std::span<const audit::Event> events, std::size_t begin) {
    const auto sameWriter = [&](const audit::Event& a, const audit::Event& b) {
        if (a.index() != b.index()) return false;
        return std::visit(
            [&](const auto& x) {
                const auto& y = std::get<std::decay_t<decltype(x)>>(b);
                return x.Sandbox == y.Sandbox && x.Run == y.Run;
            },
            a);
    };
    std::size_t end = begin + 1;
    while (end < events.size() && sameWriter(events[begin], events[end])) ++end;
    return end;
}

// The numbers in the range of `run` (events of one writer) that its table
// already holds, in order; none are looked up when the numbers lie too far
// apart for one range to be cheap (the inserts then find out one by one).
Result<void> storedSeqs(Db& db, std::span<const audit::Event> run, std::vector<std::int64_t>& out) {
    out.clear();
    std::int64_t low = INT64_MAX, high = 0;
    for (const auto& event : run) {
        const std::int64_t seq = seqOf(event);
        if (seq <= 0) continue;
        low = std::min(low, seq);
        high = std::max(high, seq);
    }
    if (high == 0 || static_cast<std::uint64_t>(high - low) > 4 * run.size() + 64) return {};
    const bool net = std::holds_alternative<audit::NetEvent>(run.front());
    Stmt stmt = TRY(db.cached(
        net ? "SELECT seq FROM net_log WHERE sandbox = ? AND run = ? AND seq > 0 AND seq BETWEEN ? "
              "AND ? ORDER BY seq"
            : "SELECT seq FROM fs_log WHERE sandbox = ? AND run = ? AND seq > 0 AND seq BETWEEN ? "
              "AND ? ORDER BY seq"));
    std::visit([&](const auto& e) { stmt.bindAll(e.Sandbox, e.Run, low, high); }, run.front());
    while (TRY(stmt.step())) out.push_back(stmt.int64(0));
    return {};
}

}  // namespace

Result<void> Store::AppendNet(const audit::NetEvent& e) {
    std::lock_guard lock(mu_);
    return insert(*TRY(conn()), e);
}

Result<void> Store::AppendFs(const audit::FsEvent& e) {
    std::lock_guard lock(mu_);
    return insert(*TRY(conn()), e);
}

Result<void> Store::AppendAll(std::span<const audit::Event> events) {
    std::lock_guard lock(mu_);
    return inTx([&]() -> Result<void> {
        Db& db = *TRY(conn());
        std::vector<std::int64_t> stored;
        for (std::size_t i = 0; i < events.size();) {
            const std::size_t end = writerRunEnd(events, i);
            TRY(storedSeqs(db, events.subspan(i, end - i), stored));
            for (; i < end; ++i) {
                // Already there: the insert would be ignored. Finding that out
                // for a whole run at once makes reading a source again cheap.
                const std::int64_t seq = seqOf(events[i]);
                if (seq > 0 && std::binary_search(stored.begin(), stored.end(), seq)) continue;
                TRY(std::visit([&](const auto& e) { return insert(db, e); }, events[i]));
            }
        }
        return {};
    });
}

Result<std::vector<NetRecord>> Store::Nets(const NetFilter& f) {
    Filter w;
    if (!f.Sandbox.empty()) w.add(" AND sandbox = ?", f.Sandbox);
    if (!f.Verdict.empty()) w.add(" AND verdict = ?", f.Verdict);
    const PageQuery q =
        pageQuery("id, ts, sandbox, verdict, host, port", "net_log", std::move(w.clause),
                  std::move(w.params), f.AfterID, f.Limit, f.Last);
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    return readPage<NetRecord>(*db, q, [](const Stmt& s) {
        return NetRecord{s.int64(0), parseTS(s.text(1)), s.text(2),
                         s.text(3),  s.text(4),          s.int64(5)};
    });
}

Result<std::vector<FsRecord>> Store::Fss(const FsFilter& f) {
    Filter w;
    if (!f.Sandbox.empty()) w.add(" AND sandbox = ?", f.Sandbox);
    if (!f.PathLike.empty()) {
        w.add(" AND path LIKE ? ESCAPE '\\'", "%" + escapeLike(f.PathLike) + "%");
    }
    const PageQuery q =
        pageQuery("id, ts, sandbox, op, path, detail, result", "fs_log", std::move(w.clause),
                  std::move(w.params), f.AfterID, f.Limit, f.Last);
    std::lock_guard lock(mu_);
    Db* db = TRY(conn());
    return readPage<FsRecord>(*db, q, [](const Stmt& s) {
        return FsRecord{s.int64(0), parseTS(s.text(1)), s.text(2), s.text(3),
                        s.text(4),  s.text(5),          s.text(6)};
    });
}

}  // namespace boxwarden::store
