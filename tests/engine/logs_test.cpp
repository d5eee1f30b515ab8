// A container's log through the client: read whole or followed, and a
// followed log ended by the caller's context or by closing it.
#include <gtest/gtest.h>

#include <future>

#include "docker_fixture.h"
#include "engine/client.h"
#include "engine/multiplexed.h"

namespace boxwarden::engine {
namespace {

using namespace std::chrono_literals;
using testing::TestContainer;

// Everything the reader gives until its end, or its error.
Result<std::string> readToEnd(audit::Reader& reader) {
    std::string out;
    char buf[65536];
    for (;;) {
        std::size_t n = TRY(reader.read(buf));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

TEST(LogsTest, WholeLogOfAnEndedContainer) {
    // Lines on both streams, and more than one read's worth of output.
    TestContainer container(
        "boxwarden-" + testing::uniqueName("logs-ended"), "run",
        "/bin/busybox sh -c 'i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; "
        "i=$((i+1)); done'");
    std::string want;
    for (int i = 0; i < 3000; ++i) want += "out" + std::to_string(i) + "\n";

    auto client = testing::localClient();
    for (bool follow : {false, true}) {
        auto logs = client->ContainerLogs(Context::background(), container.name(),
                                          LogsOptions{.follow = follow});
        ASSERT_TRUE(logs) << logs.error().message();
        MultiplexedReader reader(**logs);
        auto got = readToEnd(reader);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want) << "follow " << follow;
    }
}

TEST(LogsTest, FollowEndsWithTheContextOrTheClose) {
    TestContainer container("boxwarden-" + testing::uniqueName("logs-quiet"), "run -d");
    auto client = testing::localClient();
    for (std::string how : {"cancel", "close"}) {
        auto [ctx, cancel] = withCancel(Context::background());
        auto logs = client->ContainerLogs(ctx, container.name(), LogsOptions{.follow = true});
        ASSERT_TRUE(logs) << logs.error().message();
        Stream& stream = **logs;
        auto reading = std::async(std::launch::async, [&] {
            char buf[256];
            return stream.read(buf);
        });
        // The container writes nothing: the read waits until it is ended.
        ASSERT_EQ(reading.wait_for(300ms), std::future_status::timeout) << how;
        if (how == "cancel") {
            cancel();
        } else {
            stream.close();
        }
        ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << how << ": still waiting";
        auto n = reading.get();
        ASSERT_FALSE(n) << how;
        if (how == "cancel") {
            EXPECT_TRUE(is(n.error(), ErrCanceled)) << n.error().message();
        } else {
            EXPECT_TRUE(n.error().message().ends_with(": the stream is closed"))
                << n.error().message();
        }
        // Once ended it stays ended.
        char buf[16];
        EXPECT_FALSE(stream.read(buf)) << how;
        cancel();
    }
}

TEST(LogsTest, MissingContainerIsNotFound) {
    auto client = testing::localClient();
    std::string name = "boxwarden-" + testing::uniqueName("logs-absent");
    auto logs = client->ContainerLogs(Context::background(), name, LogsOptions{.follow = true});
    ASSERT_FALSE(logs);
    EXPECT_TRUE(is(logs.error(), ErrNotFound)) << logs.error().message();
    EXPECT_EQ(logs.error().message(), "error response from daemon: No such container: " + name);
}

}  // namespace
}  // namespace boxwarden::engine
