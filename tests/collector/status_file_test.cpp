// The collector's status file and the warnings that `logs` derives from it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "audit/collector_files.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {
namespace {

// Runs the test under a fixed local zone two hours east of UTC.
class StatusFileTest : public ::testing::Test {
  protected:
    // TZ is saved so that TearDown can restore it. The POSIX offset sign is inverted, so -2 means
    // two hours ahead of UTC. tzset makes the C library pick up the change.
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) savedTZ = tz;
        ::setenv("TZ", "<+02>-2", 1);
        ::tzset();
    }
    // Puts back the saved zone, or removes TZ if it was unset, then calls tzset again so later
    // tests in the process see the original zone.
    void TearDown() override {
        if (savedTZ)
            ::setenv("TZ", savedTZ->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Empty when TZ was unset, so TearDown unsets it rather than setting it to an empty value.
    std::optional<std::string> savedTZ;
    TempDir dir;
};

// The event file lives under fsevents and both collector files under collector. A trailing slash
// on the data directory does not produce a doubled separator.
TEST_F(StatusFileTest, PathsLieInTheirFoldersBelowTheDataDirectory) {
    EXPECT_EQ(audit::eventFilePath("/d", "demo"), "/d/fsevents/demo.jsonl");
    EXPECT_EQ(audit::CollectorLogPath("/d/", "demo"), "/d/collector/demo.log");
    EXPECT_EQ(audit::CollectorStatusPath("/d", "demo"), "/d/collector/demo.status.json");
}

// The expected strings fix the member order and compact output. lastError is left out when empty.
// The default time is written in UTC as year 1, while real times use the local +02:00 offset.
// Fractions lose trailing zeros (250,000,000 ns becomes .25) and vanish on a whole second. The
// invalid 0xff byte is replaced, so the record stays valid UTF-8 JSON.
TEST_F(StatusFileTest, WritesOneCompactRecordInItsMemberOrder) {
    struct Case {
        std::string name;
        audit::Status status;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"fresh", {}, R"J({"ok":true,"errorAt":"0001-01-01T00:00:00Z","stored":0,"skipped":0})J"},
        {"failing",
         {false, "database is locked", Time::fromUnix(1'792'363'297, 250'000'000), 7, 0},
         R"J({"ok":false,"lastError":"database is locked","errorAt":"2026-10-19T00:41:37.25+02:00","stored":7,"skipped":0})J"},
        {"skipped on a whole second",
         {true, R"(line is not an audit event (type "<x>"))", Time::fromUnix(1'792'363'297), 100,
          2},
         R"J({"ok":true,"lastError":"line is not an audit event (type \"<x>\")","errorAt":"2026-10-19T00:41:37+02:00","stored":100,"skipped":2})J"},
        {"invalid utf-8 in the error",
         {false, "bad \xff byte", Time::fromUnix(0), 0, 0},
         R"J({"ok":false,"lastError":"bad )J"
         "\xEF\xBF\xBD"
         R"J( byte","errorAt":"1970-01-01T02:00:00+02:00","stored":0,"skipped":0})J"},
    };
    const std::string path = audit::CollectorStatusPath(dir.path(), "demo");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file. The loop therefore also checks that a rewrite
        // replaces the whole record.
        audit::writeStatus(path, c.status);
        auto text = readFile(path);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.json);
    }
    // After all writes: the file is 0600, the collector folder was created as 0700, and no .tmp
    // file is left behind.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "collector").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Two writers race while a reader keeps reading. Every read that succeeds must parse as whole
// JSON.
TEST_F(StatusFileTest, OverlappingWritesNeverTearTheFileAndTheLastOneStays) {
    const std::string path = audit::CollectorStatusPath(dir.path(), "demo");
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (writing) {
            auto text = readFile(path);
            // Failed reads are skipped and not counted, for example before the first write has
            // created the file.
            if (!text) continue;
            ++reads;
            // With exceptions turned off, a partial record yields a discarded value instead of
            // throwing.
            if (nlohmann::json::parse(*text, nullptr, false).is_discarded()) ++torn;
        }
    });
    // The from offset gives each thread different error lengths and stored counts, so the two
    // threads never write identical records.
    auto writer = [&](int from) {
        // Long errors make every write take more than one system call's worth.
        for (int i = 0; i < 150; ++i) {
            audit::writeStatus(
                path, {false, std::string(100'000 + from + i, 'e'), Time::now(), from + i, 1});
        }
    };
    std::thread a(writer, 0), b(writer, 1000);
    a.join();
    b.join();
    // Written after both writers have joined, so it is the last write and must be what stays.
    // Time() prints as the year-1 UTC value.
    audit::writeStatus(path, {true, "final", Time(), 4242, 3});
    // The reader is stopped only after the final write, so it also reads the final record.
    writing = false;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(
        *readFile(path),
        R"J({"ok":true,"lastError":"final","errorAt":"0001-01-01T00:00:00Z","stored":4242,"skipped":3})J");
}

// Only files named <name>.status.json count. ok false gives a store warning with the error and the
// time. skipped above 0 gives a read warning with the count and the error. delta (cut off), echo
// (string ok) and golf (bad time) give nothing despite their skipped counts. foxtrot's extra
// member is tolerated.
TEST_F(StatusFileTest, ProblemsComeFromStatusFilesThatShowTrouble) {
    const std::string folder = dir / "collector";
    ASSERT_TRUE(makeDirs(folder));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"alpha", R"J({"ok":true,"errorAt":"0001-01-01T00:00:00Z","stored":100,"skipped":0})J"},
        {"bravo",
         R"J({"ok":false,"lastError":"database is locked","errorAt":"2026-10-19T00:41:37.25+02:00","stored":7,"skipped":3})J"},
        {"charlie",
         R"J({"ok":true,"lastError":"line is not an audit event (type \"\")","errorAt":"2026-10-18T22:41:37.123Z","stored":1,"skipped":2})J"},
        {"delta", "{\"ok\":fal"},
        {"echo", R"J({"ok":"yes","stored":1,"skipped":1})J"},
        {"foxtrot",
         R"J({"ok":false,"lastError":"disk I/O error","errorAt":"2026-10-18T22:41:37+00:00","stored":0,"skipped":0,"later":[1]})J"},
        {"golf", R"J({"ok":true,"errorAt":"not a time","stored":0,"skipped":5})J"},
    };
    for (const auto& [name, json] : files)
        std::ofstream(folder + "/" + name + ".status.json") << json;
    // Neither name ends in .status.json, so both are ignored, even though india's content shows a
    // failure.
    std::ofstream(folder + "/hotel.log") << "not a status file";
    std::ofstream(folder + "/india.status.json.tmp") << R"J({"ok":false})J";

    // Times in warnings drop the fraction and keep the file's offset. foxtrot's +00:00 is printed
    // as Z.
    const std::vector<std::string> bravo = {
        "bravo: audit records could not be stored (database is locked, 2026-10-19T00:41:37+02:00)"};
    const std::vector<std::string> charlie = {
        R"(charlie: 2 audit line(s) could not be read (line is not an audit event (type "")))"};
    const std::vector<std::string> foxtrot = {
        "foxtrot: audit records could not be stored (disk I/O error, 2026-10-18T22:41:37Z)"};
    struct Case {
        std::string sandbox;
        std::vector<std::string> warnings;
    };
    // An empty sandbox name reports every file, in the order bravo, charlie, foxtrot.
    std::vector<std::string> all = bravo;
    all.insert(all.end(), charlie.begin(), charlie.end());
    all.insert(all.end(), foxtrot.begin(), foxtrot.end());
    // A wildcard, an unknown name or a relative path matches nothing. So the name cannot reach
    // files other than that sandbox's own.
    const std::vector<Case> cases = {
        {"", all},        {"alpha", {}},
        {"bravo", bravo}, {"charlie", charlie},
        {"delta", {}},    {"echo", {}},
        {"golf", {}},     {"nobody", {}},
        {"*", {}},        {"../collector/bravo", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sandbox);
        EXPECT_EQ(audit::collectorProblems(dir.path(), c.sandbox), c.warnings);
    }
    // Without a collector folder there is nothing to report.
    EXPECT_TRUE(audit::collectorProblems(dir / "elsewhere", "").empty());
}

}  // namespace
}  // namespace boxwarden::testing
