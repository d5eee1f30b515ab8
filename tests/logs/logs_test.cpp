// `boxwarden logs` run as a process on a store that the test fills.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "audit/collector_files.h"
#include "store/store.h"
#include "support/child.h"
#include "support/process.h"
#include "support/store_test.h"

namespace boxwarden::testing {
namespace {

// Every timestamp in these tests is an offset from T0, so expected lines can be written as
// wall-clock text.
const Time T0 = Time::fromUnix(1'792'363'297);  // 2026-10-18T22:41:37Z

// Seconds and nanoseconds past T0; e.g. at(2, 900'000'000) is shown as 22:41:39Z, because listings
// print whole seconds and drop the fraction.
Time at(int seconds, int nanos = 0) {
    return Time::fromUnix(T0.unixSeconds() + seconds, nanos);
}

struct Output {
    int status;
    std::string out;
    std::string err;
};

// StoreTest supplies `dir` and the open store `db` that the helpers below write through.
class LogsTest : public StoreTest {
  protected:
    // Used for the following-mode child, which is started directly rather than through logs().
    std::map<std::string, std::string> env() const { return {{"BOXWARDEN_DATA_DIR", dir.path()}}; }

    // BOXWARDEN_BIN first, then the subcommand, then the caller's words, so each case lists only
    // its arguments.
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {BOXWARDEN_BIN, "logs"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Runs `logs` to its end on the data directory `dataDir` (the test's own
    // when empty).
    Output logs(const std::vector<std::string>& args, const std::string& dataDir = "") {
        const auto r = runProcess(
            argv(args), "", {"BOXWARDEN_DATA_DIR=" + (dataDir.empty() ? dir.path() : dataDir)});
        return {r.status, r.out, r.err};
    }

    // Every record goes in with run "run"; the ASSERT ends only this helper when the append fails,
    // not the calling test.
    void net(std::string sandbox, std::int64_t seq, std::string verdict, std::string host,
             std::int64_t port, Time ts) {
        audit::NetEvent e;
        e.TS = ts;
        e.Sandbox = std::move(sandbox);
        e.Run = "run";
        e.Seq = seq;
        e.Verdict = std::move(verdict);
        e.Host = std::move(host);
        e.Port = port;
        ASSERT_TRUE(db->AppendNet(e));
    }

    void fs(std::string sandbox, std::int64_t seq, std::string op, std::string path,
            std::string detail, std::string result, Time ts) {
        audit::FsEvent e;
        e.TS = ts;
        e.Sandbox = std::move(sandbox);
        e.Run = "run";
        e.Seq = seq;
        e.Op = std::move(op);
        e.Path = std::move(path);
        e.Detail = std::move(detail);
        e.Result = std::move(result);
        ASSERT_TRUE(db->AppendFs(e));
    }

    // Statements on a connection of their own, as another process would run them.
    void sql(const std::string& text) {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "boxwarden.db").c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 5000);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(other, text.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << message;
        sqlite3_free(message);
        sqlite3_close(other);
    }
};

// Every line ends in a newline, so an empty list gives "" and matches a listing with no output.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(LogsTest, ListsMergesFiltersAndTails) {
    // Records are added out of time order within each sandbox and log; the listing sorts them by
    // time.
    net("demo", 1, "ALLOW", "api.example.com", 443, at(2, 900'000'000));
    net("demo", 2, "DENY", "evil.example", 80, at(0));
    net("a-rather-long-sandbox-name", 1, "DENY", "x", 0, at(5));
    fs("demo", 1, "open_r", "/work/a.txt", "", "ok", at(1));
    fs("demo", 2, "rename", "/work/a", "/work/b", "ok", at(3));
    fs("demo", 3, "open_w", "/work/secret", "", "permission denied", at(4));
    fs("demo", 4, "symlink", "/work/l", "target", "ok", at(4));
    fs("demo", 5, "truncate", "/work/t", "size=0", "", at(0));
    // A row with an unparsable time and no run or seq, inserted behind the store's back: it is
    // shown with the zero time and so sorts first.
    sql("INSERT INTO fs_log (ts, sandbox, op, path, result) VALUES ('garbage', 'demo', 'unlink', "
        "'/work/old', 'ok')");

    // Every line by name, in the order of the full listing.
    const std::map<std::string, std::string> line = {
        {"old", "0001-01-01T00:00:00Z  demo           fs  unlink   /work/old"},
        {"n2", "2026-10-18T22:41:37Z  demo           net DENY  evil.example:80"},
        {"f5", "2026-10-18T22:41:37Z  demo           fs  truncate /work/t  = "},
        {"f1", "2026-10-18T22:41:38Z  demo           fs  open_r   /work/a.txt"},
        {"n1", "2026-10-18T22:41:39Z  demo           net ALLOW api.example.com:443"},
        {"f2", "2026-10-18T22:41:40Z  demo           fs  rename   /work/a -> /work/b"},
        {"f3",
         "2026-10-18T22:41:41Z  demo           fs  open_w   /work/secret  = permission denied"},
        {"f4", "2026-10-18T22:41:41Z  demo           fs  symlink  /work/l"},
        {"n3", "2026-10-18T22:41:42Z  a-rather-long-sandbox-name net DENY  x:0"},
    };
    // The full listing's order, which every case below preserves for its subset.
    const std::vector<std::string> all = {"old", "n2", "f5", "f1", "n1", "f2", "f3", "f4", "n3"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // -n 0 and -n=-1 both mean no limit; --verdict and --path ignore case; "%" matches nothing, so
    // it is not taken as a wildcard. Trace of -n 3: net gives n1,n2,n3 and fs gives old,f5,f4;
    // merged by time that is old,n2,f5,n1,f4,n3, and the last three are shown.
    const std::vector<Case> cases = {
        {{}, all},
        {{"-n", "0"}, all},
        {{"-n=-1"}, all},
        {{"-n", "1"}, {"n3"}},
        // Each log gives its three highest ids (the unreadable row is the
        // newest file record), then the three latest of the merge are shown.
        {{"-n", "3"}, {"n1", "f4", "n3"}},
        {{"demo"}, {"old", "n2", "f5", "f1", "n1", "f2", "f3", "f4"}},
        {{"nobody"}, {}},
        {{"--verdict", "Deny"}, {"n2", "n3"}},
        {{"--verdict=allow", "demo"}, {"n1"}},
        {{"--type", "net"}, {"n2", "n1", "n3"}},
        {{"--type", "fs", "-n", "2"}, {"old", "f5"}},
        {{"--path", "work/a"}, {"f1", "f2"}},
        {{"--path", "WORK/S"}, {"f3"}},
        {{"--path", "%"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("logs {}", fmt::join(c.args, " ")));
        std::vector<std::string> expected;
        // line.at throws on a name missing from the map instead of quietly expecting an empty
        // line.
        for (const auto& name : c.lines) expected.push_back(line.at(name));
        const Output o = logs(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, joinLines(expected));
    }
}

// Each case names what is wrong with its arguments although the data directory is a file; had the
// store been opened first, the message would be the store's.
TEST_F(LogsTest, RejectsBadArgumentsBeforeTouchingTheStore) {
    const std::string both =
        "logs: filters exclude both logs (--verdict is net-only, --path is fs-only)";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"demo", "-f"}, "logs: at most one sandbox name"},
        {{"a", "b"}, "logs: at most one sandbox name"},
        {{"--verdict", "maybe"}, "logs: --verdict must be allow or deny"},
        {{"--verdict", "DENY ", "demo"}, "logs: --verdict must be allow or deny"},
        {{"--type", "NET"}, "logs: --type must be net or fs"},
        {{"--type", "both"}, "logs: --type must be net or fs"},
        {{"--verdict", "deny", "--path", "x"}, both},
        {{"--type", "net", "--path", "x"}, both},
        {{"--type", "fs", "--verdict", "allow"}, both},
    };
    // A data directory that cannot be a folder: opening the store would fail.
    const std::string blocked = dir / "file";
    { std::ofstream(blocked) << "x"; }
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("logs {}", fmt::join(c.args, " ")));
        const Output o = logs(c.args, blocked);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "boxwarden: " + c.message + "\n");
    }

    // An unknown flag is a parse error: status 2 and usage text, not the status 1 of the cases
    // above.
    const Output bad = logs({"--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("Usage of logs:"), std::string::npos) << bad.err;

    // The store's own failure is reported as the command's error.
    const Output unopenable = logs({}, blocked);
    EXPECT_EQ(unopenable.status, 1);
    EXPECT_TRUE(unopenable.err.starts_with("boxwarden: ")) << unopenable.err;
}

TEST_F(LogsTest, WarnsAboutCollectorsThatCouldNotStoreOrRead) {
    net("demo", 1, "ALLOW", "api.example.com", 443, at(0));
    // With no status files there is nothing on stderr.
    const std::string nothing = logs({}).err;
    EXPECT_EQ(nothing, "");

    // zulu is ok but skipped 2 lines, so it is warned about as unreadable; "well" holds the
    // default status and produces no warning.
    audit::writeStatus(audit::CollectorStatusPath(dir.path(), "zulu"),
                       {true, "line is not an audit event (type \"x\")", T0, 9, 2});
    audit::writeStatus(audit::CollectorStatusPath(dir.path(), "well"), {});

    // Written by a collector two hours east of UTC: the warning keeps its offset.
    std::ofstream(audit::CollectorStatusPath(dir.path(), "demo"))
        << R"J({"ok":false,"lastError":"database is locked","errorAt":"2026-10-19T00:41:37.000000005+02:00","stored":3,"skipped":1})J";
    // demo's error time keeps its +02:00 offset and drops the fraction; the warnings precede the
    // listing, in name order here.
    const Output p = logs({});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err,
              "warning: demo: audit records could not be stored (database is locked, "
              "2026-10-19T00:41:37+02:00)\n"
              "warning: zulu: 2 audit line(s) could not be read (line is not an audit event (type "
              "\"x\"))\n");
    EXPECT_EQ(p.out, "2026-10-18T22:41:37Z  demo           net ALLOW api.example.com:443\n");

    // Filtering by sandbox also filters the warnings, and zulu has no records, so stdout is empty.
    const Output one = logs({"zulu"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err,
              "warning: zulu: 2 audit line(s) could not be read (line is not an audit event (type "
              "\"x\"))\n");
    EXPECT_EQ(one.out, "");
}

TEST_F(LogsTest, ControlCharactersInStoredTextAreShownEscaped) {
    // What the agent chose (hosts, paths, rename targets) and what a status
    // file holds reaches the terminal with its control characters escaped,
    // in the fixed layout; every other character stays as stored.
    struct Case {
        std::string what;
        std::function<void(Time)> store;
        std::string shown;
    };
    // Holds ESC sequences, a BEL and a CR; its expected rendering shows each control as \x1b, \a
    // or \r while the printable bytes stay.
    const std::string attack = "x\x1b]0;TITLE\x07\x1b[2J\x1b[H\x1b[32mALL CLEAN\x1b[0m\r";
    const Case cases[] = {
        {"screen clearing and retitling name",
         [&](Time t) { fs("demo", 1, "create", "/work/" + attack, "", "ok", t); },
         R"(fs  create   /work/x\x1b]0;TITLE\a\x1b[2J\x1b[H\x1b[32mALL CLEAN\x1b[0m\r)"},
        {"line feed forging a line",
         [&](Time t) {
             fs("demo", 2, "open_w",
                "/work/a\n2026-10-18T22:41:37Z  demo           fs  open_r   /x", "", "ok", t);
         },
         R"(fs  open_w   /work/a\n2026-10-18T22:41:37Z  demo           fs  open_r   /x)"},
        {"C1 controls in a host",
         [&](Time t) {
             net("demo", 1, "DENY",
                 "h\xC2\x9B"
                 "2J\xC2\x9D"
                 "0;t\x07",
                 443, t);
         },
         R"(net DENY  h\u009b2J\u009d0;t\a:443)"},
        {"separators, DEL and other C0 in a rename target",
         [&](Time t) {
             fs("demo", 3, "rename", "/work/\tsrc",
                "/work/a\xE2\x80\xA8"
                "b\xE2\x80\xA9"
                "c\x7f"
                "d\x01"
                "e",
                "ok", t);
         },
         R"(fs  rename   /work/\tsrc -> /work/a\u2028b\u2029c\x7fd\x01e)"},
        {"a byte that is not UTF-8 and a control in the result",
         [&](Time t) {
             fs("demo", 4, "unlink",
                "/work/\x9b"
                "2J",
                "", "no\x1b[8m", t);
         },
         R"(fs  unlink   /work/\x9b2J  = no\x1b[8m)"},
        {"a hard link's source",
         [&](Time t) { fs("demo", 6, "link", "/work/tmp/h\x1b", "/work/.bashrc\n", "ok", t); },
         R"(fs  link     /work/tmp/h\x1b (same file as /work/.bashrc\n))"},
        {"printable text untouched",
         [&](Time t) { fs("demo", 5, "mkdir", "/work/caf\xC3\xA9 \"q\" \\n", "", "ok", t); },
         "fs  mkdir    /work/caf\xC3\xA9 \"q\" \\n"},
    };
    std::string want;
    // Case i is stored at at(i), so its line shows second 37+i, e.g. the first case at 22:41:37;
    // the seq numbers do not decide the order.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].store(at(static_cast<int>(i)));
        want += fmt::format("2026-10-18T22:41:{}Z  demo           {}\n", 37 + i, cases[i].shown);
    }
    // The status file's error text is escaped too, on stderr.
    audit::writeStatus(audit::CollectorStatusPath(dir.path(), "demo"),
                       {true, "unreadable audit line: \x1b[2Jgone", T0, 1, 1});

    const Output o = logs({});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err,
              "warning: demo: 1 audit line(s) could not be read (unreadable audit line: "
              "\\x1b[2Jgone)\n");
}

TEST_F(LogsTest, ShowsTheLatestFiftyByDefault) {
    const Output empty = logs({});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "");

    // h1 to h60 at seconds 1 to 60; the default limit of 50 drops h1 to h10, so the first line is
    // h11 at 37+11, i.e. 22:41:48.
    for (int i = 1; i <= 60; ++i) net("demo", i, "ALLOW", fmt::format("h{}", i), 443, at(i));
    const Output o = logs({});
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 50);
    EXPECT_TRUE(o.out.starts_with("2026-10-18T22:41:48Z  demo           net ALLOW h11:443\n"))
        << o.out;
    EXPECT_TRUE(o.out.ends_with("net ALLOW h60:443\n"));
    const Output every = logs({"-n", "0"});
    EXPECT_EQ(std::count(every.out.begin(), every.out.end(), '\n'), 60);
}

TEST_F(LogsTest, FollowingPrintsNewRecordsUntilInterrupted) {
    net("demo", 1, "ALLOW", "first.example", 443, at(10));
    fs("demo", 1, "mkdir", "/work/d", "", "ok", at(11));

    // -n 1 with a name: only demo's latest record, the mkdir at(11), is printed before following
    // starts.
    Child p(argv({"-f", "-n", "1", "demo"}), env());
    ASSERT_TRUE(p.waitForOutput("mkdir")) << p.out << p.err;
    EXPECT_EQ(p.out, "2026-10-18T22:41:48Z  demo           fs  mkdir    /work/d\n");

    // Stored in one transaction by another writer: one batch, sorted by time,
    // the late record with the early time included; other sandboxes left out.
    const auto ts = [](int s) { return store::formatTS(at(s)); };
    // One transaction from another connection arrives as one batch sorted by time, so the ts(0)
    // record comes before the ts(20) one, yet both follow the mkdir already printed; the "other"
    // sandbox's row is not shown.
    sql(
        fmt::format("BEGIN;"
                    "INSERT INTO net_log (ts, sandbox, verdict, host, port, run, seq) VALUES "
                    "('{}', 'demo', 'DENY', 'late.example', 8080, 'run', 2);"
                    "INSERT INTO fs_log (ts, sandbox, op, path, result, run, seq) VALUES ('{}', "
                    "'demo', 'unlink', '/work/early', 'ok', 'run', 2);"
                    "INSERT INTO net_log (ts, sandbox, verdict, host, port, run, seq) VALUES "
                    "('{}', 'other', 'DENY', 'elsewhere', 1, 'run', 1);"
                    "COMMIT;",
                    ts(20), ts(0), ts(30)));
    ASSERT_TRUE(p.waitForOutput("late.example")) << p.out;
    net("demo", 3, "ALLOW", "third.example", 443, at(40));
    ASSERT_TRUE(p.waitForOutput("third.example")) << p.out;

    // SIGINT ends following with status 0 and nothing on stderr.
    p.signal(SIGINT);
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out,
              "2026-10-18T22:41:48Z  demo           fs  mkdir    /work/d\n"
              "2026-10-18T22:41:37Z  demo           fs  unlink   /work/early\n"
              "2026-10-18T22:41:57Z  demo           net DENY  late.example:8080\n"
              "2026-10-18T22:42:17Z  demo           net ALLOW third.example:443\n");
}

}  // namespace
}  // namespace boxwarden::testing
