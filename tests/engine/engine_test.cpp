// The engine as the commands use it: New from Docker's variables, Status.
#include "engine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "docker_fixture.h"
#include "fake_docker.h"
#include "forwarder.h"

namespace boxwarden::engine {
namespace {

using testing::ScopedEnv;
using testing::TestContainer;

// Builds the engine from the process environment and throws the error's message when that fails.
std::unique_ptr<Engine> mustEngine() {
    auto engine = New();
    if (!engine) throw std::runtime_error(engine.error().message());
    return std::move(*engine);
}

// Each case makes the agent container for its sandbox in one state, then asks Status. A created
// container that was never started counts as stopped. run -d keeps the default 600-second sleep
// running. Plain run with busybox true returns only after the container has exited.
TEST(EngineTest, StatusFollowsTheAgentContainer) {
    struct Case {
        std::string sandbox;
        std::string how;  // "" when no container exists
        std::string command;
        std::string want;
    };
    const Case cases[] = {
        {testing::uniqueName("missing"), "", "", "stopped"},
        {testing::uniqueName("created"), "create", "", "stopped"},
        {testing::uniqueName("running"), "run -d", "", "running"},
        {testing::uniqueName("exited"), "run", "/bin/busybox true", "stopped"},
    };
    auto engine = mustEngine();
    for (const Case& c : cases) {
        // Holding the container in an optional removes it at the end of each iteration, before the
        // next case starts.
        std::optional<TestContainer> container;
        if (!c.how.empty()) container.emplace(agentName(c.sandbox), c.how, c.command);
        auto state = engine->Status(Context::background(), c.sandbox);
        ASSERT_TRUE(state) << c.sandbox << ": " << state.error().message();
        EXPECT_EQ(*state, c.want) << c.sandbox;
    }
    // Another sandbox's containers do not count: the proxy is not the agent.
    std::string name = testing::uniqueName("proxyonly");
    // Only the proxy container runs here, so Status must look only at the agent's name.
    TestContainer proxy(proxyName(name), "run -d");
    auto state = engine->Status(Context::background(), name);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, "stopped");
}

// Answers every inspection with one fixed result.
class FixedDocker final : public testing::FakeDocker {
  public:
    // Every call returns a copy of the same stored answer.
    explicit FixedDocker(Result<ContainerJSON> answer) : answer_(std::move(answer)) {}
    Result<ContainerJSON> ContainerInspect(const Context&, const std::string& name) override {
        // Records the name asked for, so the test can check how the sandbox name maps to a
        // container name.
        asked = name;
        return answer_;
    }
    std::string asked;

  private:
    Result<ContainerJSON> answer_;
};

// Uses fakes, so these cases need no daemon.
TEST(EngineTest, StatusReadsWhatTheDaemonCannotProduce) {
    ContainerJSON noState;
    ContainerJSON paused;
    // The status text says paused but running is true; the case expects "running", so the running
    // flag decides.
    paused.state = ContainerState{.status = "paused", .running = true, .exitCode = 0};
    const Error broken("error response from daemon: something broke");
    struct Case {
        std::string what;
        Result<ContainerJSON> answer;
        Result<std::string> want;
    };
    const Case cases[] = {
        {"no state in the answer", noState, "stopped"},
        {"running flag set", paused, "running"},
        {"not found, wrapped",
         Unexpected(errorf("inspect: {}", Error::wrap("no such container", {ErrNotFound}))),
         "stopped"},
        {"other failure", Unexpected(broken), Unexpected(broken)},
    };
    for (const Case& c : cases) {
        // Keeps a reference before ownership moves into the engine; it stays valid while engine
        // lives, which is this iteration.
        auto docker = std::make_unique<FixedDocker>(c.answer);
        FixedDocker& fake = *docker;
        Engine engine(std::move(docker));
        auto state = engine.Status(Context::background(), "demo");
        // Sandbox "demo" must be looked up as the container "boxwarden-demo".
        EXPECT_EQ(fake.asked, "boxwarden-demo") << c.what;
        ASSERT_EQ(state.has_value(), c.want.has_value()) << c.what;
        if (state) {
            EXPECT_EQ(*state, *c.want) << c.what;
        } else {
            // Compares errors with is rather than by message text.
            EXPECT_TRUE(is(state.error(), broken)) << c.what;
        }
    }
}

TEST(EngineTest, NewReadsDockersVariables) {
    testing::Forwarder forwarder(testing::Forwarder::Mode::forward, testing::daemonSocket());
    {
        ScopedEnv host("DOCKER_HOST", fmt::format("tcp://127.0.0.1:{}", forwarder.port()));
        // Set to an empty string rather than unset, so New must accept an empty version.
        ScopedEnv version("DOCKER_API_VERSION", "");
        auto engine = mustEngine();
        ASSERT_TRUE(engine->Ping(Context::background()));
        EXPECT_GE(forwarder.accepted(), 1);
        // Close is called twice and must tolerate the repeat; a Ping after it must fail.
        engine->Close();
        engine->Close();
        EXPECT_FALSE(engine->Ping(Context::background()));
    }
    {
        // New does not need the daemon; Status reports that it cannot be reached.
        ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
        // The error message must name the socket path from DOCKER_HOST.
        auto engine = mustEngine();
        auto state = engine->Status(Context::background(), "demo");
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message(),
                  "cannot connect to the Docker daemon at unix:///nonexistent/docker.sock: no such "
                  "file or directory");
    }
    {
        ScopedEnv host("DOCKER_HOST", "ssh://somewhere");
        auto engine = New();
        ASSERT_FALSE(engine);
        EXPECT_EQ(
            engine.error().message(),
            "docker client: unsupported DOCKER_HOST \"ssh://somewhere\" (use unix:// or tcp://)");
    }
    {
        ScopedEnv host("DOCKER_HOST", "tcp://127.0.0.1:2376");
        // With TLS verification on, New must fail while loading ca.pem from the missing directory;
        // only the prefix is checked because the rest comes from the system's error text.
        ScopedEnv verify("DOCKER_TLS_VERIFY", "1");
        ScopedEnv certs("DOCKER_CERT_PATH", "/nonexistent/certs");
        auto engine = New();
        ASSERT_FALSE(engine);
        EXPECT_TRUE(engine.error().message().starts_with(
            "docker client: load CA certificate /nonexistent/certs/ca.pem: "))
            << engine.error().message();
    }
}

}  // namespace
}  // namespace boxwarden::engine
