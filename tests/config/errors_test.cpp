// Definitions that are refused, each with the exact first message. Every case
// is the valid base definition below with one line replaced.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace boxwarden::config {
namespace {

// Checks that Parse refuses broken sandbox definitions with exactly the expected message. edit()
// makes a variant of the known-good kBase by swapping one whole line for replacement text.
// expectRefused() then parses each variant and compares error().message() in full. The groups
// cover decoding errors, reader syntax errors, input with no document, multi-document input, alias
// expansion and the field-by-field validation rules. Many expected messages carry line numbers
// counted in the edited text, so adding or removing a line in kBase shifts them and breaks those
// cases.
constexpr std::string_view kBase =
    "apiVersion: boxwarden/v1\n"  // line 1
    "kind: Sandbox\n"
    "metadata:\n"
    "  name: demo\n"
    "spec:\n"  // line 5
    "  image: busybox\n"
    "  agent:\n"
    "    command: [sh]\n"
    "    workdir: /work\n"
    "    env:\n"  // line 10
    "      set: {LANG: C}\n"
    "      secrets: [TOKEN]\n"
    "  filesystem:\n"
    "    grants:\n"
    "      - hostPath: /srv/a\n"  // line 15
    "        mountPath: /work\n"
    "  network:\n"
    "    default: deny\n"
    "    grants:\n"
    "      - host: example.com\n"  // line 20
    "        ports: [443]\n"
    "  limits:\n"
    "    cpu: \"2\"\n"
    "    memory: 4Gi\n"
    "  onViolation: log\n";  // line 25

// One refusal case. The fields are filled by aggregate initialization in the order from, to, want.
struct Case {
    std::string from;  // a whole line of the base, without its line feed
    std::string to;    // what replaces it (may span lines)
    std::string want;  // the message
};

// Builds the variant text. Appending the line feed to from makes the match end at a line end, and
// every line of kBase, the last included, ends in one. The replacement gets its own line feed, so
// a multi-line to such as "    workdir: /work\n    allow: [X]" inserts whole lines. If from is
// missing, the text comes back unchanged after a recorded failure, which usually adds an
// "accepted" failure too.
std::string edit(const Case& c) {
    std::string text(kBase);
    const std::string from = c.from + "\n";
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << c.from;
    // Searching again from one past the first hit proves the line is unique, so an edit cannot
    // land on a line other than the intended one.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << c.from << " occurs twice";
    if (at != std::string::npos) text.replace(at, from.size(), c.to + "\n");
    return text;
}

// Every case runs even after one fails, so a single run lists all wrong messages, each with the
// edited text that was parsed.
void expectRefused(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::string text = edit(c);
        auto parsed = Parse(text);
        // A successful parse is itself the failure; continue avoids calling error() on a result
        // that holds a value.
        if (parsed) {
            ADD_FAILURE() << "accepted:\n" << text;
            continue;
        }
        // The whole message must match, including the "yaml: " prefix, line numbers and truncated
        // values.
        EXPECT_EQ(parsed.error().message(), c.want) << text;
    }
}

// Every refusal case relies on the base alone being accepted, so that the edited line is what
// causes each refusal.
TEST(Refused, BaseDefinitionIsValid) {
    // Parse runs a second time only when the assertion fails, to print its message.
    ASSERT_TRUE(Parse(kBase)) << Parse(kBase).error().message();
}

TEST(Refused, DecodingErrors) {
    // This is the header plus the two-space indent of the first entry. Further entries in one
    // message are joined by "\n  ", as the LANG case shows.
    const std::string u = "yaml: unmarshal errors:\n  ";
    expectRefused({
        {"        mountPath: /work", "        mountpath: /work",
         u + "line 16: field mountpath not found in type config.FSGrant"},
        {"    workdir: /work", "    workdir: /work\n    allow: [X]",
         u + "line 10: field allow not found in type config.Agent"},
        {"  name: demo", "  name: demo\n  name: other",
         u + "line 5: mapping key \"name\" already defined at line 4"},
        {"      set: {LANG: C}", "      set: {LANG: C, A: 1, LANG: D, LANG: E}",
         u + "line 11: mapping key \"LANG\" already defined at line 11\n  "
             "line 11: mapping key \"LANG\" already defined at line 11"},
        {"    workdir: /work", "    workdir: [/work]",
         u + "line 9: cannot unmarshal !!seq into string"},
        {"    command: [sh]", "    command: {sh: x}",
         u + "line 8: cannot unmarshal !!map into []string"},
        {"    command: [sh]", "    command: sh",
         u + "line 8: cannot unmarshal !!str `sh` into []string"},
        {"        ports: [443]", "        ports: [443]\n      - 7",
         u + "line 22: cannot unmarshal !!int `7` into config.NetGrant"},
        {"        ports: [443]", "        ports: [https]",
         u + "line 21: cannot unmarshal !!str `https` into int"},
        {"        ports: [443]", "        ports: [\"443\"]",
         u + "line 21: cannot unmarshal !!str `443` into int"},
        {"        ports: [443]", "        ports: [443.5]",
         u + "line 21: cannot unmarshal !!float `443.5` into int"},
        {"        ports: [443]", "        ports: [true]",
         u + "line 21: cannot unmarshal !!bool `true` into int"},
        {"        ports: [443]", "        ports: [99999999999999999999]",
         u + "line 21: cannot unmarshal !!int `9999999...` into int"},
        {"        ports: [443]", "        ports: [a long text here]",
         u + "line 21: cannot unmarshal !!str `a long ...` into int"},
        {"      - host: example.com", "      - host: {name: example.com}",
         u + "line 20: cannot unmarshal !!map into string"},
    });
}

TEST(Refused, ReaderErrors) {
    expectRefused({
        {"  name: demo", "  name: demo: x",
         "yaml: line 4: mapping values are not allowed in this context"},
        {"    command: [sh]", "    command: [sh", "yaml: line 9: did not find expected ',' or ']'"},
        {"  image: busybox", "  image: *nowhere", "yaml: unknown anchor 'nowhere' referenced"},
        {"    command: [sh]", "    command: &c [sh, *c]", "yaml: anchor 'c' value contains itself"},
        {"  image: busybox", "  image: busybox\n  <<: [a]",
         "yaml: map merge requires map or sequence of maps as the value"},
    });
}

// Decoding does not stop at the first problem. The misspelled metadata key, the sequence given as
// image and both bad ports are collected into one message in document order, while the valid port
// 1 between x and y adds nothing. No validation message appears, because decoding already failed.
TEST(Refused, EveryProblemOfTheDocumentInOneError) {
    auto parsed = Parse(
        "apiVersion: boxwarden/v1\n"
        "kind: Sandbox\n"
        "metdata: {name: x}\n"
        "spec:\n"
        "  image: [a]\n"
        "  network: {default: deny, grants: [{host: a, ports: [x, 1, y]}]}\n");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              "yaml: unmarshal errors:\n"
              "  line 3: field metdata not found in type config.Sandbox\n"
              "  line 5: cannot unmarshal !!seq into string\n"
              "  line 6: cannot unmarshal !!str `x` into int\n"
              "  line 6: cannot unmarshal !!str `y` into int");
}

TEST(Refused, NoDocument) {
    // Empty input, a lone comment and blank lines hold no document, and each is refused with the
    // bare message EOF rather than read as an empty definition.
    for (std::string_view text : {"", "# only a comment\n", "\n\n"}) {
        auto parsed = Parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), "EOF");
    }
}

TEST(Refused, OnlyTheFirstDocumentCounts) {
    // A leading "---" is accepted, and the broken flow sequence after the second "---" is never
    // read, so the first document parses cleanly.
    const std::string two = "---\n" + std::string(kBase) + "---\nthis: [is not, read\n";
    auto parsed = Parse(two);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Metadata.Name, "demo");

    // The first document decides alone: one holding only apiVersion: v2 is refused by the
    // apiVersion rule, though a valid definition follows it.
    auto second = Parse("apiVersion: v2\n---\n" + std::string(kBase));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), R"(apiVersion must be "boxwarden/v1", got "v2")");
}

TEST(Refused, ExcessiveAliasingFailsFast) {
    // Each level refers nine times to the one before: a billion strings once
    // expanded, a few hundred bytes as written.
    std::string text(kBase);
    // Level 0 holds nine plain strings, and level i is nine aliases of level i-1, so x9 alone
    // stands for 9^10 = 3,486,784,401 strings. These keys sit at the top level where no field
    // named x0 exists, yet the expected message is the aliasing one, not an unknown-field one.
    text += "x0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 10; ++i) {
        text += fmt::format("x{}: &l{} [", i, i);
        // The ternary puts ", " before every alias but the first, giving for example "x1: &l1
        // [*l0, *l0, ..., *l0]" with nine entries.
        for (int j = 0; j < 9; ++j) text += fmt::format("{}*l{}", j ? ", " : "", i - 1);
        text += "]\n";
    }
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed);
    // Only the start is compared, so any detail after it may change without breaking the test.
    EXPECT_TRUE(parsed.error().message().starts_with("yaml: document contains excessive aliasing"))
        << parsed.error().message();
}

// Validation messages carry no "yaml: " prefix and name the field by its path. Overlong values are
// shown as their first twelve characters plus the ellipsis U+2026, so "A VERY LONG VARIABLE NAME"
// appears as "A VERY LONG ". A null scalar (~) reaches validation as an empty string, as the kind
// and workdir cases show. For image, NBSP, ideographic space and a carriage return count as
// spaces.
TEST(Refused, ValidationSteps) {
    // This is one character over the 50-character limit the name message states, and it is shown
    // as twelve a's.
    const std::string longName(51, 'a');
    // Shared tail of the host message. A scheme, a port, a path, a bare "*" and a label ending in
    // a hyphen are each refused with it.
    const std::string host =
        R"(: want a hostname such as api.example.com (no https://, no path), optionally with a leading "*." for subdomains)";
    // Shared tail of the name message. It is given for upper case, a leading or trailing hyphen,
    // the empty string and a non-ASCII letter, the last shown decoded as "démo".
    const std::string name =
        ": use lowercase letters, digits and hyphens, starting and ending with a letter or digit, "
        "at most 50 "
        "characters";
    // Mount paths are cleaned before checking: a trailing slash goes, "/./" and "x/.." collapse,
    // and the cleaned form is shown. Overlap is judged by whole path elements, so /w beside /work
    // passes while /work/./sub overlaps grant 0. Port 4294967739 is 2^32 + 443 and is still
    // reported whole. 6M is 6,000,000 bytes, below 6Mi = 6,291,456. 8388608Ti and
    // 9223372036854775808 both equal 2^63, one past the largest signed 64-bit value.
    expectRefused({
        {"apiVersion: boxwarden/v1", "apiVersion: boxwarden/v2",
         R"(apiVersion must be "boxwarden/v1", got "boxwarden/v2")"},
        {"apiVersion: boxwarden/v1", "apiVersion: olk/v2",
         R"(apiVersion must be "boxwarden/v1", got "olk/v2")"},
        {"kind: Sandbox", "kind: Pod", R"(kind must be "Sandbox", got "Pod")"},
        {"kind: Sandbox", "kind: ~", R"(kind must be "Sandbox", got "")"},
        {"  name: demo", "  name: " + longName, "metadata.name \"aaaaaaaaaaaa\u2026\"" + name},
        {"  name: demo", "  name: Demo", "metadata.name \"Demo\"" + name},
        {"  name: demo", "  name: -demo", "metadata.name \"-demo\"" + name},
        {"  name: demo", "  name: demo-", "metadata.name \"demo-\"" + name},
        {"  name: demo", "  name: \"\"", "metadata.name \"\"" + name},
        {"  name: demo", "  name: \"d\\u00e9mo\"", "metadata.name \"démo\"" + name},
        {"  image: busybox", "  image: \" \\t\"",
         "spec.image is required and must not contain spaces"},
        {"  image: busybox", "  image: \"\\u00a0\\u3000\"",
         "spec.image is required and must not contain spaces"},
        {"  image: busybox", "  image: busy box",
         "spec.image is required and must not contain spaces"},
        {"  image: busybox", "  image: \"busybox\\r\"",
         "spec.image is required and must not contain spaces"},
        {"    command: [sh]", "    command: []", "spec.agent.command is required"},
        {"    command: [sh]", "    command: [\" \", sh]", "spec.agent.command is required"},
        {"    command: [sh]", "    command: [\"\\u2003\\n\"]", "spec.agent.command is required"},
        {"    workdir: /work", "    workdir: work",
         "spec.agent.workdir must be an absolute container path, e.g. /work"},
        {"    workdir: /work", "    workdir: ~",
         "spec.agent.workdir must be an absolute container path, e.g. /work"},
        {"      set: {LANG: C}", "      set: {1LANG: C}",
         R"(agent.env.set key "1LANG" is not an environment variable name)"},
        {"      set: {LANG: C}", "      set: {LANG-X: C}",
         R"(agent.env.set key "LANG-X" is not an environment variable name)"},
        {"      set: {LANG: C}", "      set: {\"A VERY LONG VARIABLE NAME\": C}",
         "agent.env.set key \"A VERY LONG \u2026\" is not an environment variable name"},
        {"      set: {LANG: C}", "      set: {http_proxy: x}",
         "agent.env.set: http_proxy is set by the sandbox itself (traffic goes through its proxy)"},
        {"      secrets: [TOKEN]", "      secrets: [sk-12345]",
         R"(agent.env.secrets entry "sk-12345" is not an environment variable NAME (the value is entered in the application or with `boxwarden secret set`, never in the definition))"},
        {"      secrets: [TOKEN]", "      secrets: [NO_PROXY]",
         "agent.env.secrets: NO_PROXY is set by the sandbox itself"},
        {"      secrets: [TOKEN]", "      secrets: [TOKEN, KEY, TOKEN]",
         "agent.env.secrets: TOKEN is listed twice"},
        {"      secrets: [TOKEN]", "      secrets: [LANG]",
         "agent.env: LANG is both a secret and a fixed setting; keep one"},
        {"      - hostPath: /srv/a", "      - hostPath: \"  \"",
         "filesystem.grants[0].hostPath is required"},
        {"        mountPath: /work", "        mountPath: /work\n        mode: rx",
         "filesystem.grants[0].mode must be rw or ro"},
        {"        mountPath: /work", "        mountPath: /work\n        log: all",
         "filesystem.grants[0].log must be full, metadata or off"},
        {"        mountPath: /work", "        mountPath: work",
         "filesystem.grants[0].mountPath must be an absolute container path, e.g. /work"},
        {"        mountPath: /work", "        mountPath: /c:/work",
         R"(filesystem.grants[0].mountPath must not contain ':' or '\')"},
        {"        mountPath: /work", "        mountPath: '/work\\x'",
         R"(filesystem.grants[0].mountPath must not contain ':' or '\')"},
        {"        mountPath: /work", "        mountPath: /run",
         "filesystem.grants[0].mountPath /run collides with /run/boxwarden, which the sandbox "
         "itself uses"},
        {"        mountPath: /work", "        mountPath: /",
         "filesystem.grants[0].mountPath / collides with /proc, which the sandbox itself uses"},
        {"        mountPath: /work", "        mountPath: /home/node/src/",
         "filesystem.grants[0].mountPath /home/node/src collides with /home/node, which the "
         "sandbox itself uses"},
        {"        mountPath: /work", "        mountPath: /x/../usr/local/bin/boxwarden",
         "filesystem.grants[0].mountPath /usr/local/bin/boxwarden collides with "
         "/usr/local/bin/boxwarden, which "
         "the sandbox itself uses"},
        {"        mountPath: /work",
         "        mountPath: /work\n      - {hostPath: /srv/b, mountPath: /w}\n"
         "      - {hostPath: /srv/c, mountPath: /work/./sub}",
         "filesystem.grants[2].mountPath /work/sub and grants[0].mountPath /work overlap; give "
         "each folder its "
         "own place"},
        {"    default: deny", "    default: allow",
         R"(network.default must be "deny" (v1 supports default-deny only))"},
        {"  network:", "  networks:",
         "yaml: unmarshal errors:\n  line 17: field networks not found in type config.Spec"},
        {"        ports: [443]", "        ports: []",
         "network.grants[0]: host and ports are required"},
        {"      - host: example.com", "      - host: \"\"",
         "network.grants[0]: host and ports are required"},
        {"      - host: example.com", "      - host: https://example.com",
         "network.grants[0].host \"https://example.com\"" + host},
        {"      - host: example.com", "      - host: example.com:443",
         "network.grants[0].host \"example.com:443\"" + host},
        {"      - host: example.com", "      - host: example.com/api",
         "network.grants[0].host \"example.com/api\"" + host},
        {"      - host: example.com", "      - host: '*'", "network.grants[0].host \"*\"" + host},
        {"      - host: example.com", "      - host: a-.example.com",
         "network.grants[0].host \"a-.example.com\"" + host},
        {"      - host: example.com", "      - host: a.very.long.host.name.example.com/x",
         "network.grants[0].host \"a.very.long.\u2026\"" + host},
        {"        ports: [443]", "        ports: [443, 0]",
         "network.grants[0]: port 0 is not between 1 and 65535"},
        {"        ports: [443]", "        ports: [65536]",
         "network.grants[0]: port 65536 is not between 1 and 65535"},
        {"        ports: [443]", "        ports: [4294967739]",
         "network.grants[0]: port 4294967739 is not between 1 and 65535"},
        {"        ports: [443]", "        ports: [443]\n        log: full",
         R"(network.grants[0].log must be "metadata")"},
        {"    cpu: \"2\"", "    cpu: 0.009",
         R"(limits.cpu "0.009": want a number of CPUs between 0.01 and 1024, e.g. 2 or 0.5)"},
        {"    cpu: \"2\"", "    cpu: 1024.5",
         R"(limits.cpu "1024.5": want a number of CPUs between 0.01 and 1024, e.g. 2 or 0.5)"},
        {"    cpu: \"2\"", "    cpu: two",
         R"(limits.cpu "two": want a number of CPUs between 0.01 and 1024, e.g. 2 or 0.5)"},
        {"    cpu: \"2\"", "    cpu: .nan",
         R"(limits.cpu ".nan": want a number of CPUs between 0.01 and 1024, e.g. 2 or 0.5)"},
        {"    cpu: \"2\"", "    cpu: 2 cpus",
         R"(limits.cpu "2 cpus": want a number of CPUs between 0.01 and 1024, e.g. 2 or 0.5)"},
        {"    cpu: \"2\"", "    cpu: 1e400",
         R"(limits.cpu "1e400": want a number of CPUs between 0.01 and 1024, e.g. 2 or 0.5)"},
        {"    cpu: \"2\"", "    cpu: 0.000000000000000000000001",
         "limits.cpu \"0.0000000000\u2026\": want a number of CPUs between 0.01 and 1024, e.g. 2 "
         "or 0.5"},
        {"    memory: 4Gi", "    memory: 6M",
         R"(limits.memory "6M": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: 512mi",
         R"(limits.memory "512mi": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: 512 Mi",
         R"(limits.memory "512 Mi": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: 512MiB",
         R"(limits.memory "512MiB": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: +512Mi",
         R"(limits.memory "+512Mi": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: .5Gi",
         R"(limits.memory ".5Gi": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: 1.00000000000000000000000001Ki",
         "limits.memory \"1.0000000000\u2026\": want an amount of at least 6Mi, e.g. 512Mi or 4Gi"},
        {"    memory: 4Gi", "    memory: 8388608Ti",
         R"(limits.memory "8388608Ti": want an amount of at least 6Mi, e.g. 512Mi or 4Gi)"},
        {"    memory: 4Gi", "    memory: 9223372036854775808",
         "limits.memory \"9223372036854775808\": want an amount of at least 6Mi, e.g. 512Mi or "
         "4Gi"},
        {"  onViolation: log", "  onViolation: block",
         R"(spec.onViolation must be "log" (denied attempts are always blocked and recorded))"},
        // The first failing rule wins.
        {"kind: Sandbox", "kind: Pod\n# and a bad name below",
         R"(kind must be "Sandbox", got "Pod")"},
    });
}

// Removing the section leaves network.default empty. The empty value gets the same message as
// "allow", so the network section cannot be left out.
TEST(Refused, MissingNetworkSection) {
    std::string text(kBase);
    // Erases from "  network:" up to but not including "  limits:", removing the five network
    // lines. Both texts occur in kBase, so neither find fails.
    text.erase(text.find("  network:"), text.find("  limits:") - text.find("  network:"));
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(),
              R"(network.default must be "deny" (v1 supports default-deny only))");
}

}  // namespace
}  // namespace boxwarden::config
