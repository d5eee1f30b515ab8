// An attached `run` on a real pseudo-terminal: the agent's terminal is the
// user's until the agent ends, then the sandbox is stopped, and the agent's
// own exit status is not the command's.
#include <fmt/format.h>
#include <unistd.h>

#include "lifecycle/harness.h"

namespace boxwarden::testing {
namespace {

class AttachedTest : public SandboxTest {};

TEST_F(AttachedTest, AgentExitingThreeStopsTheSandboxAndSucceeds) {
    const std::string file = writeDefinition({.script = "echo agent-says-hi\nexit 3"});
    // Everything the terminal shows, until the program is gone.
    const ProcessResult ran = runOnTerminal({BOXWARDEN_BIN, "run", "-f", file}, environment());
    const std::string& screen = ran.out;
    EXPECT_EQ(ran.status, 0) << screen;
    // The terminal turns line feeds into CR LF.
    const std::string stopped = fmt::format(
        "\r\nagent exited; tearing down sandbox \"{0}\"\r\nsandbox \"{0}\" stopped\r\n", name);
    const std::vector<std::string> inOrder = {
        fmt::format("sandbox \"{}\" is up (run ", name),
        "attaching to agent (its exit tears the sandbox down)...\r\n\r\n",
        "agent-says-hi\r\n",
        stopped,
    };
    std::size_t at = 0;
    for (const std::string& part : inOrder) {
        const auto found = screen.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing " << part << " in:\n" << screen;
        at = found + part.size();
    }
    EXPECT_TRUE(screen.ends_with(stopped)) << screen;

    const auto ag = inspect("container", agent());
    ASSERT_FALSE(ag.is_null());
    EXPECT_EQ(ag["State"]["ExitCode"], 3);
    EXPECT_TRUE(inspect("container", proxy()).is_null());
    EXPECT_TRUE(inspect("network", network()).is_null());
}

}  // namespace
}  // namespace boxwarden::testing
