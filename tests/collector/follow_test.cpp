// Following an event file that another thread writes while it is followed.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "audit/collector.h"
#include "fixture.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;

// Writes to the file in one call, as the supervisor does.
void write(const std::string& path, const std::string& data, int flags = O_APPEND) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Follow running in a thread of its own until stop() or cancel().
class Follower {
  public:
    Follower(audit::Collector& c, const std::string& path) : collector_(c) {
        result_ = std::async(std::launch::async, [this, path] {
            return collector_.Follow(run_.first, path, stop_.first);
        });
    }
    ~Follower() {
        run_.second();
        if (result_.valid()) result_.wait();
    }

    // Waits, generously, until the status satisfies `done`.
    template <class Pred>
    void waitFor(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done(collector_.Status()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const auto s = collector_.Status();
        ASSERT_TRUE(done(s)) << "stored " << s.Stored << ", skipped " << s.Skipped << ", "
                             << s.LastError;
    }

    Result<void> stop() {
        stop_.second();
        return result_.get();
    }
    Result<void> cancel() {
        run_.second();
        return result_.get();
    }

  private:
    audit::Collector& collector_;
    std::pair<Context, CancelFunc> run_ = withCancel(Context::background());
    std::pair<Context, CancelFunc> stop_ = withCancel(Context::background());
    std::future<Result<void>> result_;
};

class FollowTest : public StoreTest {};

TEST_F(FollowTest, ReadsLinesWrittenInPiecesAndStartsOverWhenTheFileShrinks) {
    const std::string path = dir / "events.jsonl";
    auto collector = audit::NewCollector(*db);
    Follower follower(collector, path);

    // A line arrives in two writes, with passes in between.
    const std::string first = netLine(1);
    write(path, first.substr(0, 40));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(collector.Status().Stored, 0);
    write(path, first.substr(40) + fsLine(1).substr(0, 10));
    follower.waitFor([](const auto& s) { return s.Stored == 1; });
    write(path, fsLine(1).substr(10));
    follower.waitFor([](const auto& s) { return s.Stored == 2; });

    // Emptied and rewritten shorter: read from its start again.
    write(path, netLine(2, "after.truncate"), O_TRUNC);
    follower.waitFor([](const auto& s) { return s.Stored == 3; });
    EXPECT_EQ(nets().back().Host, "after.truncate");

    // A line that grows past the limit without a line feed is dropped at
    // once; the rest of it, when it ends, is a line of its own.
    write(path, std::string(audit::kMaxLine + 1, 'x'));
    follower.waitFor([](const auto& s) { return s.Skipped == 1; });
    EXPECT_EQ(collector.Status().LastError, "audit line longer than 1048576 bytes skipped");
    write(path, "yyy\n" + netLine(3));
    follower.waitFor([](const auto& s) { return s.Skipped == 2 && s.Stored == 4; });
    EXPECT_TRUE(collector.Status().LastError.starts_with("unreadable audit line: "));

    // A last line without a line feed is left for a later pass, even the last.
    write(path, netLine(4).substr(0, netLine(4).size() - 1));
    ASSERT_TRUE(follower.stop());
    EXPECT_EQ(collector.Status().Stored, 4);
    EXPECT_EQ(collector.Status().Skipped, 2);
    EXPECT_EQ(nets().size(), 3u);
    EXPECT_EQ(fss().size(), 1u);

    // Drain takes that last line.
    ASSERT_TRUE(collector.Drain(Context::background(), path));
    EXPECT_EQ(nets().size(), 4u);
}

TEST_F(FollowTest, AFileReplacedByALongerOneIsReadFromItsStart) {
    const std::string path = dir / "events.jsonl";
    write(path, netLine(1) + netLine(2));
    auto collector = audit::NewCollector(*db);
    Follower follower(collector, path);
    follower.waitFor([](const auto& s) { return s.Stored == 2; });

    const std::string next = dir / "events.jsonl.new";
    write(next, fsLine(1) + fsLine(2) + fsLine(3) + fsLine(4));
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    follower.waitFor([](const auto& s) { return s.Stored == 6; });
    ASSERT_TRUE(follower.stop());
    EXPECT_EQ(fss().size(), 4u);
    EXPECT_EQ(collector.Status().Skipped, 0);
}

TEST_F(FollowTest, EndsOnStopOrCancelEvenWhenTheFileNeverAppears) {
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "stop" : "cancel");
        auto collector = audit::NewCollector(*db);
        Follower follower(collector, dir / "never.jsonl");
        std::this_thread::sleep_for(700ms);
        const auto result = byStop ? follower.stop() : follower.cancel();
        if (byStop) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "context canceled");
        }
        EXPECT_EQ(collector.Status(), audit::Status{});
    }
}

TEST_F(FollowTest, TheStopSignalMakesOneLastPass) {
    const std::string path = dir / "events.jsonl";
    auto collector = audit::NewCollector(*db);
    Follower follower(collector, path);
    // Written just before the stop: only the last pass can see it.
    write(path, netLine(1) + netLine(2) + netLine(3));
    ASSERT_TRUE(follower.stop());
    EXPECT_EQ(collector.Status().Stored, 3);
}

}  // namespace
}  // namespace boxwarden::testing
