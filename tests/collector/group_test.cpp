// Events stored in groups: a group is one transaction of the real store, kept
// whole or not at all; and the numbering of a source whose writer started over.
#include <sqlite3.h>

#include <fstream>
#include <map>

#include "audit/collector.h"
#include "audit/lifetimes.h"
#include "fixture.h"

namespace boxwarden::testing {
namespace {

class GroupTest : public StoreTest {};

// The trigger below aborts the insert of /w/500 only. Since the whole file goes in as one
// transaction, rows /w/1 to /w/499 must be rolled back with it. The retry then stores all 1000. A
// count of exactly 1000 shows that nothing from the failed attempt survived and nothing was
// written twice.
TEST_F(GroupTest, AGroupThatFailsHalfwayIsStoredWholeOnTheRetry) {
    // Events numbered 0 are not told apart by the store: an event stored
    // twice would show as two rows.
    std::string lines;
    // The paths /w/1 to /w/1000 are distinct, so the trigger can single out one line by its path
    // alone.
    for (int i = 1; i <= 1000; ++i) lines += fsLine(0, "/w/" + std::to_string(i));
    const std::string path = dir / "events.jsonl";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before Drain opens it.
    std::ofstream(path, std::ios::binary) << lines;

    // Another connection makes the 500th insert fail until it is told otherwise.
    sqlite3* other = nullptr;
    // This is a second connection to the database file the test relies on being the store's.
    // Triggers belong to the schema, so the one created here fires for the collector's inserts as
    // well.
    ASSERT_EQ(sqlite3_open((dir / "boxwarden.db").c_str(), &other), SQLITE_OK);
    // The trigger fires only while fail_now has a row. Deleting that row disarms it without
    // dropping the trigger.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TABLE fail_now (x); INSERT INTO fail_now VALUES (1);"
                           "CREATE TRIGGER fail_500 BEFORE INSERT ON fs_log "
                           "WHEN NEW.path = '/w/500' AND EXISTS (SELECT 1 FROM fail_now) "
                           "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    auto collector = audit::NewCollector(*db);
    // Counts failing reports. Only the first one disarms the trigger, so a count above 1 would
    // mean the retry failed again.
    std::atomic<int> failures{0};
    collector.OnStatus = [&](const audit::Status& s) {
        if (!s.OK && failures++ == 0) {
            sqlite3_exec(other, "DELETE FROM fail_now", nullptr, nullptr, nullptr);
        }
    };
    // Drain succeeds only once the retried group is stored. The other connection is closed only
    // after that, so it stays open for OnStatus to use.
    ASSERT_TRUE(collector.Drain(Context::background(), path));
    sqlite3_close(other);

    EXPECT_EQ(failures, 1);
    EXPECT_EQ(fss().size(), 1000u);
    // Back to OK with every line stored, while LastError still carries the message from the
    // trigger's RAISE.
    const auto status = collector.Status();
    EXPECT_TRUE(status.OK);
    EXPECT_EQ(status.Stored, 1000);
    EXPECT_EQ(status.LastError, "injected failure");
}

// Two readings, each by its own collector, so only the store carries anything from the first to
// the second. Every path is expected exactly once: a repeated event stored again, or a new event
// lost, changes the map.
TEST_F(GroupTest, ReadingAgainKeepsWhatIsStoredAndAddsOnlyWhatIsNot) {
    auto line = [](std::string run, std::int64_t seq, std::string path) {
        audit::FsEvent e;
        e.TS = Time::fromUnix(1'792'363'298);
        e.Sandbox = "demo";
        e.Run = std::move(run);
        e.Seq = seq;
        e.Op = "open_r";
        e.Path = std::move(path);
        e.Result = "ok";
        return audit::encodeLine(e);
    };
    auto drain = [&](const std::string& lines) {
        const std::string path = dir / "events.jsonl";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << lines;
        auto collector = audit::NewCollector(*db);
        ASSERT_TRUE(collector.Drain(Context::background(), path));
    };
    // First reading: run r1, numbers 0 to 10.
    std::string first = line("r1", 0, "/first/0");
    for (int seq = 1; seq <= 10; ++seq) first += line("r1", seq, "/first/" + std::to_string(seq));
    drain(first);

    // Read again, grown, with the same numbers under other writers, numbers
    // far apart, unnumbered events and a line twice.
    std::string second = line("r1", 0, "/second/0") + line("r1", 1'000'000, "/second/far");
    for (int seq = 20; seq >= 1; --seq) second += line("r1", seq, "/second/" + std::to_string(seq));
    second += line("r1", 15, "/again/15");
    // r2 reuses 1 to 3 but is another writer, so all three are stored.
    for (int seq = 1; seq <= 3; ++seq) second += line("r2", seq, "/r2/" + std::to_string(seq));
    // These net events share numbers with the fs ones but are of another kind, so all five are
    // stored.
    for (int seq = 1; seq <= 5; ++seq) second += netLine(seq);
    drain(second);

    std::map<std::string, int> paths;
    for (const auto& row : fss()) ++paths[row.Path];
    std::map<std::string, int> want = {{"/first/0", 1}, {"/second/0", 1}, {"/second/far", 1}};
    for (int seq = 1; seq <= 10; ++seq) want["/first/" + std::to_string(seq)] = 1;
    for (int seq = 11; seq <= 20; ++seq) want["/second/" + std::to_string(seq)] = 1;
    for (int seq = 1; seq <= 3; ++seq) want["/r2/" + std::to_string(seq)] = 1;
    EXPECT_EQ(paths, want);
    EXPECT_EQ(nets().size(), 5u);
}

// storedSeq keeps a writer's number until a number repeats. A repeat is taken as a restart, and
// from then on the writer's numbers are shifted by one more kLifetimeSpan. Tracing "out of order
// at the restart": 2 and 1 stay; the second 2 repeats, giving S+2; then 1 is new in that lifetime,
// giving S+1. In "a number never written", 2 lands in the new lifetime even though it was never
// used in the old one.
TEST(Lifetimes, ANumberUsedAgainStartsTheWritersNextLifetime) {
    constexpr std::int64_t S = audit::kLifetimeSpan;
    struct Case {
        std::string name;
        std::vector<std::int64_t> seqs;
        std::vector<std::int64_t> stored;
    };
    const std::vector<Case> cases = {
        {"one lifetime", {1, 2, 3}, {1, 2, 3}},
        {"written slightly out of order", {2, 1, 4, 3, 5}, {2, 1, 4, 3, 5}},
        {"started over", {1, 2, 3, 1, 2}, {1, 2, 3, S + 1, S + 2}},
        {"started over twice", {1, 2, 1, 1}, {1, 2, S + 1, 2 * S + 1}},
        {"a number never written", {1, 3, 4, 1, 2}, {1, 3, 4, S + 1, S + 2}},
        {"out of order at the restart", {2, 1, 2, 1}, {2, 1, S + 2, S + 1}},
        {"numbers below 1 stay", {0, 0, -1}, {0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audit::Lifetimes lifetimes;
        std::vector<std::int64_t> stored;
        // The arguments are kind, sandbox, run and the written number. Each case gets a fresh
        // Lifetimes, so no case affects another.
        for (auto seq : c.seqs) stored.push_back(lifetimes.storedSeq("net", "demo", "r1", seq));
        EXPECT_EQ(stored, c.stored);
    }

    // Writers are apart: another run, sandbox or kind has numbers of its own.
    audit::Lifetimes lifetimes;
    // Each call changes one part of the writer's key. Only the last call repeats the first key, so
    // only that writer restarts.
    EXPECT_EQ(lifetimes.storedSeq("net", "demo", "r1", 1), 1);
    EXPECT_EQ(lifetimes.storedSeq("net", "demo", "r2", 1), 1);
    EXPECT_EQ(lifetimes.storedSeq("fs", "demo", "r1", 1), 1);
    EXPECT_EQ(lifetimes.storedSeq("net", "other", "r1", 1), 1);
    EXPECT_EQ(lifetimes.storedSeq("net", "demo", "r1", 1), S + 1);

    // A gap that never closes does not hold memory without bound: far past
    // it, the lifetime goes on as before.
    audit::Lifetimes gapped;
    // Number 1 is never written. Every number from 2 to 200,000 must still come back unchanged, so
    // the open gap never forces a restart.
    for (std::int64_t seq = 2; seq <= 200'000; ++seq) {
        ASSERT_EQ(gapped.storedSeq("net", "demo", "r1", seq), seq);
    }
}

// Hosts c and d reuse numbers 1 and 2. ByLifetime moves them into the next lifetime, so the first
// reading stores all four. The second reading of the same log maps them the same way and stores
// nothing new, which leaves the count at 4.
TEST_F(GroupTest, AConsumedLogKeepsEveryLifetimeAndStoresItOnceWhenReadAgain) {
    const std::string log = netLine(1, "a.example") + netLine(2, "b.example") +
                            netLine(1, "c.example") + netLine(2, "d.example");
    for (int reading = 0; reading < 2; ++reading) {
        SCOPED_TRACE(reading);
        // Serves the log from memory. std::string::copy returns the number of chars copied, which
        // is 0 once pos reaches the end of data.
        struct StringReader : audit::Reader {
            explicit StringReader(std::string s) : data(std::move(s)) {}
            Result<std::size_t> read(std::span<char> buf) override {
                const std::size_t n = data.copy(buf.data(), buf.size(), pos);
                pos += n;
                return n;
            }
            std::string data;
            std::size_t pos = 0;
        } reader(log);
        // A new reader and a new collector for each reading, so the second reading starts at the
        // first byte.
        auto collector = audit::NewCollector(*db);
        ASSERT_TRUE(collector.Consume(Context::background(), reader, audit::Numbering::ByLifetime));
        EXPECT_EQ(collector.Status().Stored, 4);
        EXPECT_EQ(nets().size(), 4u);
    }
}

}  // namespace
}  // namespace boxwarden::testing
