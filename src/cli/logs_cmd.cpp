#include "cli/logs_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "audit/collector_files.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/open_store.h"
#include "store/store.h"

namespace boxwarden::cli {

namespace {

// One output line, kept with its record's time for sorting.
struct logLine {
    Time ts;
    std::string text;
};

// What the arguments asked for.
struct logsQuery {
    std::string sandbox;
    std::string verdict;  // upper case
    std::string path;
    bool net = true;
    bool fs = true;
};

struct fetched {
    std::vector<logLine> lines;
    std::int64_t lastNet = 0;
    std::int64_t lastFs = 0;
};

// RFC 3339 in UTC to the second; the fraction is cut, not rounded.
std::string secondUTC(Time t) {
    return formatUTC(Time::fromUnix(t.unixSeconds()));
}

// Every stored text goes out through escapeControls: the agent chose the
// hosts and file names, and a control character in one must neither act on
// the user's terminal nor start a line of its own.
std::string netText(const store::NetRecord& r) {
    return fmt::format("{}  {} net {} {}:{}", secondUTC(r.TS),
                       padRight(escapeControls(r.Sandbox), 14),
                       padRight(escapeControls(r.Verdict), 5), escapeControls(r.Host), r.Port);
}

std::string fsText(const store::FsRecord& r) {
    std::string text =
        fmt::format("{}  {} fs  {} {}", secondUTC(r.TS), padRight(escapeControls(r.Sandbox), 14),
                    padRight(escapeControls(r.Op), 8), escapeControls(r.Path));
    if (r.Op == "rename" && !r.Detail.empty()) text += " -> " + escapeControls(r.Detail);
    // A new name for an existing file: without its source, writes through
    // the new name would hide which file they change.
    if (r.Op == "link" && !r.Detail.empty())
        text += " (same file as " + escapeControls(r.Detail) + ")";
    if (r.Result != "ok") text += "  = " + escapeControls(r.Result);
    return text;
}

// The records after the two last ids seen, as lines in time order; with a
// tail count above 0, only the latest that many.
Result<fetched> fetch(store::Store& st, const logsQuery& q, std::int64_t lastNet,
                      std::int64_t lastFs, std::int64_t tail) {
    fetched out{{}, lastNet, lastFs};
    const int last = static_cast<int>(std::clamp<std::int64_t>(tail, 0, INT_MAX));
    if (q.net) {
        const auto rows = TRY(st.Nets(
            {.Sandbox = q.sandbox, .Verdict = q.verdict, .AfterID = lastNet, .Last = last}));
        for (const auto& r : rows) {
            out.lastNet = r.ID;
            out.lines.push_back({r.TS, netText(r)});
        }
    }
    if (q.fs) {
        const auto rows = TRY(
            st.Fss({.Sandbox = q.sandbox, .PathLike = q.path, .AfterID = lastFs, .Last = last}));
        for (const auto& r : rows) {
            out.lastFs = r.ID;
            out.lines.push_back({r.TS, fsText(r)});
        }
    }
    std::stable_sort(out.lines.begin(), out.lines.end(),
                     [](const logLine& a, const logLine& b) { return a.ts < b.ts; });
    if (tail > 0 && out.lines.size() > static_cast<std::size_t>(tail)) {
        out.lines.erase(out.lines.begin(), out.lines.end() - tail);
    }
    return out;
}

void print(const std::vector<logLine>& lines) {
    if (lines.empty()) return;
    std::string out;
    for (const auto& line : lines) {
        out += line.text;
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

Result<logsQuery> parseArgs(Args args, bool& follow, std::int64_t& tail) {
    FlagSet flags("logs");
    std::string verdict, type, path;
    flags.boolVar(&follow, "f", false, "follow: keep printing new records");
    flags.intVar(&tail, "n", 50, "number of most recent records to show first (0 = all)");
    flags.stringVar(&verdict, "verdict", "", "network only: filter by verdict allow | deny");
    flags.stringVar(&type, "type", "", "show only one log: net | fs");
    flags.stringVar(&path, "path", "", "filesystem only: substring match on path");
    const auto positional = TRY(flags.parseArgs(args));

    if (positional.size() > 1) return fail("logs: at most one sandbox name");
    logsQuery q;
    if (!positional.empty()) q.sandbox = positional[0];
    std::transform(verdict.begin(), verdict.end(), verdict.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
    if (!verdict.empty() && verdict != "ALLOW" && verdict != "DENY") {
        return fail("logs: --verdict must be allow or deny");
    }
    q.verdict = verdict;
    if (type == "net") {
        q.fs = false;
    } else if (type == "fs") {
        q.net = false;
    } else if (!type.empty()) {
        return fail("logs: --type must be net or fs");
    }
    q.path = path;
    if (!path.empty()) q.net = false;
    if (!verdict.empty()) q.fs = false;
    if (!q.net && !q.fs)
        return fail("logs: filters exclude both logs (--verdict is net-only, --path is fs-only)");
    return q;
}

}  // namespace

Result<void> cmdLogs(const Context& ctx, Args args) {
    bool follow = false;
    std::int64_t tail = 0;
    const logsQuery q = TRY(parseArgs(args, follow, tail));

    const auto st = TRY(openStore());
    for (const auto& warning : audit::collectorProblems(st->Dir(), q.sandbox)) {
        const std::string line = fmt::format("warning: {}\n", escapeControls(warning));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    auto batch = TRY(fetch(*st, q, 0, 0, tail));
    print(batch.lines);
    if (!follow) return {};
    for (;;) {
        if (ctx.waitFor(std::chrono::milliseconds(500))) return {};
        batch = TRY(fetch(*st, q, batch.lastNet, batch.lastFs, 0));
        print(batch.lines);
    }
}

}  // namespace boxwarden::cli
