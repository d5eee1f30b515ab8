// A sink that fails: events are retried, never lost, and the status shows it.
#include <sqlite3.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "audit/collector.h"
#include "fixture.h"

namespace boxwarden::testing {
namespace {

class RetryTest : public StoreTest {
  protected:
    std::string eventFile(const std::string& data) {
        const std::string path = dir / "events.jsonl";
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
};

TEST_F(RetryTest, ASinkThatFailsThreeTimesStoresTheEventOnce) {
    FlakySink sink(*db);
    sink.failures = 3;
    auto collector = audit::NewCollector(sink);
    std::mutex mu;
    std::vector<audit::Status> reports;
    collector.OnStatus = [&](const audit::Status& s) {
        // Reporting happens outside the collector's lock: asking it back works.
        EXPECT_EQ(collector.Status().Stored, s.Stored);
        std::lock_guard lock(mu);
        reports.push_back(s);
    };

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(collector.Drain(Context::background(), eventFile(netLine(1) + fsLine(1))));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // 100 + 200 + 400 ms of delays, doubling from the first. Both lines are
    // one group, handed over whole at every attempt.
    EXPECT_GE(elapsed, std::chrono::milliseconds(700));
    EXPECT_EQ(sink.calls, 5);
    EXPECT_EQ(nets().size(), 1u);
    EXPECT_EQ(fss().size(), 1u);
    ASSERT_EQ(reports.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(reports[i].OK);
        EXPECT_EQ(reports[i].LastError, "database is locked");
        EXPECT_FALSE(reports[i].ErrorAt.isZero());
        EXPECT_EQ(reports[i].Stored, 0);
        if (i > 0) {
            EXPECT_GT(reports[i].ErrorAt, reports[i - 1].ErrorAt);
        }
    }
    const audit::Status final = collector.Status();
    EXPECT_EQ(reports[3], final);
    EXPECT_TRUE(final.OK);
    EXPECT_EQ(final.Stored, 2);
    EXPECT_EQ(final.Skipped, 0);
    // The last failure stays on record after the recovery.
    EXPECT_EQ(final.LastError, "database is locked");
    EXPECT_EQ(final.ErrorAt, reports[2].ErrorAt);
}

TEST_F(RetryTest, AnEndedContextStopsTheRetryingAndKeepsTheLineUnread) {
    struct Case {
        std::string name;
        bool cancelFirst;  // the context has ended before reading starts
        int failures;
        int calls;  // attempts made on the sink
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cancelled while retrying", false, 1000, -1,
         "audit record not stored: database is locked"},
        {"already cancelled: one attempt still made", true, 1000, 1,
         "audit record not stored: database is locked"},
        {"already cancelled, sink well: one line then stop", true, 0, 1, "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlakySink sink(*db);
        sink.failures = c.failures;
        auto collector = audit::NewCollector(sink);
        auto [ctx, cancel] = withCancel(Context::background());
        if (c.cancelFirst) cancel();
        std::jthread canceller([&, cancel = cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            cancel();
        });
        const auto result = collector.Drain(ctx, eventFile(netLine(10) + netLine(11)));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        if (c.calls >= 0) {
            EXPECT_EQ(sink.calls, c.calls);
        }
        // The second line is never reached while the first waits.
        EXPECT_LE(collector.Status().Stored, 1);
        const bool failing = c.failures > 0;
        EXPECT_EQ(collector.Status().OK, !failing);
        if (failing) {
            // The sink's error stays recognisable inside the returned one.
            ASSERT_EQ(result.error().causes().size(), 1u);
            EXPECT_EQ(result.error().causes()[0].message(), "database is locked");
        }
        canceller.join();
    }
    // Only the one line that the healthy sink took was stored.
    EXPECT_EQ(nets().size(), 1u);
}

TEST_F(RetryTest, ADatabaseLockedByAnotherWriterDelaysTheEventWithoutLosingIt) {
    // Another connection holds the write lock until the store has given up
    // waiting for it at least once.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "boxwarden.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto [failedOnce, signalFailure] = withCancel(Context::background());
    std::jthread release([other, failedOnce = failedOnce] {
        failedOnce.waitFor(std::chrono::seconds(60));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });

    auto collector = audit::NewCollector(*db);
    std::atomic<int> failedReports{0};
    collector.OnStatus = [&, signal = signalFailure](const audit::Status& s) {
        if (s.OK) return;
        ++failedReports;
        signal();
    };
    ASSERT_TRUE(collector.Drain(Context::background(), eventFile(netLine(1))));
    release.join();
    sqlite3_close(other);

    EXPECT_GE(failedReports, 1);
    const auto status = collector.Status();
    EXPECT_TRUE(status.OK);
    EXPECT_EQ(status.Stored, 1);
    EXPECT_NE(status.LastError.find("locked"), std::string::npos) << status.LastError;
    EXPECT_EQ(nets().size(), 1u);
}

}  // namespace
}  // namespace boxwarden::testing
