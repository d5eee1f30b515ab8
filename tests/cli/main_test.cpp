// The entry point as a process: statuses, streams and the usage text.
#include <gtest/gtest.h>

#include <sstream>

#include "support/process.h"

namespace {

using boxwarden::testing::runProcess;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Main, StatusesAndStreams) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usageOnStderr;
    };
    const Case cases[] = {
        {{}, 2, true},         {{"nonsense"}, 2, true},
        {{"RUN"}, 2, true},  // command words are case-sensitive
        {{"-help"}, 2, true},  {{"--version"}, 2, true},
        {{"help"}, 0, true},   {{"-h"}, 0, true},
        {{"--help"}, 0, true}, {{"help", "extra", "--words"}, 0, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{BOXWARDEN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(argv);
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err.rfind("boxwarden 1.3.2 \u2014 Quillmore Boxwarden Agents\n\nUsage:\n", 0),
                  0u)
            << label;
    }
}

TEST(Main, Version) {
    const auto r = runProcess({BOXWARDEN_BIN, "version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.3.2\n");
    EXPECT_EQ(r.err, "");
}

TEST(Main, UsageLayout) {
    const auto text = runProcess({BOXWARDEN_BIN, "help"}).err;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto ls = lines(text);
    ASSERT_EQ(ls.size(), 26u);
    EXPECT_EQ(ls[0], "boxwarden 1.3.2 \xE2\x80\x94 Quillmore Boxwarden Agents");
    EXPECT_EQ(ls[1], "");
    EXPECT_EQ(ls[21], "");
    EXPECT_EQ(ls[22], "Internal (run by the engine inside the sandbox containers):");
    EXPECT_EQ(ls[25], "  boxwarden _collect --sandbox <name>");
    // Lines 4..21 are commands or continuations: every description starts in
    // column 42, after the command padded to 41 characters (or 41 spaces).
    for (std::size_t i = 3; i <= 20; ++i) {
        const std::string& l = ls[i];
        if (i == 8) {  // the logs command is longer than its column
            EXPECT_EQ(
                l,
                "  boxwarden logs [<sandbox>] [-f] [-n N] [--type net|fs] [--verdict allow|deny] "
                "[--path substr]");
            continue;
        }
        ASSERT_GT(l.size(), 41u) << l;
        EXPECT_NE(l[41], ' ') << l;
        EXPECT_EQ(l[40], ' ') << l;
        EXPECT_EQ(l.rfind("  ", 0), 0u) << l;
    }
    EXPECT_EQ(ls[9], std::string(41, ' ') + "show the audit log (-f follows it)");
    EXPECT_EQ(ls[20], "  boxwarden version                      print version");
}

}  // namespace

namespace {

// The same file runs on the host and inside any container image, so it must
// need no dynamic loader, and the Linux build must be that very file.
TEST(Build, OneStaticExecutable) {
    const std::string linuxBuild = std::string(BOXWARDEN_SOURCE_DIR) + "/bin/boxwarden-linux";
    const auto ldd = runProcess({"/usr/bin/ldd", linuxBuild});
    EXPECT_NE((ldd.out + ldd.err).find("not a dynamic executable"), std::string::npos)
        << ldd.out << ldd.err;
    const auto cmp = runProcess({"/usr/bin/cmp", BOXWARDEN_BIN, linuxBuild});
    EXPECT_EQ(cmp.status, 0) << cmp.out;
}

}  // namespace

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace {

std::string fdTarget(pid_t pid, int fd) {
    char buf[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Started with its standard input and output closed, the program must not let
// its own pipes or files take those numbers: output meant for standard output
// would land in them (here: the interrupt pipe, ending `logs -f` at once).
TEST(Main, ClosedStandardStreamsStayHeld) {
    boxwarden::testing::TempDir data;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        setenv("BOXWARDEN_DATA_DIR", data.path().c_str(), 1);
        execl(BOXWARDEN_BIN, BOXWARDEN_BIN, "logs", "-f", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string in, out;
    for (int i = 0; i < 200 && (in.empty() || out.empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in = fdTarget(pid, 0);
        out = fdTarget(pid, 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "logs -f ended by itself";
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    kill(pid, SIGINT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
