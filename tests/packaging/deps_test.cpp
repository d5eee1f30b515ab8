// scripts/deps.sh decides against a scratch dpkg database with apt's real
// simulation: it never picks Debian's Docker where another Docker is present,
// and never goes on when apt would remove a package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packaging/harness.h"
#include "support/temp_dir.h"

namespace boxwarden::testing {
namespace {

// This machine's dpkg database without the packages that the docker group
// may install, so they count as missing, plus `extra` stanzas.
void scratchStatus(const fs::path& admindir, const std::string& extra) {
    fs::create_directories(admindir);
    const auto r = runBash(
        "awk 'BEGIN { RS = \"\"; ORS = \"\\n\\n\" } "
        "!/^Package: (docker\\.io|busybox-static)\\n/' /var/lib/dpkg/status");
    ASSERT_EQ(r.status, 0) << r.err;
    spit(admindir / "status", r.out + extra);
}

std::string stanza(const std::string& package, const std::string& more = "") {
    return "Package: " + package +
           "\nStatus: install ok installed\nPriority: optional\nSection: admin\n"
           "Maintainer: Nobody <nobody@localhost>\nArchitecture: amd64\nVersion: 1.0\n" +
           more + "Description: scratch\n\n";
}

// A search path with the tools that the script uses and no docker or
// dockerd, so only the dpkg database tells whether Docker is present.
std::string toolPath(const TempDir& tmp) {
    const auto dir = tmp / "path";
    fs::create_directories(dir);
    for (const char* tool :
         {"bash", "env", "dpkg", "dpkg-query", "apt-get", "apt-config", "sed", "tr", "grep"}) {
        const auto r = runBash(std::string("command -v ") + tool);
        std::string where = r.out.substr(0, r.out.find('\n'));
        if (!where.empty()) fs::create_symlink(where, dir + "/" + tool);
    }
    return dir;
}

// apt's simulation needs package lists; a machine whose lists were cleaned
// has none until `apt-get update`.
bool aptHasLists() {
    const auto r = runBash("apt-cache show busybox-static docker.io >/dev/null 2>&1");
    return r.status == 0;
}

ProcessResult deps(const TempDir& tmp, const std::string& path, const std::string& args) {
    return runBash(sourcePath("scripts/deps.sh") + " " + args,
                   {"PATH=" + path, "BOXWARDEN_DPKG_ADMINDIR=" + (tmp / "admin")});
}

struct DockerCase {
    std::string name;
    std::string installed;  // stanzas added to the scratch database
    bool installsDockerIo;
};

class DockerChoice : public ::testing::TestWithParam<DockerCase> {};

TEST_P(DockerChoice, DebianDockerOnlyWhereNoneIsPresent) {
    if (!aptHasLists()) GTEST_SKIP() << "apt has no package lists (apt-get update)";
    TempDir tmp;
    scratchStatus(tmp / "admin", GetParam().installed);
    const auto r = deps(tmp, toolPath(tmp), "--dry-run docker");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(first.starts_with("deps: would install ")) << r.out;
    EXPECT_NE(first.find("busybox-static"), std::string::npos) << first;
    EXPECT_EQ(first.find("docker.io") != std::string::npos, GetParam().installsDockerIo) << first;
    // apt's simulated plan follows, and removes nothing.
    EXPECT_EQ(r.out.find("Remv "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Deps, DockerChoice,
    ::testing::Values(DockerCase{"NoDocker", "", true},
                      DockerCase{"DockerCe", stanza("docker-ce"), false},
                      DockerCase{"DockerCeCliOnly", stanza("docker-ce-cli"), false},
                      DockerCase{"Moby", stanza("moby-engine"), false},
                      DockerCase{"NotInstalledAnyMore",
                                 "Package: docker-ce\nStatus: deinstall ok config-files\n"
                                 "Architecture: amd64\nVersion: 1.0\nDescription: gone\n\n",
                                 true}),
    [](const auto& info) { return info.param.name; });

TEST(Deps, StopsWhenAptWouldRemoveAPackage) {
    if (!aptHasLists()) GTEST_SKIP() << "apt has no package lists (apt-get update)";
    TempDir tmp;
    // An installed package that conflicts with busybox-static: apt's plan to
    // install busybox-static removes it.
    scratchStatus(tmp / "admin",
                  stanza("docker-ce") + stanza("tiny-init", "Conflicts: busybox-static\n"));
    const auto r = deps(tmp, toolPath(tmp), "--dry-run docker");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("deps: installing busybox-static would remove tiny-init; nothing was "
                         "changed."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Inst "), std::string::npos) << r.out;
}

// The real run, with apt replaced to inject a plan that removes a package:
// it updates and simulates, then stops before any install.
TEST(Deps, NeverCallsInstallAfterAPlanThatRemoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "as another user the script asks sudo";
    TempDir tmp;
    const std::string path = toolPath(tmp);
    const auto calls = tmp / "apt-calls";
    fs::remove(path + "/apt-get");
    fs::remove(path + "/dpkg-query");
    spit(path + "/apt-get", "#!/bin/bash\necho \"$*\" >>" + calls +
                                "\n[[ \" $* \" == *\" -s \"* ]] && echo 'Remv docker-ce [27.0]' && "
                                "echo 'Inst docker.io (20.10)'\nexit 0\n");
    spit(path + "/dpkg-query", "#!/bin/bash\nexit 1\n");  // nothing is installed
    fs::permissions(path + "/apt-get", fs::perms::owner_all);
    fs::permissions(path + "/dpkg-query", fs::perms::owner_all);

    const auto r = runBash(sourcePath("scripts/deps.sh") + " build", {"PATH=" + path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("would remove docker-ce; nothing was changed."), std::string::npos)
        << r.err;
    const auto log = slurp(calls);
    EXPECT_NE(log.find("update"), std::string::npos) << log;
    EXPECT_NE(log.find("-s install"), std::string::npos) << log;
    EXPECT_EQ(log.find("install -y"), std::string::npos) << log;
}

TEST(Deps, RefusesUnknownGroupsAndScratchDatabasesForRealRuns) {
    TempDir tmp;
    struct Case {
        std::string args;
        std::vector<std::string> env;
        std::string message;
    } cases[] = {
        {"", {}, "deps: usage: scripts/deps.sh [--dry-run] build|test|docker|bench|fuzz..."},
        {"tests", {}, "deps: unknown group \"tests\" (build, test, docker, bench or fuzz)"},
        {"build",
         {"BOXWARDEN_DPKG_ADMINDIR=" + (tmp / "admin")},
         "deps: BOXWARDEN_DPKG_ADMINDIR is for --dry-run only"},
    };
    for (const auto& c : cases) {
        const auto r = runBash(sourcePath("scripts/deps.sh") + " " + c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.message + "\n") << c.args;
    }
}

}  // namespace
}  // namespace boxwarden::testing
