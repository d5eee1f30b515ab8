// apply, plan and export as a user runs them: the real program on a private
// store file, compared byte for byte.
#include <fmt/format.h>

#include <map>

#include "cli_defs/harness.h"

namespace boxwarden::testing {
namespace {

// A hand-written definition: comments, flow style, unquoted cpu.
constexpr const char* kDefinition = R"(# the demo sandbox
apiVersion: boxwarden/v1
kind: Sandbox
metadata: {{name: demo}}
spec:
  image: {image}
  agent:
    command: ["sh", "-c", "sleep 1"]
    workdir: /work/
    env:
      set: {{LANG: C.UTF-8}}
      secrets: [{secrets}]
  filesystem:
    grants:
      - {{hostPath: {host}, mountPath: /work}}
  network:
    default: deny
    grants:
      - host: "*.example.com"
        ports: [443]
  limits:
    cpu: 2
)";

// The same definition in another layout: key order, quoting and comments
// differ, the record does not.
constexpr const char* kReformatted = R"(kind: "Sandbox"
apiVersion: 'boxwarden/v1'
spec:
  limits: {{cpu: "2"}}   # two CPUs
  network:
    grants: [{{ports: [443], host: '*.example.com', log: metadata}}]
    default: "deny"
  filesystem: {{grants: [{{mountPath: /work, hostPath: "{host}", mode: rw}}]}}
  agent:
    env: {{secrets: [API_KEY], set: {{"LANG": "C.UTF-8"}}}}
    workdir: /work
    command:
      - sh
      - -c
      - sleep 1
  image: busybox:latest
metadata:
  name: demo
)";

// export prints this form and apply compares against it. It uses four-space indents, fills in
// defaults (mode rw, log full and metadata, memory "", onViolation log) and quotes cpu. The
// {secrets} slot opens a line and must end with a line feed, because the filesystem line follows
// it directly.
constexpr const char* kCanonical = R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata:
    name: demo
spec:
    image: {image}
    agent:
        command:
            - sh
            - -c
            - sleep 1
        workdir: /work
        env:
            set:
                LANG: C.UTF-8
            secrets:
{secrets}    filesystem:
        grants:
            - hostPath: {host}
              mountPath: /work
              mode: rw
              log: full
    network:
        default: deny
        grants:
            - host: '*.example.com'
              ports:
                - 443
              log: metadata
    limits:
        cpu: "2"
        memory: ""
    onViolation: log
)";

// The fixture builds numbered definition files from kDefinition and the matching canonical text.
// It can also store raw text for "demo" without going through apply. It formats expected diffs in
// the program's two-character prefixes.
class Definitions : public Sandboxed {
  protected:
    // Numbers each written file, so every definition() call gets its own name (sandbox1.yaml,
    // sandbox2.yaml, ...).
    int files = 0;

    // Each call writes a file of its own, so a table can hold several.
    std::string definition(const std::string& image = "busybox:latest",
                           const std::string& secrets = "API_KEY", std::string host = "") {
        // The grant defaults to the fixture's project folder, which exists, so apply accepts it.
        if (host.empty()) host = project.string();
        // The template uses doubled braces for YAML flow maps, which fmt turns into single braces.
        // fmt::runtime is needed because the format string is only chosen at run time here.
        return writeDefinition(fmt::format("sandbox{}.yaml", ++files),
                               fmt::format(fmt::runtime(kDefinition), fmt::arg("image", image),
                                           fmt::arg("secrets", secrets), fmt::arg("host", host)));
    }

    std::string canonical(const std::string& image = "busybox:latest",
                          const std::vector<std::string>& secrets = {"API_KEY"}) {
        std::string list;
        // Each secret becomes one list item indented 16 spaces and ending in a line feed, as the
        // canonical layout needs.
        for (const auto& s : secrets) list += "                - " + s + "\n";
        return fmt::format(fmt::runtime(kCanonical), fmt::arg("image", image),
                           fmt::arg("secrets", list), fmt::arg("host", project.string()));
    }

    // Stores `spec` as the text of "demo" directly, as another program could.
    void storeText(const std::string& spec) {
        // This writes through the store directly, so apply's canonical rewriting is bypassed and
        // the text is kept exactly as given.
        auto st = openStore();
        ASSERT_TRUE(st->SaveSandbox({.Name = "demo",
                                     .Spec = spec,
                                     .Create = true,
                                     .Declared = {},
                                     .SetSecrets = {},
                                     .ClearSecrets = {}}));
    }

    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        // Text after the last line feed is dropped: "a\nb" gives only {"a"}. A "\r" before a line
        // feed stays at the end of its line.
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // The diff of `text` against itself after `edits`: each line that an edit
    // names shows as its removal and then its replacement (none when the
    // replacement is empty); every other line is kept.
    static std::string diffOf(const std::string& text,
                              const std::map<std::string, std::string>& edits = {}) {
        // For example, text "x\ny\n" with the edit {"y", "z"} gives "    x\n  - y\n  + z\n".
        std::string out;
        for (const auto& line : lines(text)) {
            if (auto it = edits.find(line); it != edits.end()) {
                out += "  - " + line + "\n";
                if (!it->second.empty()) out += "  + " + it->second + "\n";
            } else {
                out += "    " + line + "\n";
            }
        }
        return out;
    }
};

// The same file is applied three times in a row. The first creates the record, the second changes
// nothing, and a changed image makes the third print a diff.
TEST_F(Definitions, ApplyCreatesThenKeepsThenUpdates) {
    const auto file = definition();
    auto ran = run({"apply", "-f", file});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "sandbox \"demo\" created\n");
    EXPECT_EQ(ran.err, "");

    ran = run({"export", "demo"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, canonical());

    ran = run({"apply", "-f", file});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "sandbox \"demo\" unchanged\n");
    EXPECT_EQ(ran.err, "");

    // The "--f=" form is checked here. The diff shows only the image line replaced.
    ran = run({"apply", "--f=" + definition("busybox:1.36")});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out,
              "sandbox \"demo\" updated:\n" +
                  diffOf(canonical(), {{"    image: busybox:latest", "    image: busybox:1.36"}}));
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(run({"export", "demo"}).out, canonical("busybox:1.36"));
}

TEST_F(Definitions, PlanShowsWhatApplyWouldDoAndWritesNothing) {
    const auto file = definition();
    auto ran = run({"plan", "-f", file});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::string created = "sandbox \"demo\" would be CREATED:\n";
    // With nothing stored yet, every canonical line appears as an addition.
    for (const auto& line : lines(canonical())) created += "  + " + line + "\n";
    EXPECT_EQ(ran.out, created);
    // export failing with status 1 shows that plan stored nothing.
    EXPECT_EQ(run({"export", "demo"}).status, 1) << "plan stored the definition";

    ASSERT_EQ(run({"apply", "-f", file}).status, 0);
    const auto gone = (root / "gone").string();
    struct Case {
        const char* name;
        std::string file;
        std::string out, err;
    };
    // A reformatted record gives "no changes", since layout, quoting and explicitly written
    // defaults do not count. A missing host folder still produces a diff with status 0, plus a
    // note on standard error.
    const Case cases[] = {
        {"same record in another layout",
         writeDefinition("other.yaml", fmt::format(fmt::runtime(kReformatted),
                                                   fmt::arg("host", project.string()))),
         "sandbox \"demo\": no changes\n", ""},
        {"changed image", definition("busybox:1.36"),
         "sandbox \"demo\" would be UPDATED:\n" +
             diffOf(canonical(), {{"    image: busybox:latest", "    image: busybox:1.36"}}),
         ""},
        {"missing host folder", definition("busybox:latest", "API_KEY", gone),
         "sandbox \"demo\" would be UPDATED:\n" +
             diffOf(canonical(), {{"            - hostPath: " + project.string(),
                                   "            - hostPath: " + gone}}),
         "note: apply would refuse this definition: filesystem.grants[0].hostPath \"" + gone +
             "\": the folder does not exist or cannot be read on this machine\n"},
    };
    for (const auto& c : cases) {
        ran = run({"plan", "-f", c.file});
        EXPECT_EQ(ran.status, 0) << c.name << ran.err;
        EXPECT_EQ(ran.out, c.out) << c.name;
        EXPECT_EQ(ran.err, c.err) << c.name;
        // After each plan, the store still holds the text of the first apply.
        EXPECT_EQ(run({"export", "demo"}).out, canonical()) << c.name;
    }

    // What plan only notes, apply refuses, and the store keeps what it had.
    ran = run({"apply", "-f", definition("busybox:latest", "API_KEY", gone)});
    // The same folder check that plan only notes makes apply fail with status 1, and nothing is
    // written.
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "boxwarden: filesystem.grants[0].hostPath \"" + gone +
                           "\": the folder does not exist or cannot be read on this machine\n");
    EXPECT_EQ(run({"export", "demo"}).out, canonical());
}

TEST_F(Definitions, StoredTextOutsideTheCanonicalFormIsShownAndRewritten) {
    // A text as an older program may have stored it: valid, not canonical,
    // without a final line feed.
    const std::string old = fmt::format(
        "apiVersion: olk/v1\nkind: Sandbox\nmetadata: {{name: demo}}\nspec:\n  image: "
        "busybox:latest\n"
        "  agent: {{command: [sh, -c, sleep 1], workdir: /work, env: {{set: {{LANG: C.UTF-8}}, "
        "secrets: [API_KEY]}}}}\n  filesystem: {{grants: [{{hostPath: {}, mountPath: /work}}]}}\n"
        "  network: {{default: deny, grants: [{{host: '*.example.com', ports: [443]}}]}}\n"
        "  limits: {{cpu: '2'}}",
        project.string());
    storeText(old);
    auto ran = run({"export", "demo"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, old) << "export adds or drops nothing";

    ran = run({"plan", "-f", definition()});
    // The diff starts by removing the stored text's first line.
    EXPECT_TRUE(ran.out.starts_with("sandbox \"demo\" would be UPDATED:\n  - apiVersion: olk/v1\n"))
        << ran.out;
    ran = run({"apply", "-f", definition()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("sandbox \"demo\" updated:\n")) << ran.out;
    EXPECT_EQ(run({"export", "demo"}).out, canonical());
    // Once apply has rewritten the record in canonical form, applying the same file again reports
    // it unchanged.
    EXPECT_EQ(run({"apply", "-f", definition()}).out, "sandbox \"demo\" unchanged\n");
}

TEST_F(Definitions, DiffShowsControlCharactersOfTheStoredTextEscaped) {
    // A stored text is not necessarily canonical (an adopted store, another
    // program's row): its control characters must not reach the terminal.
    const std::string stored =
        "apiVersion: boxwarden/v1\r\nkind: Sandbox\x1b]0;TITLE\x07\x1b[2J\n"
        "metadata: {name: demo}\x1b[8m\nspec: \xC2\x9B"
        "2J\xE2\x80\xA8\x7f\n";
    storeText(stored);
    // These are the same lines with each control character in escapeControls' form; BEL appears as
    // \a.
    const std::string removed =
        "  - apiVersion: boxwarden/v1\\r\n"
        "  - kind: Sandbox\\x1b]0;TITLE\\a\\x1b[2J\n"
        "  - metadata: {name: demo}\\x1b[8m\n"
        "  - spec: \\u009b2J\\u2028\\x7f\n";
    for (const char* command : {"plan", "apply"}) {
        const auto ran = run({command, "-f", definition()});
        EXPECT_EQ(ran.status, 0) << command << ran.err;
        EXPECT_NE(ran.out.find(removed), std::string::npos) << command << ran.out;
        // No raw CR, ESC, BEL or DEL byte may reach the output.
        EXPECT_EQ(ran.out.find_first_of("\r\x1b\x07\x7f"), std::string::npos) << command;
    }
}

TEST_F(Definitions, ApplyDropsTheValuesOfSecretsNoLongerDeclared) {
    // "API_KEY, OTHER" fills the flow list, so two secrets are declared.
    ASSERT_EQ(run({"apply", "-f", definition("busybox:latest", "API_KEY, OTHER")}).status, 0);
    // The value comes from standard input. The stored value is "one", without the line feed.
    ASSERT_EQ(run({"secret", "set", "demo", "API_KEY"}, "one\n").status, 0);
    ASSERT_EQ(run({"secret", "set", "demo", "OTHER"}, "two\n").status, 0);

    auto ran = run({"apply", "-f", definition()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The new definition removes the OTHER line from the diff with no replacement. The store also
    // drops OTHER's value, while API_KEY keeps "one".
    EXPECT_EQ(ran.out, "sandbox \"demo\" updated:\n" +
                           diffOf(canonical("busybox:latest", {"API_KEY", "OTHER"}),
                                  {{"                - OTHER", ""}}));
    auto st = openStore();
    EXPECT_EQ(*st->SecretNames("demo"), std::vector<std::string>{"API_KEY"});
    EXPECT_EQ(**st->GetSecret("demo", "API_KEY"), "one");
}

TEST_F(Definitions, UsageAndLookupErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of standard error
    };
    // Command usage errors exit with 1 and a "boxwarden:" prefix, and plan still asks for -f when
    // given only a word. Flag errors exit with 2 and print the flag message followed by "Usage of
    // <command>:".
    const Case cases[] = {
        {{"apply"}, 1, "boxwarden: apply: -f <sandbox.yaml> is required\n"},
        {{"plan", "extra"}, 1, "boxwarden: plan: -f <sandbox.yaml> is required\n"},
        {{"export"}, 1, "boxwarden: export: pass a sandbox name\n"},
        {{"export", "demo", "other"}, 1, "boxwarden: export: pass a sandbox name\n"},
        {{"export", "nope"}, 1, "boxwarden: sandbox \"nope\" not found in the store\n"},
        {{"apply", "-x"}, 2, "flag provided but not defined: -x\nUsage of apply:\n"},
        {{"plan", "-f"}, 2, "flag needs an argument: -f\nUsage of plan:\n"},
        {{"export", "-f", "x"}, 2, "flag provided but not defined: -f\nUsage of export:\n"},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status, c.status) << c.args[0];
        // Only the start is compared, because flag errors are followed by the full option list.
        EXPECT_TRUE(ran.err.starts_with(c.err)) << c.args[0] << ": " << ran.err;
        EXPECT_EQ(ran.out, "") << c.args[0];
    }
}

}  // namespace
}  // namespace boxwarden::testing
