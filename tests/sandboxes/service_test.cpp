// The sandbox service on a real store file: what a save refuses leaves the
// store as it was, secrets are listed by declaration, and the busy lock keeps
// two operations off one sandbox.
#include "sandboxes/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "support/temp_dir.h"

namespace boxwarden::sandboxes {
namespace {

namespace fs = std::filesystem;

// An engine stand-in: records what it was asked and, when told to, holds Up
// until released, so a second operation meets the busy lock.
class RecordingRunner : public Runner {
  public:
    // Records the name under mu. For the sandbox named holdName it then signals entered and blocks
    // until release, so the test knows Up is running and can try other operations meanwhile. A
    // sandbox named "fails" is recorded first and then gets an error.
    Result<void> Up(const Context&, const config::Sandbox& sb, bool) override {
        {
            std::lock_guard guard(mu);
            ups.push_back(sb.Metadata.Name);
        }
        if (sb.Metadata.Name == holdName) {
            entered.count_down();
            release.wait();
        }
        if (sb.Metadata.Name == "fails") return fail("engine says no");
        return {};
    }
    // Records every name it is asked to stop and always succeeds.
    Result<void> Down(const Context&, const std::string& name) override {
        std::lock_guard guard(mu);
        downs.push_back(name);
        return {};
    }
    // Reports every sandbox as stopped.
    Result<std::string> Status(const Context&, const std::string&) override {
        return std::string("stopped");
    }

    // Guards ups and downs, because Up runs both on the std::async thread and on the test thread.
    std::mutex mu;
    std::vector<std::string> ups, downs;
    std::string holdName;
    // Each latch starts at 1: entered is opened when Up of holdName begins, and the test opens
    // release to let that Up finish.
    std::latch entered{1}, release{1};
};

class ServiceTest : public ::testing::Test {
  protected:
    // Points HOME and XDG_CONFIG_HOME into the temporary root so that config lookups land there.
    // It also creates the project folder that definitions grant and opens the store under
    // root/data.
    void SetUp() override {
        root = tmp.path();
        fs::create_directories(root / "project");
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        auto opened = store::Store::OpenAt((root / "data").string());
        ASSERT_TRUE(opened) << opened.error().message();
        st = std::move(*opened);
    }
    // Closes the store at the end of each test.
    void TearDown() override { st.reset(); }

    // Builds a sandbox from YAML text through the real parser. In fmt the double braces are
    // literal braces, secrets is inserted as a flow list such as "[A, B]", and the host-path grant
    // points at root/project, which SetUp created, so validation of that folder passes.
    config::Sandbox definition(const std::string& name, const std::string& secrets = "[A, B]") {
        auto sb = config::Parse(fmt::format(R"(apiVersion: boxwarden/v1
kind: Sandbox
metadata: {{name: {}}}
spec:
  image: busybox:latest
  agent:
    command: [sh]
    workdir: /work
    env: {{secrets: {}}}
  filesystem:
    grants: [{{hostPath: {}, mountPath: /work}}]
  network: {{default: deny, grants: []}}
)",
                                            name, secrets, (root / "project").string()));
        EXPECT_TRUE(sb) << sb.error().message();
        return *sb;
    }

    std::string storedSpec(const std::string& name) {
        auto row = st->GetSandbox(name);
        EXPECT_TRUE(row);
        // An absent sandbox yields the empty string.
        return *row ? (*row)->Spec : "";
    }

    // Maps each secret name the store lists for the sandbox to its stored value.
    std::map<std::string, std::string> storedSecrets(const std::string& name) {
        std::map<std::string, std::string> out;
        const auto names = st->SecretNames(name).value();
        for (const auto& secret : names) out[secret] = st->GetSecret(name, secret).value().value();
        return out;
    }

    boxwarden::testing::TempDir tmp;
    fs::path root;
    std::unique_ptr<store::Store> st;
};

TEST_F(ServiceTest, SaveStoresCanonicalTextAndTrimmedSecrets) {
    auto service = New(*st, nullptr);
    auto sb = definition("demo");
    // The value is stored trimmed at both ends: " \t value a\n" becomes "value a", and the inner
    // space is kept.
    ASSERT_TRUE(service.Save({.Sandbox = sb, .SetSecrets = {{"A", " \t value a\n"}}}));
    EXPECT_EQ(storedSpec("demo"), *sb.YAML());
    EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{{"A", "value a"}}));

    auto secrets = service.Secrets("demo");
    ASSERT_TRUE(secrets);
    // Lists each declared name in declaration order with whether a value is stored; here A has one
    // and B does not.
    EXPECT_EQ(*secrets, (std::vector<SecretState>{{"A", true}, {"B", false}}));

    // A new version without A drops its value; B is listed alone.
    ASSERT_TRUE(service.Save({.Sandbox = definition("demo", "[B]")}));
    EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(*service.Secrets("demo"), (std::vector<SecretState>{{"B", false}}));
}

TEST_F(ServiceTest, RefusedSaveLeavesTheStoreAsItWas) {
    auto service = New(*st, nullptr);
    ASSERT_TRUE(service.Save({.Sandbox = definition("demo"), .SetSecrets = {{"A", "kept"}}}));
    // Snapshot of the stored spec; every refused save below must leave both it and secret A
    // unchanged.
    const auto before = storedSpec("demo");

    auto missingFolder = definition("demo", "[A]");
    // Only the host path changes, to a folder that does not exist, so the refusal comes from the
    // folder check.
    missingFolder.Spec.Filesystem.Grants[0].HostPath = (root / "gone").string();
    auto invalid = definition("demo");
    invalid.Spec.Image = "has space";
    struct Case {
        const char* name;
        SaveRequest request;
        std::string want;
    };
    // Each case fails a different check. The first three also declare only [A], so if any part of
    // them were applied, B would drop out of the stored spec and the comparison with before would
    // fail.
    const Case cases[] = {
        {"empty secret value",
         {.Sandbox = definition("demo", "[A]"), .SetSecrets = {{"A", " \n\t "}}},
         "secret A: empty value"},
        {"undeclared secret",
         {.Sandbox = definition("demo", "[A]"), .SetSecrets = {{"C", "x"}}},
         "secret C is not declared in the sandbox definition"},
        {"create over a stored name",
         {.Sandbox = definition("demo", "[A]"), .Create = true},
         "sandbox \"demo\" already exists"},
        {"invalid definition",
         {.Sandbox = invalid},
         "spec.image is required and must not contain spaces"},
        {"missing host folder",
         {.Sandbox = missingFolder},
         fmt::format("filesystem.grants[0].hostPath \"{}\": the folder does not exist or cannot be "
                     "read on this machine",
                     (root / "gone").string())},
    };
    for (const auto& c : cases) {
        const auto saved = service.Save(c.request);
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().message(), c.want) << c.name;
        EXPECT_EQ(storedSpec("demo"), before) << c.name;
        EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{{"A", "kept"}}))
            << c.name;
    }
}

TEST_F(ServiceTest, SetSecretAndLoadErrors) {
    auto service = New(*st, nullptr);
    ASSERT_TRUE(service.Save({.Sandbox = definition("demo")}));
    // Writes text that is not valid YAML straight through the store, bypassing the service's
    // parsing, so that loading a damaged definition can be tested.
    const store::SandboxWrite broken{.Name = "broken",
                                     .Spec = "kind: [\n",
                                     .Create = false,
                                     .Declared = {},
                                     .SetSecrets = {},
                                     .ClearSecrets = {}};
    ASSERT_TRUE(st->SaveSandbox(broken));

    struct Case {
        const char* name;
        std::string sandbox, secret, value, want;
    };
    // The blank value mixes a no-break space with CR and LF, so trimming must handle more than
    // ASCII spaces. Messages are matched by prefix because the text after "invalid: " comes from
    // the parser.
    const Case cases[] = {
        {"undeclared", "demo", "C", "x",
         "secret C is not declared in spec.agent.env.secrets of \"demo\""},
        {"blank", "demo", "A", "\u00a0 \r\n", "secret A: empty value"},
        {"unknown sandbox", "nope", "A", "x", "sandbox \"nope\" not found"},
        {"stored text no longer parses", "broken", "A", "x",
         "stored definition of \"broken\" is invalid: "},
    };
    for (const auto& c : cases) {
        const auto set = service.SetSecret(c.sandbox, c.secret, c.value);
        ASSERT_FALSE(set) << c.name;
        EXPECT_TRUE(set.error().message().starts_with(c.want))
            << c.name << ": " << set.error().message();
    }
    EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{}));

    store::SandboxRow row;
    // Load fails but still fills row with the stored text.
    EXPECT_FALSE(service.Load("broken", &row));
    EXPECT_EQ(row.Spec, "kind: [\n");

    // The inner space of "tok en" survives the trimming.
    ASSERT_TRUE(service.SetSecret("demo", "B", "  tok en \n"));
    EXPECT_EQ(storedSecrets("demo"), (std::map<std::string, std::string>{{"B", "tok en"}}));
}

// The runner holds Up of "demo" on another thread, so the second operations on demo run while the
// first still holds demo's lock.
TEST_F(ServiceTest, BusyLockRefusesASecondOperationOnTheSameSandbox) {
    RecordingRunner runner;
    runner.holdName = "demo";
    auto service = New(*st, &runner);
    ASSERT_TRUE(service.Save({.Sandbox = definition("demo")}));
    ASSERT_TRUE(service.Save({.Sandbox = definition("other")}));
    const auto ctx = Context::background();

    // Waiting on entered ensures the first Start is inside Up, and holds the lock, before the
    // checks below run.
    auto first = std::async(std::launch::async, [&] { return service.Start(ctx, "demo", true); });
    runner.entered.wait();

    // Each operation must return at once with ErrBusy; one that waited for the lock would hang the
    // test, since release comes only later.
    for (auto second : {service.Start(ctx, "demo", true), service.Stop(ctx, "demo"),
                        service.Save({.Sandbox = definition("demo")})}) {
        ASSERT_FALSE(second);
        EXPECT_TRUE(is(second.error(), ErrBusy));
        EXPECT_EQ(second.error().message(),
                  "sandbox \"demo\": another operation on this sandbox is still in progress; try "
                  "again when it has finished");
    }
    // Other sandboxes go ahead meanwhile, and reading needs no lock.
    EXPECT_TRUE(service.Start(ctx, "other", true));
    EXPECT_TRUE(service.Secrets("demo"));

    runner.release.count_down();
    // ups shows that the refused Start never reached the runner, and the empty downs shows the
    // same for the refused Stop.
    EXPECT_TRUE(first.get());
    EXPECT_EQ(runner.ups, (std::vector<std::string>{"demo", "other"}));
    EXPECT_TRUE(runner.downs.empty());
}

// Failures on every path, before the lock or under it, must release it; the loop then proves that
// demo and fails can still be stopped and saved.
TEST_F(ServiceTest, LockIsReleasedOnEveryWayOut) {
    RecordingRunner runner;
    auto service = New(*st, &runner);
    ASSERT_TRUE(service.Save({.Sandbox = definition("fails")}));
    const auto ctx = Context::background();

    auto bad = definition("demo");
    // A network default of allow makes the definition invalid.
    bad.Spec.Network.Default = "allow";
    EXPECT_FALSE(service.Save({.Sandbox = bad}));     // refused before the lock
    EXPECT_FALSE(service.Start(ctx, "demo", true));   // not found, under the lock
    // Up records "fails" and then returns an error.
    EXPECT_FALSE(service.Start(ctx, "fails", true));  // engine failure
    ASSERT_TRUE(service.Save({.Sandbox = definition("demo"), .Create = true}));
    EXPECT_FALSE(service.Save({.Sandbox = definition("demo"), .Create = true}));  // exists
    for (const char* name : {"demo", "fails"}) {
        EXPECT_TRUE(service.Stop(ctx, name)) << name;
        EXPECT_TRUE(service.Save({.Sandbox = definition(name)})) << name;
    }
    // Stopping needs no stored definition: the name goes to the engine as is.
    EXPECT_TRUE(service.Stop(ctx, "never-saved"));
    // Down calls in order; none of the failed Start or Save attempts called Down.
    EXPECT_EQ(runner.downs, (std::vector<std::string>{"demo", "fails", "never-saved"}));
}

}  // namespace
}  // namespace boxwarden::sandboxes
