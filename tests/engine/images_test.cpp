// Making images present against the real daemon: the agent family built
// from its folders and skipped while they are unchanged, ordinary images
// required, the proxy's image pulled (from a registry on loopback), and the
// docker program run and ended as the caller's context says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "docker_fixture.h"
#include "engine/client.h"
#include "engine/docker_program.h"
#include "engine/engine.h"
#include "forwarder.h"
#include "registry.h"

namespace boxwarden::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturingEngine;
using testing::sh;
using testing::shellQuote;

// Creates missing parent folders and replaces any existing content; write errors are not reported.
void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Runs `f` with standard output on /dev/null, as when it is not a terminal:
// a build's output is then collected. (Only for the call: the test's own
// reports go to standard output.)
template <class F>
auto notOnATerminal(F&& f) {
    // Flushes first so output already buffered reaches the real standard output, not /dev/null.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    auto result = f();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return result;
}

// Empty when the image is absent; otherwise the ID with its trailing newline, which only matters
// for comparisons between calls.
std::string imageID(const std::string& reference) {
    auto out = sh("docker image inspect --format '{{.Id}}' " + shellQuote(reference));
    return out.status == 0 ? out.output : "";
}

// Trailing newlines are stripped so the label compares equal to the string sourceHash returns.
std::string sourceLabel(const std::string& reference) {
    auto out = sh("docker image inspect --format '{{index .Config.Labels \"boxwarden.source\"}}' " +
                  shellQuote(reference));
    while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
    return out.output;
}

// Builds a throw-away build tree with a base made from scratch plus the host's busybox, a "coder"
// agent on top of it, and a "broken" one whose build fails. The working directory moves into that
// tree so the engine finds build/ relative to it. The unique repository keeps the images of each
// run apart.
class AgentImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        engine->agentRepository = repo;
        const fs::path build = fs::path(dir.path()) / "build";
        // CRLF line ends on purpose: the test later rewrites them as LF and expects no rebuild.
        writeFile(build / "agent-base" / "Dockerfile",
                  "FROM scratch\r\nCOPY busybox /bin/busybox\r\n");
        // Needs /bin/busybox on the host.
        fs::copy_file("/bin/busybox", build / "agent-base" / "busybox");
        // Makes the base's source label, which its containers carry, this process's own.
        writeFile(build / "agent-base" / "owner", repo);
        writeFile(build / "agents" / "coder" / "Dockerfile",
                  "FROM " + base + "\nCOPY note /note\n");
        writeFile(build / "agents" / "coder" / "note", "v1\n");
        // Prints seven lines and then exits 3, so the build output is longer than the five lines a
        // failure reports.
        writeFile(build / "agents" / "broken" / "Dockerfile",
                  "FROM " + base +
                      "\nRUN [\"/bin/busybox\", \"sh\", \"-c\", \"for i in 1 2 3 4 5 6 7; do echo "
                      "line$i; done; exit 3\"]\n");
        // The working directory is process-wide, so TearDown must restore it.
        old = fs::current_path();
        fs::current_path(dir.path());
    }
    void TearDown() override {
        fs::current_path(old);
        for (const char* name : {"base", "coder", "broken"}) {
            // --no-prune removes only the tag, leaving untagged parent layers in place.
            sh(fmt::format("docker rmi -f --no-prune {}/agent-{}:latest", repo, name));
        }
    }

    const std::string repo = testing::uniqueName("agents");
    const std::string base = repo + "/agent-base:latest";
    const std::string coder = repo + "/agent-coder:latest";
    testing::TempDir dir;
    fs::path old;
    CapturingEngine engine;
};

TEST_F(AgentImagesTest, BuiltBaseFirstThenOnlyWhenTheSourceChanges) {
    auto ctx = Context::background();
    auto build = [&] {
        return notOnATerminal([&] { return engine->ensureBuiltImage(ctx, coder); });
    };
    // The first build has neither image yet, so the base is built before coder, as the printed
    // lines show.
    auto hash = build();
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(engine.printed(), fmt::format("building image {} from build/agent-base ...\n"
                                            "building image {} from build/agents/coder ...\n",
                                            base, coder));
    // A folder's hash takes its parent's hash as a second input: the base has "", and coder chains
    // the base's hash. That is why the next line expects coder's returned hash.
    auto baseHash = sourceHash("build/agent-base", "");
    ASSERT_TRUE(baseHash);
    EXPECT_EQ(*hash, *sourceHash("build/agents/coder", *baseHash));
    EXPECT_EQ(sourceLabel(base), *baseHash);
    EXPECT_EQ(sourceLabel(coder), *hash);
    // Kept to prove later rounds reuse the same images rather than rebuilding them.
    const std::string baseID = imageID(base), coderID = imageID(coder);

    // Unchanged, and with only the line ends changed: nothing built or printed.
    writeFile("build/agent-base/Dockerfile", "FROM scratch\nCOPY busybox /bin/busybox\n");
    // Round 0 follows the line-end change; round 1 follows no change at all.
    for (int round = 0; round < 2; ++round) {
        auto again = build();
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, *hash);
        EXPECT_EQ(engine.printed(), "");
        EXPECT_EQ(imageID(base), baseID);
        EXPECT_EQ(imageID(coder), coderID);
    }
    ASSERT_TRUE(notOnATerminal([&] { return engine->ensureAgentImage(ctx, coder); }));
    EXPECT_EQ(engine.printed(), "");

    // A change in the base's folder rebuilds both: the base's hash is part of the agent's.
    writeFile("build/agent-base/extra", "x");
    auto rebuilt = build();
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_NE(*rebuilt, *hash);
    EXPECT_EQ(engine.printed(), fmt::format("building image {} from build/agent-base ...\n"
                                            "building image {} from build/agents/coder ...\n",
                                            base, coder));
    EXPECT_EQ(sourceLabel(coder), *rebuilt);
}

TEST_F(AgentImagesTest, FailingBuildGivesItsLastFiveLines) {
    const std::string broken = repo + "/agent-broken:latest";
    auto built =
        notOnATerminal([&] { return engine->ensureBuiltImage(Context::background(), broken); });
    ASSERT_FALSE(built);
    const std::string message = built.error().message();
    std::vector<std::string> lines;
    // The i <= size bound yields a final empty piece after a trailing newline: "a\nb" gives
    // ["a","b"] and "a\n" gives ["a",""].
    for (std::size_t i = 0, j; i <= message.size(); i = j + 1) {
        j = message.find('\n', i);
        if (j == std::string::npos) j = message.size();
        lines.push_back(message.substr(i, j - i));
    }
    // One status line plus the build's last five lines.
    ASSERT_EQ(lines.size(), 6u) << message;
    EXPECT_EQ(lines[0], "docker build " + broken + ": exit status 3");  // the RUN step's status
    // line7 is printed last by the RUN step, so it must be among the five lines kept.
    EXPECT_NE(message.find("line7"), std::string::npos) << message;
    EXPECT_TRUE(lines[5].find("returned a non-zero code: 3") != std::string::npos) << message;
    EXPECT_EQ(imageID(broken), "");
    // The failed step's container is not left behind.
    const auto label = sourceHash("build/agent-base", "");
    ASSERT_TRUE(label);
    EXPECT_EQ(sh("docker ps -aq --filter label=boxwarden.source=" + *label).output, "");
}

TEST_F(AgentImagesTest, OrdinaryImagesMustBePresent) {
    auto ctx = Context::background();
    struct Case {
        std::string reference;
        std::string error;  // "" when present
    };
    // Same family name with a tag that was never built, so it counts as an ordinary image that
    // must already exist.
    const std::string absent = repo + "/agent-coder:v2";  // the family's name, another tag
    const Case cases[] = {
        {testing::testImage(), ""},
        {absent, fmt::format("image \"{}\" not found locally; pull or build it first", absent)},
        {repo + "/agent-Coder:latest",
         fmt::format("image \"{}/agent-Coder:latest\" not found locally; pull or build it first",
                     repo)},
        {repo + "/agent-nofolder:latest",
         fmt::format(
             "image \"{0}/agent-nofolder:latest\" not found and build/agents/nofolder is not "
             "near the working directory; run: docker build -t {0}/agent-nofolder:latest "
             "build/agents/nofolder",
             repo)},
    };
    for (const Case& c : cases) {
        auto hash = notOnATerminal([&] { return engine->ensureBuiltImage(ctx, c.reference); });
        if (c.error.empty()) {
            ASSERT_TRUE(hash) << c.reference << ": " << hash.error().message();
            EXPECT_EQ(*hash, "");
        } else {
            ASSERT_FALSE(hash) << c.reference;
            EXPECT_EQ(hash.error().message(), c.error);
        }
    }
    // Discards the base's build line so nothing printed is left over for later checks.
    engine.printed();  // the base, built on the way to the folder that is missing
}

TEST(EnsureImageTest, PresentIsLeftMissingIsPulled) {
    CapturingEngine engine;
    auto ctx = Context::background();
    testing::Registry registry;
    const std::string pulled = registry.reference(testing::uniqueName("pulled"), "v1");
    // Its destructor removes the pulled image even when an ASSERT returns from the test early.
    struct Cleanup {
        std::string image;
        ~Cleanup() { sh("docker rmi -f --no-prune " + shellQuote(image)); }
    } cleanup{pulled};

    ASSERT_TRUE(engine->ensureImage(ctx, testing::testImage()));
    EXPECT_EQ(engine.printed(), "");

    auto made = engine->ensureImage(ctx, pulled);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(engine.printed(), "pulling " + pulled + " ...\n");
    EXPECT_EQ(engine->imageExists(ctx, pulled).value_or(false), true);
    // Empty because a pulled image has no source label of its own.
    EXPECT_EQ(engine->imageSource(ctx, pulled), "");
    auto labels = engine->docker().ImageInspect(ctx, pulled);
    ASSERT_TRUE(labels && labels->labels);
    EXPECT_EQ(labels->labels->at("boxwarden.test"), "pulled");

    // Present now: not asked for again.
    const int asked = registry.manifestRequests();
    ASSERT_TRUE(engine->ensureImage(ctx, pulled));
    EXPECT_EQ(engine.printed(), "");
    EXPECT_EQ(registry.manifestRequests(), asked);
}

TEST(EnsureImageTest, FailedPullsSayWhy) {
    CapturingEngine engine;
    auto ctx = Context::background();
    testing::Registry broken(true);
    // The silent probe is destroyed when the lambda returns, so its port is left with no listener.
    const int closedPort = [] {
        testing::Forwarder probe(testing::Forwarder::Mode::silent, "");
        return probe.port();
    }();
    struct Case {
        std::string what;
        std::string reference;
        std::string error;  // the start of the message
    };
    const Case cases[] = {
        {"registry unreachable", fmt::format("127.0.0.1:{}/absent:latest", closedPort),
         fmt::format("pull 127.0.0.1:{}/absent:latest: error response from daemon: ", closedPort)},
        // The daemon has begun the stream when the layer fails: its message is in the stream.
        {"layer download fails", broken.reference(testing::uniqueName("broken"), "v1"),
         fmt::format("pull {}: ", broken.reference(testing::uniqueName("broken"), "v1"))},
    };
    for (const Case& c : cases) {
        auto made = engine->ensureImage(ctx, c.reference);
        ASSERT_FALSE(made) << c.what;
        EXPECT_TRUE(made.error().message().starts_with(c.error))
            << c.what << ": " << made.error().message();
        // Something must follow the prefix: the daemon's cause.
        EXPECT_GT(made.error().message().size(), c.error.size()) << c.what;
        EXPECT_EQ(engine.printed(), "pulling " + c.reference + " ...\n");
        EXPECT_EQ(engine->imageExists(ctx, c.reference).value_or(true), false) << c.what;
        // Removes any partial pull so later runs start from the same state.
        sh("docker rmi -f --no-prune " + shellQuote(c.reference));
    }
}

TEST(EnsureImageTest, InterruptEndsAPullAtOnce) {
    CapturingEngine engine;
    // A registry that accepts and never answers: the pull waits on it.
    testing::Forwarder silent(testing::Forwarder::Mode::silent, "");
    const std::string reference = fmt::format("127.0.0.1:{}/hanging:latest", silent.port());
    auto [ctx, cancel] = withCancel(Context::background());
    auto pulling = std::async(std::launch::async,
                              [&, ctx = ctx] { return engine->ensureImage(ctx, reference); });
    // Waits up to 600 × 50 ms = 30 s for the daemon to connect to the silent registry.
    for (int i = 0; i < 600 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(silent.accepted(), 1) << "the daemon never reached the registry";
    // Still running after 200 ms shows the pull is hanging on the registry, not failing.
    ASSERT_EQ(pulling.wait_for(200ms), std::future_status::timeout);
    cancel();
    // After cancel the pull must end within 5 s, well before any network timeout.
    ASSERT_EQ(pulling.wait_for(5s), std::future_status::ready) << "the pull goes on";
    auto made = pulling.get();
    ASSERT_FALSE(made);
    EXPECT_TRUE(is(made.error(), ErrCanceled)) << made.error().message();
}

TEST(DockerProgramTest, RunsCollectsAndEnds) {
    auto ctx = Context::background();
    std::string output;
    ASSERT_TRUE(runDocker(ctx, {"version", "--format", "{{.Client.Os}}"},
                          ProgramStreams::collectOutput, &output));
    EXPECT_EQ(output, "linux\n");

    const std::string absent = "boxwarden-" + testing::uniqueName("noobject");
    auto failed = runDocker(ctx, {"inspect", absent}, ProgramStreams::collectOutput, &output);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is(failed.error(), ErrExitStatus));
    EXPECT_EQ(failed.error().message(), "exit status 1");
    EXPECT_NE(output.find("No such object: " + absent), std::string::npos) << output;

    // `docker events` runs until it is ended: the deadline ends it.
    auto [deadline, cancel] = withTimeout(ctx, 500ms);
    auto started = std::chrono::steady_clock::now();
    auto events = runDocker(deadline, {"events"}, ProgramStreams::collectOutput, &output);
    cancel();
    ASSERT_FALSE(events);
    EXPECT_TRUE(is(events.error(), ErrDeadlineExceeded)) << events.error().message();
    // Ending well under 10 s shows the program was stopped, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // PATH holds no docker until the guard restores it at the end of the test.
    testing::ScopedEnv path("PATH", "/nonexistent");
    auto missing = runDocker(ctx, {"version"}, ProgramStreams::collectOutput, &output);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"docker\": executable file not found in $PATH");
    EXPECT_FALSE(findDockerProgram());
}

TEST(DockerProgramTest, AttachedStartReturnsWhenTheContainerEnds) {
    // The container is only created, so attachAgent starts it and waits for its exit.
    testing::TestContainer agent("boxwarden-" + testing::uniqueName("attach"), "create",
                                 "/bin/busybox sh -c 'echo from the agent; exit 3'");
    auto attached =
        notOnATerminal([&] { return attachAgent(Context::background(), agent.name()); });
    ASSERT_FALSE(attached);
    EXPECT_TRUE(is(attached.error(), ErrExitStatus)) << attached.error().message();
    EXPECT_EQ(attached.error().message(), "exit status 3");
    auto state =
        sh("docker inspect --format '{{.State.Status}} {{.State.ExitCode}}' " + agent.name());
    // "exited 3" shows the container ran to its end before attachAgent returned.
    EXPECT_EQ(state.output, "exited 3\n");
}

}  // namespace
}  // namespace boxwarden::engine
