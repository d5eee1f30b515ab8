// secret and login as a user runs them with piped input: what each stores,
// what each refuses (storing nothing), and that no value is ever shown.
#include <fmt/format.h>

#include "cli_defs/harness.h"

namespace boxwarden::testing {
namespace {

// Adds helpers that read back, in this process, what the commands stored, so a test can check the
// store itself and not only the printed output.
class Values : public Sandboxed {
  protected:
    // Stores a sandbox "demo" that declares the secrets A and then B.
    void applyDemo() {
        // The secrets are declared as B_LATE before A, so the list steps show that listing follows
        // the declared order and is not sorted; doubled braces are fmt escapes for the literal
        // YAML braces.
        const auto file = writeDefinition(
            "demo.yaml",
            fmt::format(
                "apiVersion: boxwarden/v1\nkind: Sandbox\nmetadata: {{name: demo}}\n"
                "spec:\n  image: busybox:latest\n"
                "  agent: {{command: [sh], workdir: /work, env: {{secrets: [B_LATE, A]}}}}\n"
                "  filesystem: {{grants: [{{hostPath: {}, mountPath: /work}}]}}\n"
                "  network: {{default: deny, grants: []}}\n",
                project.string()));
        const auto ran = run({"apply", "-f", file});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }

    // Only names the store reports come back, so a secret that was never set or was unset is
    // missing from the map rather than mapped to an empty string.
    std::map<std::string, std::string> storedSecrets(const std::string& sandbox) {
        auto st = openStore();
        std::map<std::string, std::string> out;
        const auto names = st->SecretNames(sandbox).value();
        for (const auto& name : names) out[name] = st->GetSecret(sandbox, name).value().value();
        return out;
    }

    // Keys are the server names as the store keeps them, and each value joins user and password as
    // "user:password" so one comparison checks both.
    std::map<std::string, std::string> storedLogins() {
        auto st = openStore();
        std::map<std::string, std::string> out;
        const auto logins = st->NetworkLogins().value();
        for (const auto& login : logins) {
            const auto full = st->GetNetworkLogin(login.Server).value().value();
            out[login.Server] = full.User + ":" + full.Password;
        }
        return out;
    }
};

// Each case must exit with 1 and print nothing on standard output; the data directory must still
// not exist afterwards, because its appearing would mean the store was opened before the arguments
// were checked.
TEST_F(Values, UsageErrorsComeBeforeTheStoreIsOpened) {
    const std::string secretUsage =
        "boxwarden: secret: usage: boxwarden secret set|unset <sandbox> <VAR> | boxwarden secret "
        "list <sandbox>\n";
    const std::string loginUsage =
        "boxwarden: login: usage: boxwarden login set <server> <user> | boxwarden login unset "
        "<server> | boxwarden login list\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"secret"}, secretUsage},
        {{"secret", "list"}, secretUsage},
        {{"login"}, loginUsage},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
        EXPECT_FALSE(fs::exists(dataDir)) << "the store was opened";
    }
}

// The steps share one store and run in order, so each one's expected output depends on what the
// earlier steps set or unset.
TEST_F(Values, SecretSetListUnset) {
    applyDemo();
    struct Step {
        std::vector<std::string> args;
        std::string input, out;
    };
    // Pads the name to 32 columns, then adds one space and the state: "A" becomes A, 31 spaces, a
    // space and "not set".
    const auto row = [](const char* name, const char* state) {
        return fmt::format("{:<32} {}\n", name, state);
    };
    // An extra argument to list is ignored, and unsetting a secret that was never set or was never
    // declared still succeeds silently; the input "a\r\n" is meant to be stored as "a".
    const Step steps[] = {
        {{"secret", "list", "demo"}, "", row("B_LATE", "not set") + row("A", "not set")},
        {{"secret", "set", "demo", "B_LATE"}, "  tok en\n", "secret B_LATE set for sandbox demo\n"},
        {{"secret", "list", "demo", "ignored"}, "", row("B_LATE", "set") + row("A", "not set")},
        {{"secret", "unset", "demo", "A"}, "", ""},           // never set
        {{"secret", "unset", "demo", "UNDECLARED"}, "", ""},  // not declared
        {{"secret", "set", "demo", "A"}, "a\r\n", "secret A set for sandbox demo\n"},
        {{"secret", "unset", "demo", "B_LATE"}, "", ""},
        {{"secret", "list", "demo"}, "", row("B_LATE", "not set") + row("A", "set")},
    };
    for (const auto& step : steps) {
        const auto ran = run(step.args, step.input);
        EXPECT_EQ(ran.status, 0) << step.args[1] << ": " << ran.err;
        EXPECT_EQ(ran.out, step.out) << step.args[1];
        EXPECT_EQ(ran.err, "") << step.args[1];
    }
    // B_LATE was unset again, so only A is left, and its value "a" shows that the carriage return
    // and line feed were not kept.
    EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{{"A", "a"}}));

    // A name longer than the column is written whole.
    const std::string longName(40, 'L');
    // A second sandbox whose only secret has a 40-character name; it needs no filesystem grants.
    ASSERT_EQ(run({"apply", "-f",
                   writeDefinition("long.yaml",
                                   fmt::format("apiVersion: boxwarden/v1\nkind: Sandbox\n"
                                               "metadata: {{name: long}}\nspec:\n  image: x\n"
                                               "  agent: {{command: [sh], workdir: /w, env: "
                                               "{{secrets: [{}]}}}}\n"
                                               "  network: {{default: deny}}\n",
                                               longName))})
                  .status,
              0);
    // Forty characters are more than the 32-column field, so there is no padding: the name is
    // followed by a single space and the state.
    EXPECT_EQ(run({"secret", "list", "long"}).out, longName + " not set\n");
}

// A is set to "kept" first, so that the end of the test can show that no refused command replaced
// it.
TEST_F(Values, SecretRefusalsStoreNothing) {
    applyDemo();
    ASSERT_EQ(run({"secret", "set", "demo", "A"}, "kept\n").status, 0);
    {
        auto st = openStore();
        // Saved straight through the store with a spec that cannot be parsed, skipping the checks
        // of apply, so the commands below meet an invalid stored definition.
        ASSERT_TRUE(st->SaveSandbox({.Name = "broken",
                                     .Spec = "spec: [unclosed\n",
                                     .Create = true,
                                     .Declared = {},
                                     .SetSecrets = {},
                                     .ClearSecrets = {}}));
    }
    struct Case {
        std::vector<std::string> args;
        std::string input, err;  // err: the start of standard error
    };
    // Input of only spaces, tabs and line feeds counts as empty, as does no input at all; the
    // messages about "broken" end in parser detail, which is why only their start is compared.
    const Case cases[] = {
        {{"secret", "set", "demo", "C"},
         "s3kr1t\n",
         "boxwarden: secret C is not declared in spec.agent.env.secrets of \"demo\"\n"},
        {{"secret", "set", "demo", "A"}, " \t\n \n", "boxwarden: secret A: empty value\n"},
        {{"secret", "set", "demo", "A"}, "", "boxwarden: secret A: empty value\n"},
        {{"secret", "set", "nope", "A"}, "s3kr1t\n", "boxwarden: sandbox \"nope\" not found\n"},
        {{"secret", "unset", "nope", "A"}, "", "boxwarden: sandbox \"nope\" not found\n"},
        {{"secret", "list", "nope"}, "", "boxwarden: sandbox \"nope\" not found\n"},
        {{"secret", "set", "broken", "A"},
         "s3kr1t\n",
         "boxwarden: stored definition of \"broken\" is invalid: "},
        {{"secret", "unset", "broken", "A"},
         "",
         "boxwarden: stored definition of \"broken\" is invalid: "},
        {{"secret", "list", "broken"},
         "",
         "boxwarden: stored definition of \"broken\" is invalid: "},
        {{"secret", "set", "demo"},
         "s3kr1t\n",
         "boxwarden: secret set: usage: boxwarden secret set <sandbox> <VAR>  (value on stdin)\n"},
        {{"secret", "unset", "demo", "A", "B"},
         "",
         "boxwarden: secret unset: usage: boxwarden secret unset <sandbox> <VAR>\n"},
        {{"secret", "Set", "demo"},
         "",
         "boxwarden: secret: unknown subcommand \"Set\" (set|unset|list)\n"},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.args, c.input);
        EXPECT_EQ(ran.status, 1) << c.args[1];
        EXPECT_TRUE(ran.err.starts_with(c.err)) << ran.err;
        EXPECT_EQ(ran.out, "");
        // Several cases pipe s3kr1t as the value, and it must not show up in any error message.
        EXPECT_EQ(ran.err.find("s3kr1t"), std::string::npos) << "a value was shown: " << ran.err;
    }
    EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{{"A", "kept"}}));
    EXPECT_EQ(storedSecrets("broken"), (std::map<std::string, std::string>{}));
}

// Logins belong to no sandbox, so this test needs no definition applied first.
TEST_F(Values, LoginSetListUnset) {
    struct Step {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out, err;
    };
    // The confirmation echoes the server as typed, " beta " with its spaces, while list shows it
    // trimmed and lower-cased and sorted; "\r\n\n" counts as empty, and unsetting a server with no
    // login succeeds.
    const Step steps[] = {
        {{"login", "set", "FileSrv", "alice"},
         "pw\r\n",
         0,
         "login for FileSrv stored (user alice)\n",
         ""},
        {{"login", "set", " beta ", "bob"},
         " pass word \n\r\n",
         0,
         "login for  beta  stored (user bob)\n",
         ""},
        {{"login", "set", "gamma", "carol"}, "", 1, "", "boxwarden: secret store: empty value\n"},
        {{"login", "set", "gamma", "carol"},
         "\r\n\n",
         1,
         "",
         "boxwarden: secret store: empty value\n"},
        {{"login", "list", "ignored"},
         "",
         0,
         fmt::format("{:<32} bob\n{:<32} alice\n", "beta", "filesrv"),
         ""},
        {{"login", "set", "filesrv"},
         "",
         1,
         "",
         "boxwarden: login set: usage: boxwarden login set <server> <user>  (password on stdin)\n"},
        {{"login", "unset"},
         "",
         1,
         "",
         "boxwarden: login unset: usage: boxwarden login unset <server>\n"},
        {{"login", "delete", "x"},
         "",
         1,
         "",
         "boxwarden: login: unknown subcommand \"delete\" (set|unset|list)\n"},
        {{"login", "unset", "nothing-here"}, "", 0, "", ""},
    };
    for (const auto& step : steps) {
        const auto ran = run(step.args, step.input);
        EXPECT_EQ(ran.status, step.status) << step.args[1] << " " << ran.err;
        EXPECT_EQ(ran.out, step.out) << step.args[1];
        EXPECT_EQ(ran.err, step.err) << step.args[1];
    }
    // Only line ends go; a leading or trailing space is part of a password.
    EXPECT_EQ(storedLogins(), (std::map<std::string, std::string>{{"beta", "bob: pass word "},
                                                                  {"filesrv", "alice:pw"}}));
    // "FILESRV " removes the login stored as filesrv, so unset finds the server whatever its case
    // and trailing space.
    EXPECT_EQ(run({"login", "unset", "FILESRV "}).status, 0);
    EXPECT_EQ(storedLogins(), (std::map<std::string, std::string>{{"beta", "bob: pass word "}}));
}

}  // namespace
}  // namespace boxwarden::testing
