// The canonical text of whole definitions, compared byte for byte with the
// files under testdata/: NAME.yaml is what a user wrote, NAME.golden what we store.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "config/config.h"

namespace boxwarden::config {
namespace {

// Checks that writing a definition yields one fixed canonical text. For each named pair under
// testdata/, the .yaml file is parsed, and YAML() must reproduce the .golden file byte for byte.
// Parsing that output must give an equal Sandbox whose text is the same again. Other tests build a
// Sandbox by hand to pin the layout, show Validate clearing Allow, and show the writer refusing
// invalid UTF-8. testdata() reads relative to BOXWARDEN_SOURCE_DIR, and a missing file fails the
// test and yields an empty string.
std::string testdata(const std::string& name) {
    auto data = readFile(std::string(BOXWARDEN_SOURCE_DIR) + "/tests/config/testdata/" + name);
    EXPECT_TRUE(data.has_value()) << name;
    return data.value_or("");
}

class Golden : public testing::TestWithParam<const char*> {};

TEST_P(Golden, WritesTheCanonicalTextAndReadsItBack) {
    const std::string name = GetParam();
    const std::string want = testdata(name + ".golden");

    auto parsed = Parse(testdata(name + ".yaml"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto text = parsed->YAML();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, want);

    // The second parse and write show the golden text is a fixed point: reading it loses nothing
    // and writing it changes nothing.
    auto again = Parse(*text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *parsed);
    EXPECT_EQ(again->YAML().value_or(""), want);
}

INSTANTIATE_TEST_SUITE_P(Definitions, Golden,
                         testing::Values("minimal", "full", "quoting", "multiline", "many"));

// The example definition, line by line: its layout is what every stored
// definition looks like.
TEST(Golden, ExampleDefinition) {
    // Brace lists follow field order: a filesystem grant is hostPath, mountPath, mode, log; a
    // network grant is host, ports, log; limits are cpu, memory.
    Sandbox s;
    s.APIVersion = "boxwarden/v1";
    s.Kind = "Sandbox";
    s.Metadata.Name = "demo";
    s.Spec.Image = "boxwarden/agent-claude-code:latest";
    s.Spec.Agent.Command = {"claude"};
    s.Spec.Agent.Workdir = "/work";
    s.Spec.Agent.Env.Set = {{"LANG", "C.UTF-8"}};
    s.Spec.Agent.Env.Secrets = {"API_CREDENTIAL"};
    s.Spec.Filesystem.Grants = {{"/home/user/project", "/work", "rw", "full"}};
    s.Spec.Network.Default = "deny";
    s.Spec.Network.Grants = {{"*.corp.internal", {443}, "metadata"}};
    s.Spec.Limits = {"2", "4Gi"};
    s.Spec.OnViolation = "log";

    // The layout uses four-space indentation, with sequence items indented under their key.
    // '*.corp.internal' is single-quoted because a plain scalar starting with * would read as an
    // alias. "2" is double-quoted so it reads back as a string.
    EXPECT_EQ(s.YAML().value_or(""),
              "apiVersion: boxwarden/v1\n"
              "kind: Sandbox\n"
              "metadata:\n"
              "    name: demo\n"
              "spec:\n"
              "    image: boxwarden/agent-claude-code:latest\n"
              "    agent:\n"
              "        command:\n"
              "            - claude\n"
              "        workdir: /work\n"
              "        env:\n"
              "            set:\n"
              "                LANG: C.UTF-8\n"
              "            secrets:\n"
              "                - API_CREDENTIAL\n"
              "    filesystem:\n"
              "        grants:\n"
              "            - hostPath: /home/user/project\n"
              "              mountPath: /work\n"
              "              mode: rw\n"
              "              log: full\n"
              "    network:\n"
              "        default: deny\n"
              "        grants:\n"
              "            - host: '*.corp.internal'\n"
              "              ports:\n"
              "                - 443\n"
              "              log: metadata\n"
              "    limits:\n"
              "        cpu: \"2\"\n"
              "        memory: 4Gi\n"
              "    onViolation: log\n");
}

TEST(Golden, AllowIsAcceptedAndNeverWritten) {
    Sandbox s = Parse(testdata("full.yaml")).value();
    // Clearing Set and Secrets leaves Allow as the only content of env.
    s.Spec.Agent.Env = {};
    s.Spec.Agent.Env.Allow = {"X"};
    // Validate changes the record: Allow passes and is then emptied, so env is written as an empty
    // flow mapping.
    ASSERT_TRUE(s.Validate());
    EXPECT_TRUE(s.Spec.Agent.Env.Allow.empty());
    EXPECT_NE(s.YAML().value().find("        env: {}\n"), std::string::npos);
}

TEST(Golden, InvalidUTF8IsTheWritersError) {
    Sandbox s = Parse(testdata("full.yaml")).value();
    // Byte 0xff cannot appear in UTF-8, and the message shows it escaped as \xff.
    s.Spec.Agent.Command.push_back("bad \xff byte");
    auto text = s.YAML();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "yaml: cannot write invalid UTF-8 text \"bad \\xff byte\"");
}

}  // namespace
}  // namespace boxwarden::config
