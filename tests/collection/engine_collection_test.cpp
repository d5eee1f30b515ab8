// The engine's side of collection with the real Docker engine: draining, the
// live follow of the proxy's log across Docker's restarts, and the split of
// the log's multiplexed stream.
#include <signal.h>

#include <future>

#include "engine/collection.h"
#include "engine/fake_docker.h"
#include "fixture.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;

using EngineCollection = CollectionTest;

TEST_F(EngineCollection, DrainReadsBothSourcesOnce) {
    struct Case {
        std::string name;
        bool container;
        bool eventFile;
        std::int64_t nets, fss;
    };
    const std::vector<Case> cases = {
        {"no container, no event file", false, false, 0, 0},
        {"no container", false, true, 0, 40},
        {"both sources", true, true, 30, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(eventFile());
        if (c.eventFile) writeFile(eventFile(), fsLines(1, 40));
        std::unique_ptr<TestContainer> proxyContainer;
        if (c.container) proxyContainer = standIn(netLines(1, 30, "a.example"), netLine(99), false);
        // Drained while the container still runs: the log so far, not followed.
        if (c.container) {
            ASSERT_TRUE(eventually([&] {
                return sh("docker logs " + proxy() + " 2>/dev/null | wc -l").output == "30\n";
            }));
        }
        auto drained = eng->Drain(Context::background(), sandbox);
        ASSERT_TRUE(drained) << drained.error().message();
        EXPECT_EQ(count("net_log"), c.nets);
        EXPECT_EQ(count("fs_log"), c.fss);
    }
    // Drained again: the same events, stored once.
    auto again = eng->Drain(Context::background(), sandbox);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(count("fs_log"), 40);
}

TEST_F(EngineCollection, DrainWithoutAStoreTouchesNothing) {
    writeFile(eventFile(), fsLines(1, 3));
    eng->Audit = nullptr;
    auto drained = eng->Drain(Context::background(), sandbox);
    ASSERT_FALSE(drained);
    EXPECT_TRUE(is(drained.error(), engine::ErrNoAuditStore));
    EXPECT_EQ(drained.error().message(), "engine: no audit store configured");
    EXPECT_EQ(count("fs_log"), 0);
}

// Docker fails in a way the real daemon cannot be made to.
class BrokenLogs : public engine::testing::FakeDocker {
  public:
    Result<std::unique_ptr<engine::Stream>> ContainerLogs(const Context&, const std::string&,
                                                          const engine::LogsOptions&) override {
        return fail("connection refused");
    }
};

TEST_F(EngineCollection, FailuresOfBothSourcesAreJoinedTheProxysFirst) {
    // An event file that cannot be read: a folder in its place.
    std::filesystem::create_directories(eventFile());
    const std::string fileError = "read " + eventFile() + ": is a directory";

    engine::Engine broken(std::make_unique<BrokenLogs>());
    broken.Audit = db.get();
    broken.dataDir = dir.path();
    auto drained = broken.Drain(Context::background(), sandbox);
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "read the proxy's log: connection refused\n" + fileError);

    // Collect with no proxy container: the event file still gets its pass.
    auto collector = audit::NewCollector(*db);
    auto collected = eng->Collect(Context::background(), sandbox, collector);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(),
              "attach to the proxy's log: error response from daemon: No such container: " +
                  proxy() + "\n" + fileError);
}

TEST_F(EngineCollection, CollectFollowsBothSourcesUntilTheProxyIsRemoved) {
    auto collector = audit::NewCollector(*db);
    std::future<Result<void>> collecting;  // waited for after the container is gone
    auto proxyContainer = standIn(netLines(1, 250, "a.example") + "not json\n", netLine(500));
    writeFile(eventFile(), fsLines(1, 20));
    collecting = std::async(std::launch::async, [&] {
        return eng->Collect(Context::background(), sandbox, collector);
    });
    go();
    writeFile(eventFile(), fsLines(21, 30), std::ios::app);
    more(netLines(251, 260, "b.example"));
    ASSERT_TRUE(eventually([&] { return collector.Status().Stored == 290; }))
        << collector.Status().Stored;
    EXPECT_EQ(collecting.wait_for(0s), std::future_status::timeout) << "ended early";

    proxyContainer.reset();  // removed, forced
    ASSERT_EQ(collecting.wait_for(30s), std::future_status::ready);
    auto result = collecting.get();
    EXPECT_TRUE(result) << result.error().message();
    const auto status = collector.Status();
    EXPECT_EQ(status.Stored, 290);
    EXPECT_EQ(status.Skipped, 1);
    EXPECT_EQ(count("net_log"), 260);  // standard error's line is not among them
    EXPECT_EQ(count("fs_log"), 30);
}

// The real proxy in a container that Docker restarts when its process dies,
// as the sandbox's proxy container is run.
class RestartedProxy : public CollectionTest {
  protected:
    void SetUp() override {
        CollectionTest::SetUp();
        container = std::make_unique<TestContainer>(
            proxy(), "run -d",
            fmt::format("/boxwarden proxy --sandbox {} --run 0123456789abcdef --allow "
                        "allowed.example:443",
                        sandbox),
            fmt::format("--restart unless-stopped -v {}:/boxwarden:ro", BOXWARDEN_BIN));
    }

    // One request through the proxy from inside its container: a denied
    // destination, so one audit line and no network.
    void request(const std::string& host) {
        sh(
            fmt::format("docker exec -e http_proxy=http://127.0.0.1:3128 {} /bin/busybox wget -q "
                        "-O /dev/null http://{}/",
                        proxy(), host));
    }

    std::string inspect(const std::string& format) {
        auto out = sh(fmt::format("docker inspect -f '{}' {}", format, proxy())).output;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::vector<std::string> hosts() {
        std::vector<std::string> out;
        for (const auto& r : nets()) out.push_back(r.Host);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<TestContainer> container;
};

TEST_F(RestartedProxy, EventsOfEveryLifetimeAreKeptLiveAndByTheDrain) {
    ASSERT_TRUE(eventually([&] { return inspect("{{.State.Running}}") == "true"; }));
    auto collector = audit::NewCollector(*db);
    auto collecting = std::async(std::launch::async, [&] {
        return eng->Collect(Context::background(), sandbox, collector);
    });
    // However the test ends, the container goes first, and with it the collecting.
    const Defer removeFirst([&] { container.reset(); });
    for (const char* host : {"before1.example", "before2.example", "before3.example"}) {
        request(host);
    }
    ASSERT_TRUE(eventually([&] { return count("net_log") == 3; })) << count("net_log");

    // The process dies as in a crash; Docker starts it again, numbering from 1.
    const std::string pid = inspect("{{.State.Pid}}");
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        return inspect("{{.RestartCount}} {{.State.Running}}") == "1 true";
    })) << inspect("{{.RestartCount}} {{.State.Status}}");
    for (const char* host : {"after1.example", "after2.example"}) request(host);

    // The live collector attached again and took the new lifetime's events.
    const std::vector<std::string> all = {"after1.example", "after2.example", "before1.example",
                                          "before2.example", "before3.example"};
    ASSERT_TRUE(eventually([&] { return count("net_log") == 5; })) << count("net_log");
    EXPECT_EQ(hosts(), all);
    EXPECT_EQ(collecting.wait_for(0s), std::future_status::timeout) << "ended at the restart";

    // A drain numbers the log the same way: nothing new, nothing lost.
    auto drained = eng->Drain(Context::background(), sandbox);
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_EQ(count("net_log"), 5);

    // Stopped for good: the live collector ends.
    sh("docker stop -t 1 " + proxy());
    ASSERT_EQ(collecting.wait_for(30s), std::future_status::ready);
    auto result = collecting.get();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(hosts(), all);
}

// A log stream made of prepared bytes; with `hang` it then waits, as a
// followed log does, until it is closed or its context ends.
class PreparedStream final : public engine::Stream {
  public:
    PreparedStream(std::string bytes, bool hang, const Context& ctx = Context::background())
        : bytes_(std::move(bytes)), hang_(hang), ended_(ctx.onDone([this] { close(); })) {}
    Result<std::size_t> read(std::span<char> buf) override {
        std::unique_lock lock(mu_);
        if (pos_ == bytes_.size() && hang_) cv_.wait(lock, [&] { return closed_; });
        if (closed_) return fail("read: the stream is closed");
        const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
        bytes_.copy(buf.data(), n, pos_);
        pos_ += n;
        return n;
    }
    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string bytes_;
    std::size_t pos_ = 0;
    bool hang_;
    bool closed_ = false;
    Context::Registration ended_;
};

std::string frame(unsigned char stream, std::string_view payload, std::size_t cut = 0) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(stream);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>(n >> (24 - 8 * i));
    return (f + std::string(payload)).substr(0, f.size() + payload.size() - cut);
}

TEST_F(EngineCollection, ContainerLogStreamsAndTheirFaults) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: the log ends normally
        std::int64_t stored;
    };
    const std::vector<Case> cases = {
        {"standard output only, a line split over frames",
         frame(1, netLine(1)) + frame(2, netLine(2)) + frame(1, netLine(3).substr(0, 20)) +
             frame(1, netLine(3).substr(20)) + frame(0, netLine(4)),
         "", 3},
        {"an incomplete last frame is dropped", frame(1, netLine(5)) + frame(1, netLine(6), 10), "",
         1},
        {"the daemon's error frame", frame(1, netLine(7)) + frame(3, "log file is corrupt"),
         "error from daemon in stream: log file is corrupt", 1},
        {"an unknown stream", frame(1, netLine(8)) + frame(7, netLine(9)),
         "Unrecognized input header: 7", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto collector = audit::NewCollector(*db);
        PreparedStream log(c.bytes, false);
        auto result = engine::consumeContainerLog(Context::background(), log, collector);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
        EXPECT_EQ(collector.Status().Stored, c.stored);
    }

    // A followed log that stays quiet ends with the context, the events
    // already read stored.
    auto collector = audit::NewCollector(*db);
    auto [ctx, cancel] = withCancel(Context::background());
    PreparedStream quiet(frame(1, netLine(10)), true, ctx);
    auto consuming = std::async(std::launch::async, [&, ctx = ctx] {
        return engine::consumeContainerLog(ctx, quiet, collector);
    });
    ASSERT_TRUE(eventually([&] { return collector.Status().Stored == 1; }));
    cancel();
    ASSERT_EQ(consuming.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(consuming.get());
}

}  // namespace
}  // namespace boxwarden::testing
