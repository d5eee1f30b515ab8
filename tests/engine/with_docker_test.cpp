// scripts/with-docker.sh, the fixture that gives `make check` a Docker
// engine, with stand-ins for docker and dockerd on the search path: the real
// daemon is shared and must not be started or stopped by a test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "docker_fixture.h"
#include "support/files.h"

namespace boxwarden::engine {
namespace {

using testing::sh;
using testing::shellQuote;

class WithDockerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // "docker info" answers while the marker file exists; the stand-in
        // daemon makes it a moment after it starts and removes it on TERM.
        write("docker", fmt::format("#!/bin/sh\n[ -e {} ]\n", shellQuote(path("up"))));
        write("dockerd", fmt::format(R"(#!/bin/bash
echo $$ >> {events}
trap 'rm -f {up}; echo stopped >> {events}; exit 0' TERM
sleep 0.5; touch {up}
while true; do sleep 0.1; done
)",
                                     fmt::arg("events", shellQuote(path("events"))),
                                     fmt::arg("up", shellQuote(path("up")))));
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(path(name)) << text;
        std::filesystem::permissions(path(name), std::filesystem::perms::owner_all);
    }

    // Runs `command` under the script; its status and output.
    testing::Shell withDocker(const std::string& command) const {
        return sh(fmt::format(
            "PATH={}:\"$PATH\" BOXWARDEN_DOCKERD_LOG={} BOXWARDEN_DOCKERD_LOCK={} {} sh -c {}",
            shellQuote(dir.path()), shellQuote(path("dockerd.log")), shellQuote(path("lock")),
            shellQuote(BOXWARDEN_SOURCE_DIR "/scripts/with-docker.sh"), shellQuote(command)));
    }

    // The lines the stand-in daemon wrote: its process IDs and "stopped".
    std::vector<std::string> events() const {
        std::vector<std::string> lines;
        std::istringstream in(boxwarden::testing::slurp(path("events")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testing::TempDir dir;
};

TEST_F(WithDockerTest, StartsADaemonWhenNoneAnswersAndStopsIt) {
    auto run =
        withDocker(fmt::format("[ -e {} ] && echo daemon-up; exit 7", shellQuote(path("up"))));
    EXPECT_EQ(run.status, 7) << run.output;  // the command's status is the script's
    EXPECT_NE(run.output.find("daemon-up"), std::string::npos) << run.output;
    auto lines = events();
    ASSERT_EQ(lines.size(), 2u) << boxwarden::testing::slurp(path("events"));
    EXPECT_EQ(lines[1], "stopped");
    EXPECT_NE(sh("kill -0 " + lines[0]).status, 0) << "the daemon it started still runs";
}

TEST_F(WithDockerTest, LeavesARunningDaemonAlone) {
    write("up", "");
    auto run = withDocker("echo ran");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(events().empty()) << boxwarden::testing::slurp(path("events"));
    EXPECT_TRUE(std::filesystem::exists(path("up")));
}

TEST_F(WithDockerTest, OverlappingRunsShareOneDaemonUntilTheLastEnds) {
    std::string up = shellQuote(path("up"));
    auto shortRun = std::async(std::launch::async, [&] { return withDocker("sleep 1"); });
    // The second run starts while the first holds the daemon and outlives it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto longRun = withDocker(fmt::format("[ -e {0} ] || exit 1; sleep 3; [ -e {0} ]", up));
    EXPECT_EQ(longRun.status, 0) << "the daemon went away under the longer run: " << longRun.output;
    EXPECT_EQ(shortRun.get().status, 0);
    auto lines = events();
    ASSERT_EQ(lines.size(), 2u) << "one daemon, stopped once: "
                                << boxwarden::testing::slurp(path("events"));
    EXPECT_EQ(lines[1], "stopped");
}

}  // namespace
}  // namespace boxwarden::engine
