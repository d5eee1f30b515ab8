// A predecessor's home volume adopted into a sandbox's new home against the
// real daemon: copied whole (hidden files, modes, owners, times) at the first
// start only, never into a home that exists, and a failed or interrupted copy
// leaves neither its container nor a half-filled home behind.
#include "engine/home.h"

#include <gtest/gtest.h>

#include "docker_fixture.h"
#include "engine/client.h"
#include "engine/engine.h"
#include "fake_docker.h"

namespace boxwarden::engine {
namespace {

using testing::sh;
using testing::shellQuote;

// Runs `script` with busybox's sh in a throw-away container that has `volume` at /v.
testing::Shell inVolume(const std::string& volume, const std::string& script) {
    return sh("docker run --rm --network none -v " + shellQuote(volume) + ":/v alpine:3.22 sh -c " +
              shellQuote(script));
}

// Every entry below the volume's top with its mode, owner and modification
// time; a link with its target (a link's own time is not kept by a copy).
std::string listing(const std::string& volume) {
    return inVolume(volume,
                    "cd /v && find . -mindepth 1 | sort | while read -r f; do "
                    "if [ -L \"$f\" ]; then echo \"$f -> $(readlink \"$f\")\"; "
                    "else stat -c '%n %a %u:%g %Y' \"$f\"; fi; done")
        .output;
}

bool volumeExists(const std::string& volume) {
    return sh("docker volume inspect " + shellQuote(volume) + " >/dev/null").status == 0;
}

class HomeAdoption : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureAlpineStandIn(); }
    void TearDown() override {
        sh("docker rm -f " + shellQuote("boxwarden-adopt-" + name));
        sh("docker volume rm -f " + shellQuote(home) + " " + shellQuote(legacy));
    }

    // The predecessor's home: hidden files and folders, owners and modes of
    // their own, a link and an old time.
    void makeLegacyHome() {
        const auto made =
            inVolume(legacy,
                     "mkdir -p /v/.config/app /v/work && echo token >/v/.config/app/key && "
                     "chmod 600 /v/.config/app/key && chown 1234:5678 /v/.config/app/key && "
                     "chown -R 1000:1000 /v/work && chmod 2750 /v/work && "
                     "echo hi >/v/.profile && touch -d '2020-01-02 03:04:05' /v/.profile && "
                     "ln -s .profile /v/link");
        ASSERT_EQ(made.status, 0) << made.output;
    }

    // The one-off containers of this sandbox that still exist.
    std::string adoptContainers() {
        return sh("docker ps -aq --filter label=boxwarden.sandbox.adopt=" + name).output;
    }

    const std::string name = testing::uniqueName("home");
    const std::string home = "boxwarden-home-" + name;
    const std::string legacy = "olk-home-" + name;
    const Context ctx = Context::background();
};

TEST_F(HomeAdoption, ThePredecessorsHomeIsCopiedWholeAtTheFirstStartOnly) {
    makeLegacyHome();
    const std::string before = listing(legacy);
    ASSERT_NE(before.find("./.config/app/key 600 1234:5678"), std::string::npos) << before;
    ASSERT_NE(before.find("./work 2750 1000:1000"), std::string::npos) << before;
    ASSERT_NE(before.find("./link -> .profile"), std::string::npos) << before;

    testing::CapturingEngine engine;
    auto adopted = engine->adoptLegacyHome(ctx, name);
    ASSERT_TRUE(adopted) << adopted.error().message();
    EXPECT_EQ(engine.printed(),
              "copying the agent's home from " + legacy + " to " + home + " ...\n");
    EXPECT_EQ(listing(home), before);
    EXPECT_EQ(listing(legacy), before);
    EXPECT_EQ(adoptContainers(), "");

    // The home exists now: a later start copies nothing, says nothing.
    ASSERT_EQ(inVolume(legacy, "echo later >/v/later").status, 0);
    ASSERT_TRUE(engine->adoptLegacyHome(ctx, name));
    EXPECT_EQ(engine.printed(), "");
    EXPECT_EQ(listing(home), before);
}

TEST_F(HomeAdoption, NothingIsCopiedIntoAHomeThatExistsNorFromAPredecessorThatDoesNot) {
    testing::CapturingEngine engine;
    ASSERT_TRUE(engine->adoptLegacyHome(ctx, name));
    EXPECT_EQ(engine.printed(), "");
    EXPECT_FALSE(volumeExists(home));

    makeLegacyHome();
    ASSERT_EQ(sh("docker volume create " + shellQuote(home)).status, 0);
    ASSERT_TRUE(engine->adoptLegacyHome(ctx, name));
    EXPECT_EQ(engine.printed(), "");
    EXPECT_EQ(listing(home), "");
}

// The real daemon, with the copying container changed or the caller
// interrupted at the moment the copy has begun.
class FaultyCopy : public testing::ForwardingDocker {
  public:
    FaultyCopy(std::vector<std::string> command, CancelFunc interrupt)
        : ForwardingDocker(testing::localClient()),
          command_(std::move(command)),
          interrupt_(std::move(interrupt)) {}

    Result<std::string> ContainerCreate(const Context& ctx, const ContainerConfig& config,
                                        const HostConfig& host,
                                        const std::optional<NetworkingConfig>& networking,
                                        const std::string& name) override {
        ContainerConfig changed = config;
        if (!command_.empty()) changed.cmd = command_;
        return ForwardingDocker::ContainerCreate(ctx, changed, host, networking, name);
    }
    Result<void> ContainerStart(const Context& ctx, const std::string& name) override {
        auto started = ForwardingDocker::ContainerStart(ctx, name);
        interrupt_();
        return started;
    }

  private:
    std::vector<std::string> command_;
    CancelFunc interrupt_;
};

TEST_F(HomeAdoption, AFailedOrInterruptedCopyLeavesNoHalfFilledHome) {
    makeLegacyHome();
    const std::string before = listing(legacy);
    const std::string failed = "copying the agent's home from " + legacy +
                               " failed (remove that volume to start with a fresh home): ";
    struct Case {
        std::vector<std::string> command;  // empty: the engine's own copy
        bool interrupt;
        std::string cause;
    };
    const std::vector<Case> cases = {
        // Half the work done, then a failure.
        {{"sh", "-c", "cp -a /from/. /to/ && exit 1"}, false, "exit status 1"},
        {{}, true, "context canceled"},
    };
    for (const Case& c : cases) {
        auto [interruptible, cancel] = withCancel(ctx);
        Engine engine(std::make_unique<FaultyCopy>(c.command, c.interrupt ? cancel : CancelFunc{}));
        std::FILE* out = std::fopen("/dev/null", "w");
        engine.Out = out;
        auto adopted = engine.adoptLegacyHome(interruptible, name);
        std::fclose(out);
        cancel();
        ASSERT_FALSE(adopted) << c.cause;
        EXPECT_EQ(adopted.error().message(), failed + c.cause);
        EXPECT_FALSE(volumeExists(home)) << c.cause;
        EXPECT_EQ(adoptContainers(), "") << c.cause;
        EXPECT_EQ(listing(legacy), before) << c.cause;
    }
}

bool containerGone(dockerAPI& docker, const std::string& name) {
    auto info = docker.ContainerInspect(Context::background(), name);
    return !info && is(info.error(), ErrNotFound);
}

TEST(RunToCompletion, ReportsTheDaemonsAnswerAndRemovesTheContainer) {
    testing::ensureAlpineStandIn();
    auto docker = testing::localClient();
    const std::string name = "boxwarden-" + testing::uniqueName("once");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exit 0", ""},
        {"exit 3", "exit status 3"},
    };
    for (const auto& [script, want] : cases) {
        ContainerConfig config;
        config.image = "alpine:3.22";
        config.cmd = {"sh", "-c", script};
        HostConfig host;
        host.networkMode = "none";
        auto ran = runToCompletion(*docker, Context::background(), name, config, host);
        EXPECT_EQ(ran ? "" : ran.error().message(), want) << script;
        EXPECT_TRUE(containerGone(*docker, name));
    }
    // A container that cannot start is removed as well.
    ContainerConfig config;
    config.image = "alpine:3.22";
    config.cmd = {"/no/such/program"};
    auto ran = runToCompletion(*docker, Context::background(), name, {config}, {});
    EXPECT_FALSE(ran);
    EXPECT_TRUE(containerGone(*docker, name));
}

}  // namespace
}  // namespace boxwarden::engine
