// `run -d`, a second `run -d` and `stop` of one sandbox, with everything
// Docker made for it inspected, and the agent's traffic and file operations
// followed into the store while it runs and drained when it goes.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "lifecycle/harness.h"
#include "lifecycle/store_rows.h"

namespace boxwarden::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Labels = std::map<std::string, std::string>;

// The labels this program sets; an image's own labels come along too.
Labels ours(const nlohmann::json& labels) {
    // Only the two keys this program sets are copied, so comparing with `want` ignores labels that
    // came from the image; a key that is absent stays absent and makes the comparison fail.
    Labels kept;
    for (const char* key : {"boxwarden.sandbox", "boxwarden.run"}) {
        if (labels.contains(key)) kept[key] = labels[key].get<std::string>();
    }
    return kept;
}

class RunStopTest : public SandboxTest {
  protected:
    // The script of an agent that works in its granted folder and tries one
    // allowed and one refused destination, then waits to be stopped.
    std::string workingAgent() const {
        const auto gateway = upstreamAddress.substr(0, upstreamAddress.rfind(':'));
        return fmt::format(
            "echo one > in.txt\n"
            "cat in.txt > copy.txt\n"
            "wget -q -O fetched.txt http://{}/allowed\n"
            "wget -q -O - http://{}:1/refused || true\n"
            "touch done\n"
            "sleep 600\n",
            upstreamAddress, gateway);
    }

    // Net records come first, then fs records, each in seq order within the one run, as
    // "verdict|host:port" and "op|path"; the marker file's record is left out because wanted() has
    // no entry for it.
    std::vector<std::string> stored(const std::string& runID) const {
        std::vector<std::string> all =
            rows(dataDir, fmt::format("SELECT verdict, host || ':' || port FROM net_log WHERE "
                                      "run = '{}' ORDER BY seq",
                                      runID));
        for (auto& row : rows(dataDir, fmt::format("SELECT op, path FROM fs_log WHERE run = '{}' "
                                                   "AND path != '/work/done' ORDER BY seq",
                                                   runID))) {
            all.push_back(row);
        }
        return all;
    }

    // In the agent's order: the shell opens copy.txt before cat reads
    // in.txt, and wget empties the file it made.
    std::vector<std::string> wanted() const {
        // Same host split as in workingAgent; the net records come first here to match the order
        // stored() builds.
        const auto gateway = upstreamAddress.substr(0, upstreamAddress.rfind(':'));
        return {"ALLOW|" + upstreamAddress,  "DENY|" + gateway + ":1", "create|/work/in.txt",
                "create|/work/copy.txt",     "open_r|/work/in.txt",    "create|/work/fetched.txt",
                "truncate|/work/fetched.txt"};
    }
};

TEST_F(RunStopTest, DetachedRunIsInspectedCollectedClearedAndStopped) {
    const std::string file = writeDefinition({.script = workingAgent()});
    auto ran = run({"run", "-d", "-f", file});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    // runIDOf reads the id from the "is up" line; an empty result means that line is missing, so
    // the test stops there.
    const std::string run1 = runIDOf(ran.out);
    ASSERT_FALSE(run1.empty()) << ran.out;
    EXPECT_EQ(ran.out,
              fmt::format("sandbox \"{0}\" is up (run {1})\n"
                          "  mount   {2} -> /work (rw, log full)\n"
                          "  network default-deny; allowed via proxy: {3}\n"
                          "detached; agent running in container boxwarden-{0} (stop it with: "
                          "boxwarden stop {0})\n",
                          name, run1, project, upstreamAddress));

    // What Docker holds.
    const Labels want = {{"boxwarden.run", run1}, {"boxwarden.sandbox", name}};
    // The sandbox network is internal: the agent has no route out except through the proxy.
    const auto net = inspect("network", network());
    ASSERT_FALSE(net.is_null());
    EXPECT_TRUE(net["Internal"].get<bool>());
    EXPECT_EQ(net["Labels"].get<Labels>(), want);

    const auto px = inspect("container", proxy());
    ASSERT_FALSE(px.is_null());
    EXPECT_TRUE(px["State"]["Running"].get<bool>());
    EXPECT_EQ(px["Config"]["User"], "1000:1000");
    EXPECT_EQ(ours(px["Config"]["Labels"]), want);
    // The proxy's command line carries the run id and the single allowed address, so its net
    // records are filed under run1.
    EXPECT_EQ(
        px["Config"]["Cmd"].get<std::vector<std::string>>(),
        (std::vector<std::string>{"/usr/local/bin/boxwarden", "proxy", "--listen", ":3128",
                                  "--sandbox", name, "--run", run1, "--allow", upstreamAddress}));
    EXPECT_EQ(px["HostConfig"]["CapDrop"], nlohmann::json({"ALL"}));
    EXPECT_TRUE(px["HostConfig"]["ReadonlyRootfs"].get<bool>());
    EXPECT_EQ(px["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
    // The proxy sits on the default bridge to reach the host and on the sandbox network under the
    // alias "proxy", which the agent's HTTPS_PROXY names.
    const auto& pxNets = px["NetworkSettings"]["Networks"];
    EXPECT_TRUE(pxNets.contains("bridge"));
    ASSERT_TRUE(pxNets.contains(network()));
    EXPECT_THAT(pxNets[network()]["Aliases"].get<std::vector<std::string>>(), Contains("proxy"));

    const auto ag = inspect("container", agent());
    ASSERT_FALSE(ag.is_null());
    // The container starts as root, while fsagent is given --uid and --gid 1000 for the agent it
    // runs.
    EXPECT_EQ(ag["Config"]["User"], "0:0");
    EXPECT_EQ(ours(ag["Config"]["Labels"]), want);
    const auto cmd = ag["Config"]["Cmd"].get<std::vector<std::string>>();
    // Only the first 18 words, up to "/bin/sh", are fixed; the words after it, at least two, are
    // not compared.
    ASSERT_GE(cmd.size(), 20u);
    EXPECT_EQ(
        std::vector<std::string>(cmd.begin(), cmd.begin() + 18),
        (std::vector<std::string>{"/usr/local/bin/boxwarden", "fsagent", "--sandbox", name, "--run",
                                  run1, "--events", "/run/boxwarden/events.jsonl", "--uid", "1000",
                                  "--gid", "1000", "--workdir", "/work", "--grant",
                                  "/run/boxwarden/g0:/work:rw:full", "--", "/bin/sh"}));
    EXPECT_THAT(ag["Config"]["Env"].get<std::vector<std::string>>(),
                Contains("HTTPS_PROXY=http://proxy:3128"));
    EXPECT_THAT(ag["HostConfig"]["CapAdd"].get<std::vector<std::string>>(), Contains("KILL"));
    EXPECT_EQ(ag["HostConfig"]["Dns"], nlohmann::json({"127.0.0.1"}));
    EXPECT_EQ(ag["HostConfig"]["NetworkMode"], network());
    EXPECT_TRUE(ag["HostConfig"]["Init"].get<bool>());
    // Destination maps to "TYPE SOURCE", where a volume is given by its name and a bind by its
    // host path.
    std::map<std::string, std::string> mounts;
    for (const auto& m : ag["Mounts"]) {
        mounts[m["Destination"].get<std::string>()] =
            m["Type"].get<std::string>() + " " +
            (m["Type"] == "volume" ? m["Name"] : m["Source"]).get<std::string>();
    }
    EXPECT_EQ(mounts["/home/node"], "volume boxwarden-home-" + name);
    EXPECT_EQ(mounts["/run/boxwarden/g0"], "bind " + project);
    EXPECT_EQ(mounts["/run/boxwarden/events.jsonl"],
              "bind " + dataDir + "/fsevents/" + name + ".jsonl");
    // Only the prefix of the binary's host path is fixed; the rest of its file name is not
    // checked.
    EXPECT_THAT(mounts["/usr/local/bin/boxwarden"], HasSubstr(dataDir + "/bin/boxwarden-linux-"));

    // The collector stores the agent's work while it runs.
    EXPECT_EQ(collectorsOf(name).size(), 1u);
    // Polls until the stored trail equals the expected one, then prints the last trail read if it
    // never did.
    EXPECT_TRUE(eventually([&] { return stored(run1) == wanted(); }))
        << ::testing::PrintToString(stored(run1));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(project + "/done"); }));
    // Only the allowed wget reached the upstream; the refused request never left the proxy.
    EXPECT_EQ(upstream.served(), 1);

    // A second run clears the first: drained, removed, made anew. Its agent
    // finds the folder as the first found it.
    for (const char* made : {"in.txt", "copy.txt", "fetched.txt", "done"}) {
        std::filesystem::remove(project + "/" + made);
    }
    ran = run({"run", "-d", "-f", file});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    const std::string run2 = runIDOf(ran.out);
    ASSERT_NE(run2, run1);
    // The agent container carries run2's label, so it was made anew rather than reused.
    EXPECT_EQ(inspect("container", agent())["Config"]["Labels"]["boxwarden.run"], run2);
    // Two containers, agent and proxy, and one network: the first run's objects are gone, not
    // added to.
    EXPECT_EQ(labelled("container").size(), 2u);
    EXPECT_EQ(labelled("network").size(), 1u);
    // The first run's trail is complete and unchanged after the second run drained and replaced
    // it.
    EXPECT_EQ(stored(run1), wanted());

    // Stop: the agent stays (ended), the rest goes, and its trail is stored.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(project + "/done"); }));
    ran = run({"stop", name});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, fmt::format("sandbox \"{}\" stopped\n", name));
    // Only the agent container remains, no longer running; the proxy and the network are removed.
    EXPECT_THAT(labelled("container"), ElementsAre(agent()));
    EXPECT_FALSE(inspect("container", agent())["State"]["Running"].get<bool>());
    EXPECT_THAT(labelled("network"), IsEmpty());
    EXPECT_EQ(stored(run2), wanted());
    // The collector exits on its own within 30 seconds of the stop.
    EXPECT_TRUE(eventually([&] { return collectorsOf(name).empty(); }, 30s));
}

}  // namespace
}  // namespace boxwarden::testing
