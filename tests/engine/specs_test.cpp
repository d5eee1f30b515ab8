// The two containers' specifications as pure functions of a definition and
// the values resolved for one run, and the secret environment: no Docker.
#include "engine/specs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fake_docker.h"

namespace boxwarden::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Turns YAML into a Sandbox or throws with the parser's message, so a broken fixture stops the
// test at once instead of dereferencing an error value.
config::Sandbox parse(const std::string& yaml) {
    auto sb = config::Parse(yaml);
    if (!sb) throw std::runtime_error(sb.error().message());
    return *sb;
}

// Grant 0 is not audited, grant 1 is, grant 2 is audited and read-only.
const char* const kSupervised = R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata: {name: demo}
spec:
  image: agent:1
  agent:
    command: [claude, --flag, "two words"]
    workdir: /work
    env:
      set: {LANG: C.UTF-8, A_FIRST: "x=y"}
      secrets: [TOKEN, API_KEY]
  filesystem:
    grants:
      - {hostPath: /srv/plain, mountPath: /plain, log: "off"}
      - {hostPath: /srv/project, mountPath: /work, mode: rw, log: full}
      - {hostPath: /srv/docs, mountPath: /docs, mode: ro, log: metadata}
  network:
    default: deny
    grants:
      - {host: api.example.com, ports: [443, 80]}
      - {host: "*.corp.internal", ports: [8443]}
  limits: {cpu: 1.5, memory: 512Mi}
)";

// A second definition with no secrets, no network grants, no limits and one read-only grant whose
// log is off; the tests expect it to run unsupervised, with no added capabilities, no fuse device
// and zero CPU and memory limits.
const char* const kUnsupervised = R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata: {name: plain}
spec:
  image: agent:2
  agent: {command: [sh, -c, "echo hi"], workdir: /srv}
  filesystem:
    grants:
      - {hostPath: /srv/a, mountPath: /a, mode: ro, log: "off"}
  network: {default: deny}
)";

struct WantMount {
    std::string type, source, target;
    bool readOnly;
};

// Asserting the size first keeps the loop from indexing past the end of mounts; each check is
// tagged with its index so a failure names the mount.
void expectMounts(const std::vector<Mount>& mounts, const std::vector<WantMount>& want) {
    ASSERT_EQ(mounts.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(mounts[i].type, want[i].type) << i;
        EXPECT_EQ(mounts[i].source, want[i].source) << i;
        EXPECT_EQ(mounts[i].target, want[i].target) << i;
        EXPECT_EQ(mounts[i].readOnly, want[i].readOnly) << i;
    }
}

// Both specs must carry the run id passed in and the sandbox name taken from metadata.
Labels labels(const std::string& name) {
    return {{"boxwarden.run", "0123456789abcdef"}, {"boxwarden.sandbox", name}};
}

TEST(SpecsTest, ProxyRunsTheProgramAsItsUserWithTheRulesInOrder) {
    // The third argument is the host path of the boxwarden program, which the proxy gets as a
    // read-only bind over /usr/local/bin/boxwarden.
    const auto spec = proxySpec(parse(kSupervised), "0123456789abcdef", "/data/bin/bw-123");
    const ContainerConfig& c = spec.config;
    EXPECT_EQ(c.image, "alpine:3.22");
    // Each network grant gives one --allow per port, in declared order and unsorted:
    // api.example.com yields 443 then 80, then the wildcard host's 8443.
    EXPECT_THAT(c.cmd,
                ElementsAre("/usr/local/bin/boxwarden", "proxy", "--listen", ":3128", "--sandbox",
                            "demo", "--run", "0123456789abcdef", "--allow", "api.example.com:443",
                            "--allow", "api.example.com:80", "--allow", "*.corp.internal:8443"));
    EXPECT_FALSE(c.entrypoint);
    EXPECT_EQ(c.user, "1000:1000");
    EXPECT_EQ(c.labels, labels("demo"));
    EXPECT_FALSE(c.tty || c.openStdin || c.attachStdin);
    EXPECT_TRUE(c.env.empty());

    const HostConfig& h = spec.host;
    expectMounts(h.mounts, {{"bind", "/data/bin/bw-123", "/usr/local/bin/boxwarden", true}});
    EXPECT_EQ(h.restartPolicy, "unless-stopped");
    EXPECT_THAT(h.capDrop, ElementsAre("ALL"));
    EXPECT_TRUE(h.capAdd.empty());
    EXPECT_TRUE(h.readonlyRootfs);
    EXPECT_THAT(h.securityOpt, ElementsAre("no-new-privileges:true"));
    EXPECT_TRUE(h.networkMode.empty()) << "placed by its endpoint";
    EXPECT_TRUE(h.dns.empty()) << "the proxy resolves the allowed names";

    ASSERT_EQ(spec.networking.endpointsConfig.size(), 1u);
    const auto& [network, endpoint] = *spec.networking.endpointsConfig.begin();
    EXPECT_EQ(network, "boxwarden-net-demo");
    EXPECT_THAT(endpoint.aliases, ElementsAre("proxy"));
}

TEST(SpecsTest, SupervisedAgentMountsAuditedGrantsForTheSupervisor) {
    // The map is keyed by grant index; only grant 2 has an entry, so only that grant becomes a
    // volume ("vol-2") instead of a bind of its host path.
    const ShareMap shares = {{2, {.unc = "\\\\nas\\docs", .server = "nas", .volume = "vol-2"}}};
    const auto spec = agentSpec(parse(kSupervised), "0123456789abcdef", {"TOKEN=t", "API_KEY=k"},
                                "/data/bin/bw-123", shares, "/data/fsevents/demo.jsonl");
    const ContainerConfig& c = spec.config;
    EXPECT_EQ(c.image, "agent:1");
    // Grant 0 has log off and is mounted directly, while audited grants 1 and 2 are staged under
    // /run/boxwarden/gN and passed to fsagent as source:target:mode:log. The supervisor runs as
    // 0:0 and gets --uid and --gid 1000 for the agent, and the agent command follows "--"
    // unchanged, "two words" staying one argument.
    EXPECT_THAT(
        c.cmd,
        ElementsAre("/usr/local/bin/boxwarden", "fsagent", "--sandbox", "demo", "--run",
                    "0123456789abcdef", "--events", "/run/boxwarden/events.jsonl", "--uid", "1000",
                    "--gid", "1000", "--workdir", "/work", "--grant",
                    "/run/boxwarden/g1:/work:rw:full", "--grant",
                    "/run/boxwarden/g2:/docs:ro:metadata", "--", "claude", "--flag", "two words"));
    EXPECT_FALSE(c.entrypoint) << "the image's own entry point stays";
    EXPECT_EQ(c.workingDir, "/");
    EXPECT_EQ(c.user, "0:0");
    EXPECT_EQ(c.hostname, "demo");
    EXPECT_TRUE(c.tty);
    EXPECT_TRUE(c.openStdin);
    EXPECT_EQ(c.labels, labels("demo"));
    // Six proxy variables come first, then the set variables by name (A_FIRST before LANG, though
    // LANG is written first), then the secrets in the order given. "x=y" stays whole after the
    // first '='.
    EXPECT_THAT(c.env, ElementsAre("HTTP_PROXY=http://proxy:3128", "http_proxy=http://proxy:3128",
                                   "HTTPS_PROXY=http://proxy:3128", "https_proxy=http://proxy:3128",
                                   "NO_PROXY=localhost,127.0.0.1", "no_proxy=localhost,127.0.0.1",
                                   "A_FIRST=x=y", "LANG=C.UTF-8", "TOKEN=t", "API_KEY=k"));

    const HostConfig& h = spec.host;
    // Order: a per-sandbox home volume, the grants in declared order, the program, then the events
    // file bound to the path given with --events. Grant 0 has no mode and stays writable; grant
    // 2's volume is read-only because its mode is ro.
    expectMounts(h.mounts,
                 {
                     {"volume", "boxwarden-home-demo", "/home/node", false},
                     {"bind", "/srv/plain", "/plain", false},
                     {"bind", "/srv/project", "/run/boxwarden/g1", false},
                     {"volume", "vol-2", "/run/boxwarden/g2", true},
                     {"bind", "/data/bin/bw-123", "/usr/local/bin/boxwarden", true},
                     {"bind", "/data/fsevents/demo.jsonl", "/run/boxwarden/events.jsonl", false},
                 });
    EXPECT_EQ(h.networkMode, "boxwarden-net-demo");
    EXPECT_EQ(h.init, true);
    EXPECT_THAT(h.capDrop, ElementsAre("ALL"));
    // KILL: the supervisor (root) passes the stop signal on to the agent,
    // which runs as another user.
    EXPECT_THAT(h.capAdd, ElementsAre("SYS_ADMIN", "SETUID", "SETGID", "DAC_OVERRIDE", "CHOWN",
                                      "FOWNER", "KILL"));
    // The fuse device and SYS_ADMIN appear only for a supervised agent; the unsupervised test
    // expects neither.
    ASSERT_EQ(h.devices.size(), 1u);
    EXPECT_EQ(h.devices[0].pathOnHost, "/dev/fuse");
    EXPECT_EQ(h.devices[0].pathInContainer, "/dev/fuse");
    EXPECT_EQ(h.devices[0].cgroupPermissions, "rwm");
    EXPECT_THAT(h.securityOpt, ElementsAre("no-new-privileges:true"));
    EXPECT_THAT(h.dns, ElementsAre("127.0.0.1"));
    // cpu 1.5 × 1,000,000,000 gives 1,500,000,000 nano CPUs; 512Mi is 512 << 20 = 536,870,912
    // bytes.
    EXPECT_EQ(h.nanoCPUs, 1'500'000'000);
    EXPECT_EQ(h.memory, 512LL << 20);
    // Unlike the proxy, the agent has no restart policy and a writable root filesystem.
    EXPECT_TRUE(h.restartPolicy.empty());
    EXPECT_FALSE(h.readonlyRootfs);
}

TEST(SpecsTest, UnsupervisedAgentRunsItsCommandAsTheImageSays) {
    // Empty secrets, program path, share map and events path suffice, since no grant is audited.
    const auto spec = agentSpec(parse(kUnsupervised), "0123456789abcdef", {}, "", {}, "");
    const ContainerConfig& c = spec.config;
    // Without supervision the definition's command is the whole cmd and its workdir becomes the
    // working directory.
    EXPECT_THAT(c.cmd, ElementsAre("sh", "-c", "echo hi"));
    EXPECT_EQ(c.workingDir, "/srv");
    // An empty user leaves the image's own user in force.
    EXPECT_EQ(c.user, "");
    EXPECT_EQ(c.hostname, "plain");
    // The six entries are the upper- and lower-case HTTP_PROXY, HTTPS_PROXY and NO_PROXY
    // variables, as nothing is set and no secret is declared.
    EXPECT_EQ(c.env.size(), 6u);

    const HostConfig& h = spec.host;
    expectMounts(h.mounts, {{"volume", "boxwarden-home-plain", "/home/node", false},
                            {"bind", "/srv/a", "/a", true}});
    EXPECT_THAT(h.capDrop, ElementsAre("ALL"));
    EXPECT_TRUE(h.capAdd.empty());
    EXPECT_TRUE(h.devices.empty());
    EXPECT_THAT(h.dns, ElementsAre("127.0.0.1"));
    EXPECT_EQ(h.nanoCPUs, 0);
    EXPECT_EQ(h.memory, 0);
}

// Supervision follows whether any grant is audited: kSupervised has log full and metadata grants,
// and kUnsupervised's only grant has log off.
TEST(SpecsTest, AllowRulesAndSupervision) {
    EXPECT_THAT(allowRules(parse(kSupervised)),
                ElementsAre("api.example.com:443", "api.example.com:80", "*.corp.internal:8443"));
    EXPECT_TRUE(allowRules(parse(kUnsupervised)).empty());
    EXPECT_TRUE(supervised(parse(kSupervised)));
    EXPECT_FALSE(supervised(parse(kUnsupervised)));
}

// Each case gets its own Engine over a FakeDocker, so a hook installed for one case never carries
// into the next.
TEST(SpecsTest, SecretEnvironmentComesFromTheHookInDeclaredOrder) {
    struct Case {
        std::string what;
        bool hook;
        std::map<std::string, Result<std::optional<std::string>>> answers;
        Result<std::vector<std::string>> want;
    };
    // An engaged Result holding an empty optional means the store has no value, which gives the
    // hint naming sandbox and secret; a failed Result gives "secret NAME: " plus the store's
    // message.
    const auto none = std::optional<std::string>();
    const Case cases[] = {
        {"both set",
         true,
         {{"TOKEN", "t v"}, {"API_KEY", "k"}},
         std::vector<std::string>{"TOKEN=t v", "API_KEY=k"}},
        {"no store", false, {}, fail("secret TOKEN: no secret store available")},
        {"store fails",
         true,
         {{"TOKEN", fail("database is locked")}},
         fail("secret TOKEN: database is locked")},
        {"second missing",
         true,
         {{"TOKEN", "t"}, {"API_KEY", none}},
         fail("the API key API_KEY of sandbox \"demo\" is not set: enter it in the application "
              "(Edit, page Agent) or run `boxwarden secret set demo API_KEY`")},
    };
    for (const Case& c : cases) {
        Engine engine(std::make_unique<testing::FakeDocker>());
        std::vector<std::string> asked;
        if (c.hook) {
            engine.Secrets = [&](std::string_view sandbox,
                                 std::string_view secret) -> Result<std::optional<std::string>> {
                asked.push_back(std::string(sandbox) + "/" + std::string(secret));
                // at() throws for a secret missing from answers, so the "store fails" case, which
                // lists only TOKEN, also shows that lookup stops at the first failure.
                return c.answers.at(std::string(secret));
            };
        }
        auto env = engine.secretEnv(parse(kSupervised));
        ASSERT_EQ(env.has_value(), c.want.has_value()) << c.what;
        if (env) {
            EXPECT_EQ(*env, *c.want) << c.what;
        } else {
            EXPECT_EQ(env.error().message(), c.want.error().message()) << c.what;
        }
        // Whenever the hook is set, TOKEN, declared first, is asked for first, with the sandbox
        // name before the slash.
        if (c.hook) EXPECT_EQ(asked.front(), "demo/TOKEN") << c.what;
    }
    // Without declared secrets the hook is not needed.
    Engine engine(std::make_unique<testing::FakeDocker>());
    // kUnsupervised declares no secrets, so secretEnv succeeds with an empty list even though no
    // hook is set, unlike the "no store" case.
    auto env = engine.secretEnv(parse(kUnsupervised));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_TRUE(env->empty());
}

}  // namespace
}  // namespace boxwarden::engine
