// What `run` and `stop` refuse, and what they say, with the definition kept
// where the Part promises it: arguments, Docker missing or not answering, an
// agent image or a secret that is not there.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "lifecycle/harness.h"

namespace boxwarden::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each test gets SandboxTest's per-test sandbox name, private data directory, project folder and
// upstream; refusals need nothing more.
class RefusalsTest : public SandboxTest {};

TEST_F(RefusalsTest, ArgumentsAreCheckedBeforeAnythingIsOpened) {
    // The file has a kind but the wrong apiVersion, so its case fails in definition checking, not
    // in reading; it is written before the loop so its path exists for the case list.
    std::ofstream(path("bad.yaml")) << "apiVersion: boxwarden/v2\nkind: Sandbox\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // "-d extra" shows that a stray word does not stand in for -f, and `stop` with two names is
    // refused exactly as with none.
    const Case cases[] = {
        {{"run"}, "boxwarden: run: -f <sandbox.yaml> is required\n"},
        {{"run", "-d", "extra"}, "boxwarden: run: -f <sandbox.yaml> is required\n"},
        {{"stop"}, "boxwarden: stop: pass a sandbox name or -f <sandbox.yaml>\n"},
        {{"stop", "one", "two"}, "boxwarden: stop: pass a sandbox name or -f <sandbox.yaml>\n"},
        {{"run", "-f", path("bad.yaml")},
         "boxwarden: " + path("bad.yaml") +
             ": apiVersion must be \"boxwarden/v1\", got \"boxwarden/v2\"\n"},
    };
    for (const Case& c : cases) {
        const auto ran = run(c.args);
        // Only the subcommand is streamed, which is enough to tell a run case from a stop case in
        // a failure.
        EXPECT_EQ(ran.status, 1) << c.args[0];
        EXPECT_EQ(ran.out, "") << c.args[0];
        EXPECT_EQ(ran.err, c.err) << c.args[0];
    }
    // No case created the store file, so argument and definition checks all come before the store
    // is opened.
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/boxwarden.db")) << "nothing opened";
}

TEST_F(RefusalsTest, DockerMissingOrDownIsExplainedAndTheDefinitionStaysStored) {
    // Written before Docker is made unreachable; the export at the end shows the failed runs still
    // stored this definition.
    const std::string file = writeDefinition({});
    // A socket path under the test root that nothing listens on, so every daemon query fails.
    dockerHost = "unix://" + path("no-docker.sock");
    // A docker program that is there, and a search path without one.
    std::filesystem::create_directories(path("with-docker"));
    // A docker program that exits 1 whatever it is asked; owner_all makes it executable, so it is
    // found on the search path and Docker counts as installed.
    std::ofstream(path("with-docker/docker")) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(path("with-docker/docker"), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(path("without-docker"));

    searchPath = path("with-docker");
    auto ran = run({"run", "-d", "-f", file});
    EXPECT_EQ(ran.status, 1);
    EXPECT_THAT(ran.err, StartsWith("boxwarden: Docker is installed but the daemon is not "
                                    "reachable ("));
    // The message names the DOCKER_HOST that was tried.
    EXPECT_THAT(ran.err, HasSubstr(path("no-docker.sock")));
    EXPECT_THAT(ran.err, ::testing::EndsWith(
                             "). Start it (e.g. `sudo systemctl start docker`) and check that "
                             "your user may access the Docker socket.\n"));

    // With no docker on the search path the message changes to "not installed"; this run has no
    // -d, so the same check precedes a foreground run.
    searchPath = path("without-docker");
    ran = run({"run", "-f", file});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err,
              "boxwarden: Docker is not installed. Boxwarden runs agents in Linux containers and "
              "needs Docker Desktop: https://www.docker.com/products/docker-desktop/\n");

    // Export succeeds with no Docker at all and prints the stored definition under this sandbox's
    // name.
    ran = run({"export", name});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("name: " + name));
}

// Each case fails a precondition that is checked before any Docker object is made.
TEST_F(RefusalsTest, StartsThatCannotBeginCreateNothing) {
    struct Case {
        std::string what;
        Definition definition;
        std::string err;
    };
    // The process id in the tag keeps this missing image from matching one that another test
    // process built.
    const std::string missing = fmt::format("boxwarden-lifecycletest-missing:{}", ::getpid());
    const Case cases[] = {
        {"ordinary image missing",
         {.image = missing},
         fmt::format("boxwarden: image \"{}\" not found locally; pull or build it first\n",
                     missing)},
        {"secret not set",
         {.secrets = {"API_TOKEN"}},
         fmt::format("boxwarden: the API key API_TOKEN of sandbox \"{0}\" is not set: enter it in "
                     "the application (Edit, page Agent) or run `boxwarden secret set {0} "
                     "API_TOKEN`\n",
                     name)},
    };
    for (const Case& c : cases) {
        const auto ran = run({"run", "-d", "-f", writeDefinition(c.definition)});
        EXPECT_EQ(ran.status, 1) << c.what;
        EXPECT_EQ(ran.out, "") << c.what;
        EXPECT_EQ(ran.err, c.err) << c.what;
        // Nothing labelled with the sandbox is left behind, whether it was never made or was
        // removed again.
        EXPECT_THAT(labelled("container"), IsEmpty()) << c.what;
        EXPECT_THAT(labelled("network"), IsEmpty()) << c.what;
    }
}

// The sandbox was never run, so Docker holds nothing for it, yet stop reports success.
TEST_F(RefusalsTest, StopOfWhatDockerDoesNotKnowSucceeds) {
    auto ran = run({"stop", name});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, fmt::format("sandbox \"{}\" stopped\n", name));
    // With a file, the file names the sandbox and other words are ignored.
    ran = run({"stop", "-f", writeDefinition({}), "some-other-name"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, fmt::format("sandbox \"{}\" stopped\n", name));
}

}  // namespace
}  // namespace boxwarden::testing
