// The trail alone: what "metadata" keeps, and that a failing writer blocks
// it and is reported once however many writers fail together.
#include "fsaudit/trail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace boxwarden::fsaudit {
namespace {

TEST(Trail, MetadataKeepsChangesAndWritesWithoutSpendingNumbers) {
    std::vector<audit::FsEvent> got;
    // The sink collects every event it is given and always succeeds.
    auto trail = NewTrail("sb", "run1", [&](const audit::FsEvent& e) -> Result<void> {
        got.push_back(e);
        return {};
    });
    // Each op is paired with whether "metadata" must keep it; only open_r is dropped.
    const std::vector<std::pair<std::string, bool>> ops = {
        {"open_r", false}, {"open_w", true}, {"open_rw", true},  {"create", true},
        {"mkdir", true},   {"rmdir", true},  {"unlink", true},   {"rename", true},
        {"symlink", true}, {"link", true},   {"truncate", true}, {"open_r", false},
    };
    std::vector<std::string> want;
    for (const auto& [op, kept] : ops) {
        trail->Record("metadata", op, "/w/" + op, "", "ok");
        if (kept) want.push_back(op);
    }
    // Under "full", an open_r is kept.
    trail->Record("full", "open_r", "/w/x", "", "ok");
    want.push_back("open_r");

    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Op, want[i]);
        // Seq must run 1 to 11 without gaps: ten kept metadata events plus the full open_r, so the
        // dropped reads spend no numbers.
        EXPECT_EQ(got[i].Seq, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(got[i].Type, "fs");
        EXPECT_EQ(got[i].Sandbox, "sb");
        EXPECT_EQ(got[i].Run, "run1");
    }
    EXPECT_FALSE(trail->Blocked());
}

TEST(Trail, FirstFailureBlocksForGoodAndIsReportedOnce) {
    std::atomic<int> calls{0};
    std::atomic<int> reported{0};
    std::mutex mu;
    std::string message;
    // The fourth argument is called with the error when a write fails.
    auto trail = NewTrail(
        "sb", "run1",
        [&](const audit::FsEvent&) -> Result<void> {
            // The first writes succeed, then every one fails.
            if (calls.fetch_add(1) < 3) return {};
            return fail("write: no space left on device");
        },
        [&](const Error& err) {
            reported.fetch_add(1);
            std::lock_guard lock(mu);
            message = err.message();
        });
    std::vector<std::thread> writers;
    // Eight threads of 200 records each race into the failing writer, so the report must fire once
    // however many writers fail together.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) trail->Record("full", "mkdir", "/w/d", "", "ok");
        });
    }
    for (auto& w : writers) w.join();
    // Once a write has failed, the trail stays blocked.
    EXPECT_TRUE(trail->Blocked());
    EXPECT_EQ(reported.load(), 1);
    // The reported message is the writer's error unchanged.
    EXPECT_EQ(message, "write: no space left on device");
}

}  // namespace
}  // namespace boxwarden::fsaudit
