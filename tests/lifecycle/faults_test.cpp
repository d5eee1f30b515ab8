// What goes wrong around a running sandbox: a stop that must reach an agent
// which cleans up on the stop signal, a store that cannot take the drained
// trail, a collector killed halfway, and interrupts during `run -d`.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "lifecycle/harness.h"
#include "lifecycle/store_rows.h"
#include "support/child.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class FaultsTest : public SandboxTest {
  protected:
    bool madeInProject(const std::string& file) {
        return eventually([&] { return fs::exists(project + "/" + file); });
    }
    int count(const std::string& sql) { return std::stoi(rows(dataDir, sql).at(0)); }
};

TEST_F(FaultsTest, StopReachesASupervisedAgentThatCleansUpOnTerm) {
    // The supervisor runs as root and the agent as uid 1000: passing the
    // stop signal on takes the KILL capability, or Docker kills them all
    // when its grace runs out.
    const std::string file =
        writeDefinition({.script = "trap 'echo cleaned > /work/term.txt; exit 0' TERM\n"
                                   "touch /work/ready\n"
                                   "while true; do sleep 0.1; done"});
    auto ran = run({"run", "-d", "-f", file});
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_TRUE(madeInProject("ready"));

    // Killed after the grace, the agent would end with 137 and its trap
    // would never run: the exit code and the file say the signal arrived.
    ran = run({"stop", name});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto state = inspect("container", agent())["State"];
    EXPECT_EQ(state["ExitCode"], 0) << "ended by its own hand, not killed";
    EXPECT_EQ(sh(fmt::format("cat {}", shellQuote(project + "/term.txt"))).output, "cleaned\n");
}

// Holds the store's write lock while it lives, as a busy writer would.
class WriteLock {
  public:
    explicit WriteLock(const std::string& dir) {
        sqlite3_open((dir + "/boxwarden.db").c_str(), &db_);
        locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool locked() const { return locked_; }

  private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

TEST_F(FaultsTest, UnsavedTrailKeepsTheSandboxUntilTheNextStop) {
    const std::string allowed = fmt::format("http://{}/", upstreamAddress);
    const std::string file = writeDefinition(
        {.script = fmt::format("wget -q -O - {}\ntouch /work/done\nsleep 600", allowed)});
    auto ran = run({"run", "-d", "-f", file});
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_TRUE(madeInProject("done"));
    {
        WriteLock lock(dataDir);
        ASSERT_TRUE(lock.locked());
        ran = run({"stop", name});
        EXPECT_EQ(ran.status, 1);
        EXPECT_THAT(ran.err, StartsWith("boxwarden: the agent is stopped, but its audit trail "
                                        "could not be saved yet (it is kept and saved at the "
                                        "next attempt): "));
        EXPECT_THAT(ran.err, HasSubstr("audit record not stored: "));
        EXPECT_FALSE(inspect("container", proxy()).is_null()) << "the proxy's log is kept";
        EXPECT_FALSE(inspect("network", network()).is_null());
    }
    ran = run({"stop", name});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, fmt::format("sandbox \"{}\" stopped\n", name));
    EXPECT_THAT(labelled("container"), ElementsAre(agent()));
    EXPECT_THAT(labelled("network"), IsEmpty());
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM net_log WHERE sandbox = '{}' AND "
                                "verdict = 'ALLOW'",
                                name)),
              1);
}

TEST_F(FaultsTest, CollectorKilledMidRunLosesNothing) {
    constexpr int kRequests = 20;
    const std::string file = writeDefinition(
        {.script = fmt::format("for i in $(seq 1 {0}); do\n"
                               "  wget -q -O - http://{1}/$i\n"
                               "  echo $i >> /work/count.txt\n"
                               "  [ $i = 5 ] && while [ ! -e /work/go ]; do sleep 0.1; done\n"
                               "done\n"
                               "touch /work/done\n"
                               "sleep 600",
                               kRequests, upstreamAddress)});
    auto ran = run({"run", "-d", "-f", file});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Five requests in, the collector has stored some of them; it is killed,
    // and the agent does the rest with no collector at all.
    const std::string allowed = fmt::format(
        "SELECT count(*) FROM net_log WHERE sandbox = '{}' AND verdict = 'ALLOW'", name);
    ASSERT_TRUE(eventually([&] { return !rows(dataDir, allowed).empty() && count(allowed) >= 1; }));
    const auto collectors = collectorsOf(name);
    ASSERT_EQ(collectors.size(), 1u);
    ::kill(collectors[0], SIGKILL);
    ASSERT_TRUE(eventually([&] { return collectorsOf(name).empty(); }));
    std::ofstream(project + "/go").close();
    ASSERT_TRUE(madeInProject("done"));
    EXPECT_LT(count(allowed), kRequests);

    ran = run({"stop", name});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(count(allowed), kRequests);
    EXPECT_EQ(upstream.served(), kRequests);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM fs_log WHERE sandbox = '{}' AND path = "
                                "'/work/count.txt'",
                                name)),
              kRequests);
}

TEST_F(FaultsTest, InterruptDuringRunLeavesNoContainerOrNetwork) {
    const std::string file = writeDefinition({});
    // Interrupts spread over the whole of a start: before Docker is asked,
    // while the network and the containers are made, at the collector's
    // start, and after the agent started (the run then stands).
    for (const auto delay : {50ms, 250ms, 500ms, 800ms, 1200ms, 1800ms, 2600ms, 4000ms}) {
        Child child({BOXWARDEN_BIN, "run", "-d", "-f", file}, [&] {
            std::map<std::string, std::string> env;
            for (const std::string& e : environment()) {
                env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
            }
            return env;
        }());
        ASSERT_TRUE(child.started());
        std::this_thread::sleep_for(delay);
        child.signal(SIGINT);
        const int status = child.finish();
        const std::string at =
            fmt::format("after {} ms: {}{}", delay.count(), child.out, child.err);
        if (status == 0) {
            // Up before the interrupt came: a whole sandbox, which stops.
            EXPECT_THAT(child.out, HasSubstr("detached; agent running")) << at;
            EXPECT_EQ(labelled("container").size(), 2u) << at;
            EXPECT_EQ(run({"stop", name}).status, 0) << at;
            sh(fmt::format("docker rm -f {} >/dev/null", shellQuote(agent())));
        } else {
            EXPECT_EQ(status, 1) << at;
            EXPECT_THAT(labelled("container"), IsEmpty()) << at;
            EXPECT_THAT(labelled("network"), IsEmpty()) << at;
        }
        EXPECT_TRUE(eventually([&] { return collectorsOf(name).empty(); }, 30s)) << at;
    }
}

}  // namespace
}  // namespace boxwarden::testing
