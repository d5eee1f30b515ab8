// A sandbox with a grant on a network drive, run and stopped by the program
// against the real engine. The kernel here has no CIFS, so the daemon can
// never mount the drive: the agent's start fails, which is the path tested
// end to end (explained, masked, torn down). The drive's server is a name
// that only a private /etc/hosts of the run knows, with no name server
// reachable, and its password must appear in no output of any run.
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lifecycle/harness.h"
#include "support/files.h"

namespace boxwarden::testing {
namespace {

namespace fs = std::filesystem;

// Has a comma, which the options double; the tail is what is looked for.
constexpr std::string_view kPassword = "Pw,drive-secret-9f3";
constexpr std::string_view kTell = "drive-secret-9f3";

class DrivesTest : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc/hosts";
        engine::testing::ensureAlpineStandIn();
        // "//tmp/DIR/drive" is a local folder as well as the share DIR of
        // the server "tmp", which the runs' hosts file puts on a test address.
        fs::create_directories(path("drive"));
        drivePath = "/" + path("drive");
        server = "tmp";
        shareName = fs::path(root.path()).filename().string();
        std::ofstream(path("hosts")) << "127.0.0.1 localhost\n192.0.2.1 tmp\n";
        std::ofstream(path("nohosts")) << "127.0.0.1 localhost\n";
        std::ofstream(path("resolv.conf"))
            << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    }
    void TearDown() override {
        sh("docker volume ls -q --filter label=boxwarden.sandbox=" + name +
           " | xargs -r docker volume rm -f >/dev/null 2>&1");
        SandboxTest::TearDown();
    }

    // The definition: the project folder (grant 0) and the drive (grant 1),
    // neither audited, with the agent working in `workdir`.
    std::string definition(const std::string& workdir = "/project") {
        const std::string file = path(name + ".yaml");
        std::ofstream(file) << fmt::format(
            "apiVersion: boxwarden/v1\n"
            "kind: Sandbox\n"
            "metadata: {{name: {}}}\n"
            "spec:\n"
            "  image: {}\n"
            "  agent: {{command: [/bin/sh, -c, 'sleep 600'], workdir: {}}}\n"
            "  filesystem:\n"
            "    grants:\n"
            "      - {{hostPath: {}, mountPath: /project, mode: rw, log: \"off\"}}\n"
            "      - {{hostPath: {}, mountPath: /work, mode: ro, log: \"off\"}}\n"
            "  network: {{default: deny}}\n",
            name, agentImage(), workdir, project, drivePath);
        return file;
    }

    // The program with `args` in a private mount namespace whose /etc/hosts
    // is `hostsFile`, on a pseudo-terminal when `terminal` (its output and
    // error both in `out` then), else with `input` on its standard input.
    ProcessResult program(const std::vector<std::string>& args, const std::string& hostsFile,
                          bool terminal = false, const std::string& input = "") {
        const std::string setup = fmt::format(
            "mount --bind {} /etc/hosts && mount --bind {} /etc/resolv.conf && exec \"$0\" \"$@\"",
            shellQuote(path(hostsFile)), shellQuote(path("resolv.conf")));
        std::vector<std::string> argv = {
            "/usr/bin/unshare", "--mount", "--propagation", "private",
            "/bin/sh",          "-c",      setup,           BOXWARDEN_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!terminal) return runProcess(argv, input, environment());
        return runOnTerminal(argv, environment(), std::chrono::seconds(240));
    }

    std::vector<std::string> volumes() {
        std::vector<std::string> names;
        std::istringstream in(
            sh("docker volume ls -q --filter label=boxwarden.sandbox=" + name).output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) names.push_back(line);
        }
        return names;
    }

    // Every file the runs left in the data directory that holds `text`.
    std::vector<std::string> filesHolding(std::string_view text) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
            if (!entry.is_regular_file()) continue;
            if (boxwarden::testing::slurp(entry.path()).find(text) != std::string::npos)
                found.push_back(entry.path());
        }
        return found;
    }

    std::string drivePath, server, shareName;
};

TEST_F(DrivesTest, ADriveThatCannotBeResolvedStopsTheStartBeforeAnythingIsMade) {
    auto ran = program({"run", "-d", "-f", definition()}, "nohosts");
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.err.starts_with(
        fmt::format("boxwarden: network drive \\\\{}\\{}: the server {} cannot be found: ", server,
                    shareName, server)))
        << ran.err;
    EXPECT_TRUE(labelled("container").empty());
    EXPECT_TRUE(inspect("network", network()).is_null());
    EXPECT_TRUE(volumes().empty());
}

TEST_F(DrivesTest, TheDrivesVolumeComesAndGoesWithTheAgentAndItsPasswordIsNeverShown) {
    auto login = program({"login", "set", server, "CORP\\bob"}, "hosts", false,
                         std::string(kPassword) + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
    const std::string volume = fmt::format("boxwarden-share-{}-1", name);
    std::string everything = login.out + login.err;

    // A volume that an earlier failed start left is cleared by the next start.
    ASSERT_EQ(sh(fmt::format("docker volume create --label boxwarden.sandbox={} --label "
                             "boxwarden.share=x boxwarden-share-{}-7",
                             name, name))
                  .status,
              0);

    // Attached: the docker program starts the agent and prints the daemon's
    // refusal itself; the sandbox is then stopped, which keeps the agent's
    // container and with it the drive's volume.
    auto attached = program({"run", "-f", definition()}, "hosts", true);
    everything += attached.out;
    EXPECT_EQ(attached.status, 0) << attached.out;
    EXPECT_NE(attached.out.find("error while mounting volume"), std::string::npos) << attached.out;
    EXPECT_NE(attached.out.find("password=********"), std::string::npos) << attached.out;
    EXPECT_NE(attached.out.find(fmt::format("sandbox \"{}\" stopped", name)), std::string::npos);
    EXPECT_FALSE(inspect("container", agent()).is_null());
    EXPECT_EQ(volumes(), std::vector<std::string>{volume});
    const auto v = inspect("volume", volume);
    ASSERT_FALSE(v.is_null());
    EXPECT_EQ(v["Labels"], (nlohmann::json{{"boxwarden.sandbox", name},
                                           {"boxwarden.share", "\\\\tmp\\" + shareName}}));
    EXPECT_EQ(v["Options"]["device"], "//192.0.2.1/" + shareName + "/drive");
    EXPECT_EQ(v["Options"]["o"],
              "addr=192.0.2.1,username=bob,password=Pw,,drive-secret-9f3,domain=CORP,"
              "iocharset=utf8,uid=1000,gid=1000,file_mode=0644,dir_mode=0755,ro");
    const auto mounts = inspect("container", agent())["HostConfig"]["Mounts"];
    EXPECT_NE(mounts.dump().find(volume), std::string::npos) << mounts.dump();

    auto stopped = program({"stop", name}, "hosts");
    everything += stopped.out + stopped.err;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(volumes(), std::vector<std::string>{volume});

    // Detached: the start's failure is explained, masked and torn down,
    // the agent's container first and then its drive's volume.
    auto detached = program({"run", "-d", "-f", definition()}, "hosts");
    everything += detached.out + detached.err;
    EXPECT_EQ(detached.status, 1);
    EXPECT_TRUE(detached.err.starts_with(fmt::format(
        "boxwarden: start agent: the network drive \\\\tmp\\{} could not be connected: Docker "
        "could not connect it. Check its login (in the application: Edit, page Folders; on the "
        "command line: boxwarden login set tmp <user>) (",
        shareName)))
        << detached.err;
    EXPECT_NE(detached.err.find("password=********"), std::string::npos) << detached.err;
    EXPECT_TRUE(labelled("container").empty());
    EXPECT_TRUE(inspect("network", network()).is_null());
    EXPECT_TRUE(volumes().empty());

    // With the agent working on the drive, the daemon mounts it already to
    // create the container (the working folder is made in it): the same
    // refusal, at the creation.
    auto atCreate = program({"run", "-d", "-f", definition("/work")}, "hosts");
    everything += atCreate.out + atCreate.err;
    EXPECT_EQ(atCreate.status, 1);
    EXPECT_TRUE(atCreate.err.starts_with(
        fmt::format("boxwarden: create agent container: the network drive \\\\tmp\\{} could not be "
                    "connected: ",
                    shareName)))
        << atCreate.err;
    EXPECT_TRUE(labelled("container").empty());
    EXPECT_TRUE(volumes().empty());

    EXPECT_EQ(everything.find(kTell), std::string::npos) << everything;
    EXPECT_EQ(filesHolding(kTell), std::vector<std::string>{});
}

class AdoptionTest : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        engine::testing::ensureAlpineStandIn();
    }
    void TearDown() override {
        SandboxTest::TearDown();
        sh("docker volume rm -f olk-home-" + name + " >/dev/null 2>&1");
    }
};

TEST_F(AdoptionTest, ThePredecessorsHomeIsTheAgentsAtTheFirstRunOnly) {
    const std::string legacy = "olk-home-" + name;
    ASSERT_EQ(sh(fmt::format("docker run --rm --network none -v {}:/v alpine:3.22 sh -c "
                             "'echo kept >/v/.marker && chown 1000:1000 /v/.marker'",
                             legacy))
                  .status,
              0);
    const std::string file = writeDefinition({.log = "off"});
    const std::string copying =
        fmt::format("copying the agent's home from {} to boxwarden-home-{} ...\n", legacy, name);
    auto first = run({"run", "-d", "-f", file});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with(copying)) << first.out;
    EXPECT_EQ(sh(fmt::format("docker exec {} stat -c '%u %n' /home/node/.marker", agent())).output,
              "1000 /home/node/.marker\n");
    ASSERT_EQ(run({"stop", name}).status, 0);

    auto second = run({"run", "-d", "-f", file});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.find("copying"), std::string::npos) << second.out;
    ASSERT_EQ(run({"stop", name}).status, 0);
}

}  // namespace
}  // namespace boxwarden::testing
