// Sandbox definitions, their secrets and the network drive logins, as the
// service and the commands use them.
#include <thread>

#include "store/fixture.h"
#include "store/store.h"

namespace boxwarden::store {
namespace {

using testing::OpenStoreTest;
using testing::RawDb;

// Fixture over an already opened store; the two helpers turn store results into plain values so
// table-driven checks can compare them directly.
class RecordsTest : public OpenStoreTest {
  protected:
    // On a failed call this records a non-fatal failure and returns an empty list, so the caller's
    // comparison also fails instead of the test stopping.
    std::vector<std::string> names(const std::string& sandbox) {
        auto r = store->SecretNames(sandbox);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(std::vector<std::string>{});
    }
    std::string secret(const std::string& sandbox, const std::string& name) {
        auto r = store->GetSecret(sandbox, name);
        EXPECT_TRUE(r) << r.error().message();
        return r && *r ? **r : "<none>";
    }
};

// The first save uses Create and the second is a plain save of the same name, which must update
// the row in place: Spec is replaced, CreatedAt is kept and UpdatedAt moves strictly later.
TEST_F(RecordsTest, SaveInsertsThenUpdatesKeepingCreatedAt) {
    ASSERT_TRUE(store->SaveSandbox({.Name = "dev", .Spec = "v: 1\n", .Create = true}));
    auto first = store->GetSandbox("dev");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->Spec, "v: 1\n");
    EXPECT_FALSE((*first)->CreatedAt.isZero());
    // A new record gets the same stamp for both times.
    EXPECT_EQ((*first)->CreatedAt, (*first)->UpdatedAt);

    ASSERT_TRUE(store->SaveSandbox({.Name = "dev", .Spec = "v: 2\n"}));
    auto second = store->GetSandbox("dev");
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Spec, "v: 2\n");
    EXPECT_EQ((*second)->CreatedAt, (*first)->CreatedAt);
    EXPECT_GT((*second)->UpdatedAt, (*first)->UpdatedAt);

    // What the store writes is the fixed 30-character form.
    RawDb db(dbPath());
    // The two lengths are concatenated, so "3030" means each column is 30 characters: the
    // nine-digit-fraction form ending in Z that formatTS produces.
    EXPECT_EQ(db.value("SELECT length(created_at) || length(updated_at) FROM sandboxes"), "3030");

    // A missing sandbox is a success holding an empty optional, not an error.
    auto missing = store->GetSandbox("other");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

// Create on a name that already exists must fail with ErrExists, and no part of the write may
// land: spec, declared names and secret values stay as the first save left them.
TEST_F(RecordsTest, CreateOfAnExistingNameChangesNothing) {
    // A save without Create also inserts a sandbox that does not exist yet.
    ASSERT_TRUE(store->SaveSandbox(
        {.Name = "dev", .Spec = "v: 1\n", .Declared = {"A"}, .SetSecrets = {{"A", "one"}}}));
    auto r = store->SaveSandbox({.Name = "dev",
                                 .Spec = "v: 2\n",
                                 .Create = true,
                                 .Declared = {"A", "B"},
                                 .SetSecrets = {{"A", "two"}, {"B", "three"}}});
    ASSERT_FALSE(r);
    // is() matches the error's kind. The message text is checked separately on the next line.
    EXPECT_TRUE(is(r.error(), ErrExists));
    EXPECT_EQ(r.error().message(), "a sandbox of that name already exists");
    EXPECT_EQ((*store->GetSandbox("dev"))->Spec, "v: 1\n");
    EXPECT_EQ(names("dev"), std::vector<std::string>{"A"});
    EXPECT_EQ(secret("dev", "A"), "one");
}

// Successive saves on "dev", each checked against the secret names left afterwards. A second
// sandbox that also has a secret named "A" shows that pruning touches only the sandbox being
// saved.
TEST_F(RecordsTest, SaveSetsClearsAndPrunesSecrets) {
    ASSERT_TRUE(store->SaveSandbox({.Name = "dev",
                                    .Spec = "s",
                                    .Declared = {"A", "B", "C"},
                                    .SetSecrets = {{"A", "a1"}, {"B", "b1"}, {"C", "c1"}}}));
    ASSERT_TRUE(store->SaveSandbox(
        {.Name = "other", .Spec = "s", .Declared = {"A"}, .SetSecrets = {{"A", "x"}}}));

    struct Step {
        std::string what;
        SandboxWrite write;
        std::vector<std::string> want;
    };
    // Steps run in order, and each starts from the state the previous one left. For example, after
    // step two "dev" holds A and C, so declaring only C in step three leaves C alone.
    const Step steps[] = {
        {"an undeclared value is written and pruned again",
         {.Name = "dev",
          .Spec = "s",
          .Declared = {"A", "B", "C"},
          .SetSecrets = {{"Z", "z"}, {"A", "a2"}}},
         {"A", "B", "C"}},
        {"cleared names go",
         {.Name = "dev", .Spec = "s", .Declared = {"A", "B", "C"}, .ClearSecrets = {"B"}},
         {"A", "C"}},
        {"names no longer declared go", {.Name = "dev", .Spec = "s", .Declared = {"C"}}, {"C"}},
        {"no declared names: all go", {.Name = "dev", .Spec = "s"}, {}},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(store->SaveSandbox(step.write)) << step.what;
        EXPECT_EQ(names("dev"), step.want) << step.what;
        // Only the first step sets A, so A's new value is checked there alone.
        if (step.what.starts_with("an undeclared")) {
            EXPECT_EQ(secret("dev", "A"), "a2");
        }
    }
    EXPECT_EQ(names("other"), std::vector<std::string>{"A"}) << "another sandbox's secrets stay";
}

// A secret is written through SaveSandbox, another through PutSecret, and a login password through
// PutNetworkLogin, all with one value. Every stored copy must be a BLOB with the "aesgcm:" prefix
// and must not contain the plaintext.
TEST_F(RecordsTest, SecretValuesNeverReachTheStoreFileInTheClear) {
    const std::string value = "sk-very-secret-value-1234567890";
    ASSERT_TRUE(store->SaveSandbox(
        {.Name = "dev", .Spec = "s", .Declared = {"A", "B"}, .SetSecrets = {{"A", value}}}));
    ASSERT_TRUE(store->PutSecret("dev", "B", value));
    ASSERT_TRUE(store->PutNetworkLogin("filesrv", "alice", value));
    store->Close();

    RawDb db(dbPath());
    // A TRUNCATE checkpoint copies the WAL into the main file and empties the WAL, so the byte
    // scan at the end sees everything the store wrote.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (const auto& row : db.rows("SELECT value, typeof(value) FROM secrets UNION ALL "
                                   "SELECT password, typeof(password) FROM network_logins")) {
        EXPECT_EQ(row[0].find(value), std::string::npos);
        EXPECT_TRUE(row[0].starts_with("aesgcm:"));
        EXPECT_EQ(row[1], "blob");
    }
    // Scans every byte of the file, so plaintext left anywhere fails the test, not only plaintext
    // in the selected columns.
    EXPECT_EQ(testing::fileBytes(dbPath()).find(value), std::string::npos);
}

// PutSecret works without a saved sandbox. Names come back sorted (B was put first but is listed
// after A), a repeated put replaces the value, and an unknown sandbox lists nothing.
TEST_F(RecordsTest, SecretOperations) {
    ASSERT_TRUE(store->PutSecret("dev", "B", "b"));
    ASSERT_TRUE(store->PutSecret("dev", "A", "a"));
    ASSERT_TRUE(store->PutSecret("dev", "A", "a2"));
    EXPECT_EQ(names("dev"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(secret("dev", "A"), "a2");
    EXPECT_EQ(names("nobody"), std::vector<std::string>{});
    EXPECT_EQ(secret("dev", "missing"), "<none>");

    ASSERT_TRUE(store->DeleteSecret("dev", "B"));
    // Deleting is idempotent.
    ASSERT_TRUE(store->DeleteSecret("dev", "B")) << "removing a missing secret is no error";
    EXPECT_EQ(names("dev"), std::vector<std::string>{"A"});

    // An empty value is refused both by PutSecret and inside SaveSandbox, where the error gains
    // the prefix "secret C: ".
    auto empty = store->PutSecret("dev", "C", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "secret store: empty value");
    auto save = store->SaveSandbox(
        {.Name = "dev", .Spec = "s", .Declared = {"A", "C"}, .SetSecrets = {{"C", ""}}});
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().message(), "secret C: secret store: empty value");
    EXPECT_EQ(names("dev"), std::vector<std::string>{"A"});
    // "dev" had only secrets and no sandbox row, and the failed save must not have created one.
    EXPECT_FALSE(*store->GetSandbox("dev")) << "a failed save writes nothing";
}

// Raw records are written straight into both secret tables and read back through the store. Only a
// "plain:" record decodes; "dpapi:" gets its own message; any other prefix, or none, is an unknown
// format. Secrets and logins must agree.
TEST_F(RecordsTest, StoredRecordsOfEveryFormReadAsTheirRulesSay) {
    struct Case {
        std::string record;
        std::optional<std::string> value;
        std::string error;
    };
    const Case cases[] = {
        {"plain:hunter2", "hunter2", ""},
        {"dpapi:\x01\x02\x03", std::nullopt,
         "secret store: value was protected with Windows DPAPI and cannot be read here"},
        {"keyring:abc", std::nullopt, "secret store: unknown record format"},
        {"hunter2", std::nullopt, "secret store: unknown record format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        {
            RawDb db(dbPath());
            sqlite3_stmt* stmt = nullptr;
            // The record is bound as a BLOB, so its bytes, including the control bytes, go in
            // unchanged.
            sqlite3_prepare_v2(db.handle(),
                               "INSERT OR REPLACE INTO secrets VALUES ('dev', 'A', ?, 'x');", -1,
                               &stmt, nullptr);
            sqlite3_bind_blob(stmt, 1, c.record.data(), static_cast<int>(c.record.size()),
                              SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
            sqlite3_finalize(stmt);
            // Older writers may have stored the record as TEXT: it reads the same.
            db.exec(
                fmt::format("INSERT OR REPLACE INTO network_logins VALUES ('srv', 'u', '{}', 'x')",
                            c.record.substr(0, c.record.find('\x01'))));
        }
        auto got = store->GetSecret("dev", "A");
        auto login = store->GetNetworkLogin("srv");
        if (c.value) {
            ASSERT_TRUE(got && *got);
            EXPECT_EQ(**got, *c.value);
            ASSERT_TRUE(login && *login);
            EXPECT_EQ((*login)->Password, *c.value);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            ASSERT_FALSE(login);
            EXPECT_EQ(login.error().message(), c.error);
        }
    }
}

// Server names are trimmed and lower-cased on put, get and delete, so "  FileSrv\t" and "filesrv "
// reach one row; user names keep their case.
TEST_F(RecordsTest, NetworkLoginsAreKeyedByTrimmedLowerCaseServer) {
    ASSERT_TRUE(store->PutNetworkLogin("  FileSrv\t", "Alice", "pw1"));
    auto got = store->GetNetworkLogin("filesrv ");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->User, "Alice");
    EXPECT_EQ((*got)->Password, "pw1");

    // updated_at is read raw. Fixed-width stamps sort as text in time order, so EXPECT_GT on the
    // strings checks that the second put moved the stamp later.
    const std::string firstUpdate = RawDb(dbPath()).value("SELECT updated_at FROM network_logins");
    ASSERT_TRUE(store->PutNetworkLogin("FILESRV", "bob", "pw2"));
    ASSERT_TRUE(store->PutNetworkLogin("Backup", "carol", "pw3"));
    got = store->GetNetworkLogin("FileSrv");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->User, "bob");
    EXPECT_EQ((*got)->Password, "pw2");
    EXPECT_GT(
        RawDb(dbPath()).value("SELECT updated_at FROM network_logins WHERE server = 'filesrv'"),
        firstUpdate);

    // Logins are listed in server-name order and carry the normalised names.
    auto list = store->NetworkLogins();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<NetworkLogin>{{"backup", "carol"}, {"filesrv", "bob"}}));

    // A refused empty password leaves no row behind.
    auto empty = store->PutNetworkLogin("other", "u", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "secret store: empty value");
    EXPECT_FALSE(*store->GetNetworkLogin("other"));

    // Delete normalises the server name too, and deleting an unknown server is no error; only the
    // "backup" login remains.
    ASSERT_TRUE(store->DeleteNetworkLogin(" FILESRV"));
    ASSERT_TRUE(store->DeleteNetworkLogin("never-there"));
    EXPECT_FALSE(*store->GetNetworkLogin("filesrv"));
    EXPECT_EQ(store->NetworkLogins()->size(), 1u);
}

// Four threads each make 25 saves to their own sandbox through the shared store. Afterwards each
// sandbox must hold its thread's last value, t*100+24, in both spec and secret; thread 2, for
// example, ends at "224".
TEST_F(RecordsTest, ThreadsSharingOneStoreKeepTheirTransactionsApart) {
    // One connection serves every thread; each save must stay whole.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string v = std::to_string(t * 100 + i);
                auto r = store->SaveSandbox({.Name = "sb" + std::to_string(t),
                                             .Spec = v,
                                             .Declared = {"A"},
                                             .SetSecrets = {{"A", v}}});
                EXPECT_TRUE(r) << r.error().message();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        const std::string name = "sb" + std::to_string(t);
        EXPECT_EQ((*store->GetSandbox(name))->Spec, std::to_string(t * 100 + 24));
        EXPECT_EQ(secret(name, "A"), std::to_string(t * 100 + 24));
    }
}

}  // namespace
}  // namespace boxwarden::store
