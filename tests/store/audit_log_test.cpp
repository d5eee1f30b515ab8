// The audit log tables: idempotent appends and the readers' filters.
#include "store/fixture.h"
#include "store/page_query.h"
#include "store/store.h"

namespace boxwarden::store {
namespace {

using testing::OpenStoreTest;
using testing::RawDb;

// Fixture with an open store and helpers that build events and read back only IDs or paths.
class AuditLogTest : public OpenStoreTest {
  protected:
    audit::NetEvent net(std::string sandbox, std::string run, std::int64_t seq,
                        std::string verdict = "ALLOW") {
        // Time grows by one second per seq, and host is "h" plus seq, so seq 3 gives base+3 s and
        // "h3". Port is always 443.
        return {.TS = Time::fromUnix(1714550400 + seq),
                .Sandbox = std::move(sandbox),
                .Run = std::move(run),
                .Seq = seq,
                .Verdict = std::move(verdict),
                .Host = "h" + std::to_string(seq),
                .Port = 443};
    }
    audit::FsEvent fs(std::string path, std::int64_t seq = 0) {
        // Every fs event shares one time whose second argument shows up as nanoseconds in the
        // stored text (…00.000000005Z below).
        return {.TS = Time::fromUnix(1714550400, 5),
                .Sandbox = "dev",
                .Run = "r1",
                .Seq = seq,
                .Op = "open",
                .Path = std::move(path),
                .Detail = "rw",
                .Result = "ok"};
    }
    std::vector<std::int64_t> netIDs(const NetFilter& f) {
        auto r = store->Nets(f);
        // On a failed read the failure is recorded and an empty list is returned, so the
        // comparison that follows also fails.
        EXPECT_TRUE(r) << r.error().message();
        std::vector<std::int64_t> ids;
        for (const auto& rec : r.value_or(std::vector<NetRecord>{})) ids.push_back(rec.ID);
        return ids;
    }
    std::vector<std::string> fsPaths(const FsFilter& f) {
        auto r = store->Fss(f);
        EXPECT_TRUE(r) << r.error().message();
        std::vector<std::string> paths;
        for (const auto& rec : r.value_or(std::vector<FsRecord>{})) paths.push_back(rec.Path);
        return paths;
    }
};

TEST_F(AuditLogTest, RedeliveredEventsAreStoredOnce) {
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(store->AppendNet(net("dev", "r1", 1)));  // same event twice: one row
        // Under v1's partial unique index (WHERE seq > 0), rows with seq 0 never collide, while
        // (sandbox, run, seq) with seq > 0 is stored once.
        ASSERT_TRUE(store->AppendNet(net("dev", "r1", 0)));  // seq 0 is never unique: two rows
        ASSERT_TRUE(store->AppendFs(fs("/w/a", 1)));         // the other table is independent
    }
    ASSERT_TRUE(store->AppendNet(net("dev", "r2", 1)));    // another run
    ASSERT_TRUE(store->AppendNet(net("other", "r1", 1)));  // another sandbox

    RawDb db(dbPath());
    EXPECT_EQ(db.rows("SELECT sandbox, run, seq FROM net_log ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"dev", "r1", "1"},
                                                     {"dev", "r1", "0"},
                                                     {"dev", "r1", "0"},
                                                     {"dev", "r2", "1"},
                                                     {"other", "r1", "1"}}));
    // The timestamp is stored as UTC text with all nine nanosecond digits.
    EXPECT_EQ(db.rows("SELECT ts, sandbox, op, path, detail, result, run, seq FROM fs_log"),
              (std::vector<std::vector<std::string>>{{"2024-05-01T08:00:00.000000005Z", "dev",
                                                      "open", "/w/a", "rw", "ok", "r1", "1"}}));
}

TEST_F(AuditLogTest, ValuesAreStoredAsGivenNeverAsSql) {
    // Quotes and SQL comment markers in sandbox, run and host must reach the table as plain text;
    // any statement built from them would fail or alter the tables.
    audit::NetEvent e = net("dev'; DROP TABLE net_log; --", "r'1", 3, "DENY");
    e.Host = "x\"); DELETE FROM fs_log; --";
    ASSERT_TRUE(store->AppendNet(e));
    // The filter matches the hostile sandbox name exactly, so exactly one row comes back.
    auto got = store->Nets({.Sandbox = e.Sandbox});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Host, e.Host);
    EXPECT_EQ((*got)[0].Verdict, "DENY");
    EXPECT_EQ((*got)[0].Port, 443);
    EXPECT_EQ((*got)[0].TS, e.TS);
}

TEST_F(AuditLogTest, FiltersPickAndPageRows) {
    // ids 1..10 for "dev" (odd seq ALLOW, even DENY), then 11..12 for "other".
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(store->AppendNet(net("dev", "r", i, i % 2 ? "ALLOW" : "DENY")));
    // IDs 11 and 12 belong to "other". Their seq 1 and 2 repeat dev's, which is allowed because
    // the sandbox differs.
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(store->AppendNet(net("other", "r", i)));

    using IDs = std::vector<std::int64_t>;
    struct Case {
        std::string what;
        NetFilter filter;
        IDs want;
    };
    // Last keeps the newest N rows but returns them in ascending order and overrides Limit.
    // Negative values mean no cap, and AfterID drops IDs up to and including its value, so AfterID
    // 8 with Last 5 leaves only 9 and 10.
    const Case cases[] = {
        {"everything", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"one sandbox", {.Sandbox = "dev"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"verdict is exact", {.Sandbox = "dev", .Verdict = "DENY"}, {2, 4, 6, 8, 10}},
        {"verdict case matters", {.Verdict = "allow"}, {}},
        {"last 3, ascending", {.Sandbox = "dev", .Last = 3}, {8, 9, 10}},
        {"last wins over limit", {.Sandbox = "dev", .Limit = 5, .Last = 3}, {8, 9, 10}},
        {"limit from the oldest", {.Sandbox = "dev", .Limit = 4}, {1, 2, 3, 4}},
        {"negative limit and last are none",
         {.Sandbox = "dev", .Limit = -1, .Last = -2},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"after id", {.Sandbox = "dev", .AfterID = 7}, {8, 9, 10}},
        {"after id with limit", {.AfterID = 3, .Limit = 2}, {4, 5}},
        {"after id with last", {.Sandbox = "dev", .AfterID = 8, .Last = 5}, {9, 10}},
        {"after the highest id", {.AfterID = 12}, {}},
        {"last with verdict", {.Sandbox = "dev", .Verdict = "ALLOW", .Last = 2}, {7, 9}},
        {"no such sandbox", {.Sandbox = "nope"}, {}},
    };
    // Each case's description is printed when its IDs differ.
    for (const Case& c : cases) EXPECT_EQ(netIDs(c.filter), c.want) << c.what;
}

TEST_F(AuditLogTest, PathFilterIsALiteralCaseInsensitiveSubstring) {
    // IDs 1 to 8 follow this order, which the AfterID and Last checks below depend on.
    const std::vector<std::string> paths = {
        "/w/100%/a",       "/w/100x/a",   "/w/a_b",       "/w/aXb",
        "/w/dir\\file",    "/w/dirXfile", "/w/README.md",
        "/w/\xC3\x84rger",  // non-ASCII letters compare exactly
    };
    for (const auto& p : paths) ASSERT_TRUE(store->AppendFs(fs(p)));
    using Paths = std::vector<std::string>;
    struct Case {
        std::string like;
        Paths want;
    };
    // '%', '_' and '\' are matched literally, never as wildcards. ASCII letters match in any case,
    // the non-ASCII bytes only exactly, and an empty filter matches every path.
    const Case cases[] = {
        {"100%", {"/w/100%/a"}},        {"a_b", {"/w/a_b"}},  {"dir\\f", {"/w/dir\\file"}},
        {"%", {"/w/100%/a"}},           {"_", {"/w/a_b"}},    {"readme", {"/w/README.md"}},
        {"/W/A", {"/w/a_b", "/w/aXb"}}, {"\xC3\xA4rger", {}}, {"", paths},
    };
    for (const Case& c : cases) EXPECT_EQ(fsPaths({.PathLike = c.like}), c.want) << c.like;
    // Paths after ID 6 are README.md (7) and the non-ASCII one (8), and Limit 1 keeps the oldest
    // of them.
    EXPECT_EQ(fsPaths({.PathLike = "/w/", .AfterID = 6, .Limit = 1}), Paths{"/w/README.md"});
    // "x" matches 100x, aXb and dirXfile regardless of case, and Last 1 keeps the highest ID,
    // dirXfile (6).
    EXPECT_EQ(fsPaths({.Sandbox = "dev", .PathLike = "x", .Last = 1}), Paths{"/w/dirXfile"});
    // A backslash is escaped first, then '%' and '_' each get a backslash in front.
    EXPECT_EQ(escapeLike("a\\b%c_d"), "a\\\\b\\%c\\_d");
}

TEST_F(AuditLogTest, UnreadableTimestampsReadAsTheZeroTime) {
    ASSERT_TRUE(store->AppendNet(net("dev", "r", 1)));
    ASSERT_TRUE(store->AppendFs(fs("/w/a")));
    {
        RawDb db(dbPath());
        // The rows are written past the store: an unparsable time, a time with a +02:00 offset,
        // and an empty fs timestamp.
        db.exec(
            "INSERT INTO net_log (ts, sandbox, verdict, host, port) VALUES ('not a time', 'dev', "
            "'DENY', 'x', 1);"
            "INSERT INTO net_log (ts, sandbox, verdict, host, port) VALUES "
            "('2024-05-01T10:00:00+02:00', 'dev', 'DENY', 'y', 2);"
            "UPDATE fs_log SET ts = '';");
    }
    auto nets = store->Nets({});
    ASSERT_TRUE(nets);
    ASSERT_EQ(nets->size(), 3u);
    // Rows come back in ID order: the appended event (base+1 s) first, then the two raw inserts.
    EXPECT_EQ((*nets)[0].TS, Time::fromUnix(1714550401));
    // An unreadable time becomes the zero time and does not drop the row; its other columns are
    // still read.
    EXPECT_TRUE((*nets)[1].TS.isZero());
    EXPECT_EQ((*nets)[1].Host, "x");
    // The offset time is converted to the same instant as Time::fromUnix(1714550400).
    EXPECT_EQ((*nets)[2].TS, Time::fromUnix(1714550400));
    auto fss = store->Fss({});
    ASSERT_TRUE(fss);
    ASSERT_EQ(fss->size(), 1u);
    EXPECT_TRUE((*fss)[0].TS.isZero());
    EXPECT_EQ((*fss)[0].Detail, "rw");
}

TEST_F(AuditLogTest, TailQueryReadsBackwardsThroughTheIndex) {
    // The most recent rows are found from the highest id, never by a scan of
    // the table from its start followed by a sort.
    const PageQuery q =
        pageQuery("id, ts", "net_log", "WHERE 1=1 AND sandbox = ?", {std::string("dev")}, 0, 0, 50);
    RawDb db(dbPath());
    std::string plan;
    // The last column of each EXPLAIN QUERY PLAN row is the plan's detail text.
    for (const auto& row : db.rows("EXPLAIN QUERY PLAN " + q.sql)) plan += row.back() + "\n";
    EXPECT_NE(plan.find("USING INDEX net_log_sandbox_id"), std::string::npos) << plan;
    // find equals rfind when that sort step appears at most once (both npos when it does not
    // appear at all), so a second full sort fails the check.
    EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY\n"),
              plan.rfind("USE TEMP B-TREE FOR ORDER BY\n"))
        << "only the outer reordering of at most 50 rows may sort\n"
        << plan;
}

}  // namespace
}  // namespace boxwarden::store
