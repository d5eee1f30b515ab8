// Definitions that pass: the defaults, upgrades and cleanings validation
// applies, the limit conversions, and YAML features a hand-written file uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.h"

namespace boxwarden::config {
namespace {

// The smallest definition that validates. Each test changes only the parts it checks.
Sandbox valid() {
    Sandbox s;
    s.APIVersion = "boxwarden/v1";
    s.Kind = "Sandbox";
    s.Metadata.Name = "demo";
    s.Spec.Image = "busybox";
    s.Spec.Agent.Command = {"sh"};
    s.Spec.Agent.Workdir = "/work";
    s.Spec.Network.Default = "deny";
    return s;
}

// Validate checks the definition and rewrites it in place. It upgrades the old apiVersion, swaps
// agent-base for agent-claude-code when the command is claude, normalises container paths and
// fills in the defaults: mode rw, fs log full, network log metadata, onViolation log. It also
// empties env.allow.
TEST(Accepted, DefaultsUpgradesAndCleaning) {
    Sandbox s = valid();
    s.APIVersion = "olk/v1";
    s.Spec.Image = "boxwarden/agent-base:latest";
    s.Spec.Agent.Command = {"claude", "--resume"};
    // Traced: the double slash collapses, "." is dropped, "b/.." cancels out and the trailing
    // slash goes, leaving /work/a.
    s.Spec.Agent.Workdir = "/work//a/./b/../";
    s.Spec.Agent.Env.Allow = {"ANYTHING"};
    // "/../x//y/." becomes /x/y, because ".." at the root stays at the root.
    s.Spec.Filesystem.Grants = {{"/srv/a/", "/data/", "", ""},
                                {"/srv/b", "/../x//y/.", "ro", "off"},
                                {"/srv/c", "/homework", "", "metadata"}};
    s.Spec.Network.Grants = {{"*.Example.COM", {443}, ""}};
    ASSERT_TRUE(s.Validate()) << s.Validate().error().message();

    EXPECT_EQ(s.APIVersion, "boxwarden/v1");
    EXPECT_EQ(s.Spec.Image, "boxwarden/agent-claude-code:latest");
    EXPECT_EQ(s.Spec.Agent.Workdir, "/work/a");
    EXPECT_TRUE(s.Spec.Agent.Env.Allow.empty());
    const auto& g = s.Spec.Filesystem.Grants;
    // Mount paths are cleaned, but host paths keep even their trailing slash.
    EXPECT_EQ(g[0], (FSGrant{"/srv/a/", "/data", "rw", "full"}));  // host paths stay as written
    EXPECT_EQ(g[1], (FSGrant{"/srv/b", "/x/y", "ro", "off"}));
    EXPECT_EQ(g[2], (FSGrant{"/srv/c", "/homework", "rw", "metadata"}));
    EXPECT_EQ(s.Spec.Network.Grants[0].Log, "metadata");
    // The network host keeps its original case.
    EXPECT_EQ(s.Spec.Network.Grants[0].Host, "*.Example.COM");
    EXPECT_EQ(s.Spec.OnViolation, "log");

    // Validating the result again changes nothing.
    const Sandbox once = s;
    ASSERT_TRUE(s.Validate());
    EXPECT_EQ(s, once);
}

// The command is claude-code rather than claude, so the image is left as agent-base.
TEST(Accepted, UpgradesOnlyTheExactOldSpellings) {
    Sandbox s = valid();
    s.Spec.Image = "boxwarden/agent-base:latest";
    s.Spec.Agent.Command = {"claude-code"};
    ASSERT_TRUE(s.Validate());
    EXPECT_EQ(s.Spec.Image, "boxwarden/agent-base:latest");
}

// Validate stops at the first failing rule but keeps what it already rewrote. Grant 0 was cleaned
// and given its defaults before grant 1's log value "loud" failed. The error names the grant by
// its index.
TEST(Accepted, ChangesBeforeAFailingRuleStay) {
    Sandbox s = valid();
    s.Spec.Filesystem.Grants = {{"/srv/a", "/a/", "", ""}, {"/srv/b", "/b", "rw", "loud"}};
    auto result = s.Validate();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "filesystem.grants[1].log must be full, metadata or off");
    EXPECT_EQ(s.Spec.Filesystem.Grants[0], (FSGrant{"/srv/a", "/a", "rw", "full"}));
}

// The names include a single character, a single digit and 50 characters. Ports 1 and 65535 pass,
// so both ends of that range are allowed. Env names in mixed case, or starting with an underscore,
// pass too.
TEST(Accepted, NamesAndHosts) {
    for (const std::string& name :
         std::vector<std::string>{"a", "0", "a-b", "web-01", std::string(50, 'x')}) {
        Sandbox s = valid();
        s.Metadata.Name = name;
        EXPECT_TRUE(s.Validate()) << name;
    }
    for (std::string_view host :
         {"localhost", "*.corp.internal", "API.example.com", "1.2.3.4", "x-1.y"}) {
        Sandbox s = valid();
        s.Spec.Network.Grants = {{std::string(host), {80, 65535, 1}, ""}};
        EXPECT_TRUE(s.Validate()) << host;
    }
    Sandbox s = valid();
    s.Spec.Agent.Env.Set = {{"HTTP_Proxy", "mixed case is not reserved"}, {"_x1", ""}};
    EXPECT_TRUE(s.Validate());
}

// Cores become nanocores by multiplying by 10^9, and an empty string gives 0. A sign, an exponent
// and a leading dot are accepted. Traced: 0.0123456789 gives 12,345,678.9, which rounds to
// 12,345,679. 1.0000000005 gives 1,000,000,000.5, which rounds up to 1,000,000,001.
TEST(Accepted, CPUNano) {
    const struct {
        std::string text;
        std::int64_t want;
    } cases[] = {
        {"", 0},
        {"0.01", 10000000},
        {"2", 2000000000},
        {"0.5", 500000000},
        {"1024", 1024000000000},
        {"+1.5", 1500000000},
        {"1e1", 10000000000},
        {"25E-2", 250000000},
        {".25", 250000000},
        {"0.0123456789", 12345679},    // to the nearest, not truncated
        {"1.0000000005", 1000000001},  // a half, away from zero
    };
    for (const auto& c : cases) {
        auto got = Limits{c.text, ""}.CPUNano();
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Ki, Mi, Gi and Ti are powers of 1024. M and T are powers of 1000. A bare number is bytes.
// Traced: 1.5Gi is 1.5 × 1,073,741,824 = 1,610,612,736. 8388607Ti is (2^23−1)·2^40 = 2^63 − 2^40,
// the largest whole Ti that fits int64.
TEST(Accepted, MemoryBytes) {
    const struct {
        std::string text;
        std::int64_t want;
    } cases[] = {
        {"", 0},
        {"6Mi", 6291456},
        {"6291456", 6291456},
        {"6291456.9", 6291456},  // truncated, not rounded
        {"1.5Gi", 1610612736},
        {"4Gi", 4294967296},
        {"7M", 7000000},
        {"0.5T", 500000000000},
        {"1Ti", 1099511627776},
        {"8388607Ti", 9223370937343148032},
        {"6144Ki", 6291456},
    };
    for (const auto& c : cases) {
        auto got = Limits{"", c.text}.MemoryBytes();
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// String fields keep every scalar as text: hex, yes, times and numbers stay as written, and null
// or ~ become empty. The single-quoted '' escape yields one quote. Ports are integers, and 0x1BB,
// 0o17, 017, 1_000 and +8 are read as 443, 15, 15, 1000 and 8. A null onViolation ends up as the
// default log.
TEST(Accepted, ScalarsAreTakenAsWritten) {
    auto s = Parse(R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata: {name: "007"}
spec:
  image: busybox
  agent:
    command: [sh, -c, 'echo ''hi''', 1.50, true, null, ~]
    workdir: /work
    env: {set: {A: 0x1F, B: yes, C: ~, D: "", E: 1:30}}
  filesystem: {grants: [{hostPath: /srv, mountPath: /srv, log: off}]}
  network: {default: deny, grants: [{host: h, ports: [0x1BB, 0o17, 017, 1_000, +8]}]}
  limits: {cpu: 2, memory: 512Mi}
  onViolation: ~
)");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Metadata.Name, "007");
    EXPECT_EQ(s->Spec.Agent.Command,
              (std::vector<std::string>{"sh", "-c", "echo 'hi'", "1.50", "true", "", ""}));
    EXPECT_EQ(s->Spec.Agent.Env.Set,
              (std::map<std::string, std::string>{
                  {"A", "0x1F"}, {"B", "yes"}, {"C", ""}, {"D", ""}, {"E", "1:30"}}));
    EXPECT_EQ(s->Spec.Filesystem.Grants[0].Log, "off");
    EXPECT_EQ(s->Spec.Network.Grants[0].Ports, (std::vector<std::int64_t>{443, 15, 15, 1000, 8}));
    EXPECT_EQ(s->Spec.Limits.CPU, "2");
    EXPECT_EQ(s->Spec.OnViolation, "log");
    // The output quotes "2" and "off" so that reading it back yields strings, not a number or a
    // YAML 1.1 boolean. The indentation checked here fixes each value's nesting depth.
    const std::string text = s->YAML().value();
    EXPECT_NE(text.find("        cpu: \"2\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("              log: \"off\"\n"), std::string::npos) << text;
}

// With merge keys, explicit keys beat merged ones. In a merge list, the earlier map wins: /c and
// /srv/c come from the inline map, while mode ro comes from *grant. log still defaults to full
// where it is not set.
TEST(Accepted, AnchorsAliasesAndMergeKeys) {
    auto s = Parse(R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata: {name: demo}
spec:
  image: &img busybox
  agent:
    command: [*img, --flag]
    workdir: /work
    env:
      set: &vars {A: "1", B: "2"}
  filesystem:
    grants:
      - &grant {hostPath: /srv/a, mountPath: /a, mode: ro}
      - <<: *grant
        mountPath: /b
      - <<: [{mountPath: /c, hostPath: /srv/c}, *grant]
        log: metadata
  network: {default: deny}
)");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Spec.Agent.Command, (std::vector<std::string>{"busybox", "--flag"}));
    const auto& g = s->Spec.Filesystem.Grants;
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[1], (FSGrant{"/srv/a", "/b", "ro", "full"}));
    EXPECT_EQ(g[2], (FSGrant{"/srv/c", "/c", "ro", "metadata"}));
}

}  // namespace
}  // namespace boxwarden::config
