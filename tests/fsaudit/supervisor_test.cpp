// The supervisor's statuses, signals and messages with a real agent script.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fsaudit/harness.h"

namespace boxwarden::fsaudit::testing {
namespace {

// With one full-log grant at /mnt/w, the supervisor's stderr must be exactly this line and nothing
// more.
constexpr const char* kMountLine = "boxwarden fsagent: audited mount /mnt/w (log=full)\n";

struct StatusCase {
    const char* name;
    const char* agent;
    const char*
        signal;  // sent to the supervisor once the agent wrote its parent's pid to /mnt/w/pid
    // The supervisor's own exit status; the killed case expects 255, and otherwise the agent's
    // exit code or trap exit is passed through.
    int status;
    // Exact stdout expected from the agent.
    const char* out;
};

// The agent cannot signal the supervisor (it runs as another user), so a
// root helper beside it does: it waits for the pid, signals it, then leaves
// /mnt/w/sent behind.
const StatusCase kStatusCases[] = {
    {"success", "exit 0", "", 0, ""},
    {"failure", "exit 3", "", 3, ""},
    {"killed", "kill -KILL $$", "", 255, ""},
    // Reads still in flight when the agent ends must not hold up the unmount.
    {"reads in flight",
     "echo x > /mnt/w/f\n(while cat /mnt/w/f >/dev/null 2>&1; do :; done) &\nsleep 0.3\nexit 4", "",
     4, ""},
    {"termination forwarded",
     "trap 'echo term; exit 7' TERM\necho $PPID > /mnt/w/pid\n"
     "i=0; while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\nexit 9",
     "TERM", 7, "term\n"},
    // Ignored in the supervisor and so, inherited, in an agent that sets no
    // handler of its own.
    {"interrupt ignored",
     "echo $PPID > /mnt/w/pid\n"
     "i=0; while [ ! -e /mnt/w/sent ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
     "sleep 0.2\nkill -INT $$\nsleep 0.2\necho alive",
     "INT", 0, "alive\n"},
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class Statuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Statuses, EndWithTheAgentAfterUnmounting) {
    const StatusCase& c = GetParam();
    Box box;
    AgentRun run;
    run.grants = {{"g0", "/mnt/w"}};
    run.agent = c.agent;
    // A non-empty signal string adds the root helper.
    if (*c.signal) {
        const std::string pid = box.path("g0/pid"), sent = box.path("g0/sent");
        // The helper polls up to 600 times at 0.05 s, about 30 s, for a non-empty pid file,
        // signals that pid, then touches the sent file, all in the background so the run goes on.
        run.before = fmt::format(
            "( i=0; while [ ! -s {0} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
            "kill -{1} $(cat {0}); touch {2} ) &",
            pid, c.signal, sent);
    }
    const Outcome o = box.run(run);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    // Stderr must hold only the mount line, whatever way the agent ended.
    EXPECT_EQ(o.err, kMountLine);
    // No audited mount may remain after the supervisor returns.
    EXPECT_EQ(o.mountsLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(Fsagent, Statuses, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in test names, so
                             // "reads in flight" becomes "reads_in_flight".
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

struct MessageCase {
    const char* name;
    std::vector<Grant> grants;
    std::string options;  // empty: the usual ones
    std::string command;  // empty: the agent script
    // False runs without the staging area, which the "staging area missing" case needs.
    bool stagingArea;
    // Expected supervisor exit status; 0 also means the agent must have run.
    int status;
    // Exact expected stderr, including mount lines printed before the failure.
    std::string err;
};

const std::string kUsual =
    "--sandbox sb --run 0123456789abcdef --events /run/boxwarden/events.jsonl";

// A failure after a grant is mounted still prints that mount's line first, and the mount must be
// gone afterwards.
const MessageCase kMessageCases[] = {
    {"two grants in order",
     {{"g0", "/mnt/a", "rw", "full"}, {"g1", "/mnt/b", "ro", "metadata"}},
     "",
     "",
     true,
     0,
     "boxwarden fsagent: audited mount /mnt/a (log=full)\n"
     "boxwarden fsagent: audited mount /mnt/b (log=metadata)\n"},
    {"required options",
     {},
     "--sandbox sb --run r",
     "",
     true,
     1,
     "boxwarden: fsagent: --sandbox, --run, --events and an agent command are required\n"},
    {"bad grant after a mount",
     {{"g0", "/mnt/a"}},
     kUsual +
         " --grant /run/boxwarden/g0:/mnt/a:rw:full --grant /run/boxwarden/g1:/mnt/x:y:rw:full",
     "",
     true,
     1,
     "boxwarden fsagent: audited mount /mnt/a (log=full)\n"
     "boxwarden: fsagent: bad --grant \"/run/boxwarden/g1:/mnt/x:y:rw:full\"\n"},
    {"staging area missing",
     {},
     kUsual,
     "",
     false,
     1,
     "boxwarden: fsagent: lock /run/boxwarden: chmod /run/boxwarden: no such file or directory\n"},
    {"event file",
     {},
     "--sandbox sb --run r --events /run/boxwarden/none/e.jsonl",
     "",
     true,
     1,
     "boxwarden: fsagent: event file: open /run/boxwarden/none/e.jsonl: no such file or "
     "directory\n"},
    {"agent missing",
     {{"g0", "/mnt/a"}},
     "",
     "/run/none",
     true,
     1,
     "boxwarden fsagent: audited mount /mnt/a (log=full)\n"
     "boxwarden: fsagent: start agent: fork/exec /run/none: no such file or directory\n"},
    {"mount path cannot be made",
     {{"g0", "/mnt/a"}},
     kUsual +
         " --grant /run/boxwarden/g0:/mnt/a:rw:full --grant /run/boxwarden/g0:/proc/self/x:rw:full",
     "",
     true,
     1,
     "boxwarden fsagent: audited mount /mnt/a (log=full)\n"
     "boxwarden: fsagent: mkdir /proc/self/x: mkdir /proc/self/x: no such file or directory\n"},
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, AreExactAndLeaveNoMountBehind) {
    const MessageCase& c = GetParam();
    Box box;
    AgentRun run;
    run.grants = c.grants;
    run.options = c.options;
    run.command = c.command;
    run.stagingArea = c.stagingArea;
    // The agent prints agent-ran, so stdout shows whether it started at all.
    run.agent = "echo agent-ran";
    const Outcome o = box.run(run);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Stdout is checked as empty on every failing case, so none of them may start the agent.
    EXPECT_EQ(o.out, c.status == 0 ? "agent-ran\n" : "");
    EXPECT_EQ(o.mountsLeft, 0);
}

INSTANTIATE_TEST_SUITE_P(Fsagent, Messages, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(Fsagent, MountFailureNamesBothPaths) {
    Box box;
    AgentRun run;
    run.options = kUsual + " --grant /run/boxwarden/none:/mnt/x:rw:full";
    run.agent = "echo agent-ran";
    const Outcome o = box.run(run);
    EXPECT_EQ(o.status, 1);
    // rfind from position 0 returns 0 only when stderr starts with this prefix; what follows the
    // prefix is not pinned.
    EXPECT_EQ(o.err.rfind("boxwarden: fuse mount /run/boxwarden/none -> /mnt/x: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.mountsLeft, 0);
}

}  // namespace
}  // namespace boxwarden::fsaudit::testing
