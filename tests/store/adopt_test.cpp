// Adoption of the predecessor's store on the first open, and the note that
// openStore prints about it.
#include "store/adopt.h"

#include <unistd.h>

#include "cli/open_store.h"
#include "store/fixture.h"
#include "store/old_stores.h"
#include "store/store.h"

namespace boxwarden::store {
namespace {

using testing::fileBytes;
using testing::RawDb;
using testing::writeOldStore;

// Definition text as the predecessor wrote it; writePredecessor puts it into every sandbox row,
// and the first renameDefinition case takes it as input.
constexpr const char* kOldSpec =
    "apiVersion: olk/v1\n"
    "kind: Sandbox\n"
    "spec:\n"
    "  agent:\n"
    "    image: olk/agent-base:latest\n"
    "    command: [\"olk/agent-x\"]\n";

// kOldSpec after adoption: the apiVersion and image values at the start of a line are renamed,
// while the command value keeps "olk/agent-x" because only those two keys are rewritten.
constexpr const char* kNewSpec =
    "apiVersion: boxwarden/v1\n"
    "kind: Sandbox\n"
    "spec:\n"
    "  agent:\n"
    "    image: boxwarden/agent-base:latest\n"
    "    command: [\"olk/agent-x\"]\n";

// A home with a predecessor's folder and no BOXWARDEN_DATA_DIR.
struct AdoptHome : testing::TestHome {
    // TestHome points BOXWARDEN_DATA_DIR at tmp/data, and clearing it here lets the store fall
    // back to the home folder, which the cases below expect to be home/.boxwarden. OLK_DATA_DIR is
    // pointed at tmp/olk, and that folder is created so olk.db can be written there.
    AdoptHome() {
        env.set("BOXWARDEN_DATA_DIR", std::nullopt);
        env.set("OLK_DATA_DIR", tmp / "olk");
        ::mkdir((tmp / "olk").c_str(), 0700);
    }
    // Where the adopted copy is expected when no data directory is set.
    std::string newStore() const { return tmp / "home/.boxwarden/boxwarden.db"; }
    std::string oldStore() const { return tmp / "olk/olk.db"; }
    // Builds a schema 1 store with a 'dev' sandbox, then replaces its 'spec: 1' with kOldSpec so
    // the rename during adoption can be seen; kOldSpec holds no single quote, so placing it inside
    // the SQL literal keeps the statement valid.
    void writePredecessor() {
        writeOldStore(oldStore(), 1);
        RawDb(oldStore()).exec(fmt::format("UPDATE sandboxes SET spec = '{}'", kOldSpec));
    }

    // openStore with its standard error captured.
    std::pair<Result<std::unique_ptr<Store>>, std::string> openCaptured() {
        // openStore writes its note to the stream it is given; a temporary file collects it and is
        // rewound before being read back.
        std::FILE* err = std::tmpfile();
        auto s = cli::openStore(err);
        std::rewind(err);
        std::string text;
        // Reads byte by byte until EOF, so the whole note is returned, including its final
        // newline.
        for (int c; (c = std::fgetc(err)) != EOF;) text += static_cast<char>(c);
        std::fclose(err);
        return {std::move(s), text};
    }
};

// Joins the gtest fixture with AdoptHome, so every TEST_F here starts in a home with a predecessor
// folder.
class AdoptTest : public ::testing::Test, public AdoptHome {};

TEST_F(AdoptTest, FirstOpenCopiesThePredecessorsStoreAndSaysSoOnce) {
    writePredecessor();
    // Snapshot taken before opening, to prove later that adoption leaves the predecessor's file
    // byte for byte as it was.
    const std::string before = fileBytes(oldStore());

    auto [s, note] = openCaptured();
    ASSERT_TRUE(s) << s.error().message();
    // Adopted() reports the path that was copied from, and an empty string when nothing was
    // adopted, as the second open below shows.
    EXPECT_EQ((*s)->Adopted(), oldStore());
    EXPECT_EQ(note, "note: sandboxes, keys and logs of OLK were copied from " + oldStore() + "\n");
    auto row = (*s)->GetSandbox("dev");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Spec, kNewSpec);
    // The predecessor row holds 'plain:abc' (see writeOldStore), yet the adopted store returns
    // "abc".
    EXPECT_EQ(*(*s)->GetSecret("dev", "TOKEN"), "abc");
    // Closes the store before the files are compared and the store is opened again.
    s.value().reset();

    EXPECT_EQ(fileBytes(oldStore()), before) << "the predecessor's store is only read";
    // A leftover "<store>.adopting" file would mean the temporary copy was never moved into place.
    EXPECT_NE(::access((newStore() + ".adopting").c_str(), F_OK), 0);
    // The copy was taken at schema 1 and has been migrated to this version's schema 3.
    EXPECT_EQ(RawDb(newStore()).value("PRAGMA user_version"), "3");

    // The second open finds a store of its own, so it neither adopts nor prints a note.
    auto [again, secondNote] = openCaptured();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Adopted(), "");
    EXPECT_EQ(secondNote, "");
}

TEST_F(AdoptTest, AdoptionOnlyWhereItBelongs) {
    struct Case {
        std::string what;
        std::function<void(AdoptHome&)> arrange;
        std::string storeDir;  // where the store is expected
        bool adopted;
    };
    const Case cases[] = {
        {"no predecessor", [](AdoptHome&) {}, "home/.boxwarden", false},
        {"the default predecessor folder is $HOME/.olk",
         [](AdoptHome& t) {
             // With OLK_DATA_DIR unset the predecessor is looked up in $HOME/.olk. A schema 2
             // store there shows that this version is adopted too.
             t.env.set("OLK_DATA_DIR", std::nullopt);
             ASSERT_EQ(::mkdir((t.tmp / "home").c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((t.tmp / "home/.olk").c_str(), 0700), 0);
             writeOldStore(t.tmp / "home/.olk/olk.db", 2);
         },
         "home/.boxwarden", true},
        {"a store of our own wins over the predecessor's",
         [](AdoptHome& t) {
             t.writePredecessor();
             // A store of our own is created at home/.boxwarden before Store::Open runs, so the
             // predecessor's store must be ignored.
             ASSERT_TRUE(Store::OpenAt(t.tmp / "home/.boxwarden"));
         },
         "home/.boxwarden", false},
        {"an explicit data directory never adopts",
         [](AdoptHome& t) {
             t.writePredecessor();
             // An explicit BOXWARDEN_DATA_DIR puts the store in tmp/data and turns adoption off,
             // even though a predecessor exists.
             t.env.set("BOXWARDEN_DATA_DIR", t.tmp / "data");
         },
         "data", false},
        {"the predecessor's folder is our own",
         [](AdoptHome& t) {
             ASSERT_EQ(::mkdir((t.tmp / "home").c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((t.tmp / "home/.boxwarden").c_str(), 0700), 0);
             writeOldStore(t.tmp / "home/.boxwarden/olk.db", 1);
             // The "./" segment and the trailing slash still name home/.boxwarden, and the case
             // expects no adoption, so the comparison must see through both forms of the path.
             t.env.set("OLK_DATA_DIR", t.tmp / "home/./.boxwarden/");
         },
         "home/.boxwarden", false},
        {"no sandboxes table: copied without rewriting",
         [](AdoptHome& t) { RawDb(t.oldStore()).exec("CREATE TABLE notes (id INTEGER)"); },
         "home/.boxwarden", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own temporary home. Its EnvGuard puts the fixture's variables back
        // when t goes out of scope at the end of the iteration.
        AdoptHome t;  // a fresh home for each case
        c.arrange(t);
        auto s = Store::Open();
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)->Adopted().empty(), !c.adopted);
        EXPECT_EQ((*s)->Dir(), t.tmp / c.storeDir);
        // GetSandbox returns a result holding an optional row; only the optional's presence is
        // checked.
        const bool hasDev = (*s)->GetSandbox("dev")->has_value();
        // A 'dev' row exists only when a sandboxes table was copied: the "no sandboxes" case
        // adopts a file that holds just a notes table.
        EXPECT_EQ(hasDev, c.adopted && c.what.find("no sandboxes") == std::string::npos);
    }
}

TEST_F(AdoptTest, FailedCopyLeavesNoStoreAndNoTemporaryFile) {
    struct Case {
        std::string what;
        // The returned RawDb, if any, is kept alive across openStore, so a connection can hold the
        // predecessor's file during the attempt.
        std::function<std::unique_ptr<RawDb>(AdoptHome&)> arrange;  // may hold the file open
        std::string message;
    };
    const Case cases[] = {
        {"a running predecessor holds its lock",
         [](AdoptHome& t) {
             t.writePredecessor();
             auto holder = std::make_unique<RawDb>(t.oldStore());
             // Exclusive locking mode plus an uncommitted write keep the lock after exec returns,
             // so the copy fails with "database is locked". Closing the holder later rolls the
             // write back, which leaves the file's bytes unchanged.
             holder->exec(
                 "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE sandboxes SET spec = "
                 "spec;");
             return holder;
         },
         "copying the store of OLK ({old}): database is locked (close OLK if it runs, then try "
         "again)"},
        {"the predecessor's file is not a database",
         [](AdoptHome& t) {
             std::FILE* f = std::fopen(t.oldStore().c_str(), "w");
             // 64 lines of text make a non-empty file that SQLite rejects as "file is not a
             // database".
             for (int i = 0; i < 64; ++i) std::fputs("not a database at all\n", f);
             std::fclose(f);
             return std::unique_ptr<RawDb>();
         },
         "copying the store of OLK ({old}): file is not a database (close OLK if it runs, then try "
         "again)"},
        {"rewriting the definitions fails",
         [](AdoptHome& t) {
             t.writePredecessor();
             // The trigger aborts every UPDATE on sandboxes, so the copy succeeds but the
             // definition rewrite fails with the trigger's message.
             RawDb(t.oldStore())
                 .exec(
                     "CREATE TRIGGER no_rewrite BEFORE UPDATE ON sandboxes BEGIN SELECT "
                     "RAISE(ABORT, 'no rewrite'); END");
             return std::unique_ptr<RawDb>();
         },
         "no rewrite (close OLK if it runs, then try again)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdoptHome t;
        auto holder = c.arrange(t);
        // Taken after arrange, so the snapshot includes whatever arrange wrote.
        const std::string before = fileBytes(t.oldStore());
        auto [s, note] = t.openCaptured();
        ASSERT_FALSE(s);
        std::string want = c.message;
        // 5 is the length of "{old}", the placeholder for the predecessor's path in the expected
        // message.
        if (auto at = want.find("{old}"); at != std::string::npos)
            want.replace(at, 5, t.oldStore());
        EXPECT_EQ(s.error().message(), want);
        // On failure no note is printed, and neither the temporary file nor the target store may
        // remain.
        EXPECT_EQ(note, "");
        EXPECT_NE(::access((t.newStore() + ".adopting").c_str(), F_OK), 0);
        EXPECT_NE(::access(t.newStore().c_str(), F_OK), 0);
        // The lock is released before the bytes are read again, and the open transaction is rolled
        // back on close.
        holder.reset();
        EXPECT_EQ(fileBytes(t.oldStore()), before);
    }
}

TEST_F(AdoptTest, NewerPredecessorIsMovedInAndThenRefused) {
    // Opening a missing path with RawDb creates it: a database holding only a notes table, marked
    // as schema 7.
    RawDb(oldStore()).exec("CREATE TABLE notes (id INTEGER); PRAGMA user_version = 7;");
    auto [s, note] = openCaptured();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the data store was written by a newer version of Boxwarden (schema 7, this version "
              "knows 3)");
    EXPECT_EQ(note, "");
    // The file was still copied into place unchanged (user_version 7) before the version check
    // refused it.
    EXPECT_EQ(RawDb(newStore()).value("PRAGMA user_version"), "7");
}

TEST(RenameDefinition, RewritesOnlyTheOldNames) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {kOldSpec, kNewSpec},
        {"image: olk/agent-go\n", "image: boxwarden/agent-go\n"},
        {"      image:   olk/agent-a:1\n  image: olk/agent-b\n",
         "      image:   boxwarden/agent-a:1\n  image: boxwarden/agent-b\n"},
        {"apiVersion: olk/v1   \nkind: Sandbox\n", "apiVersion: boxwarden/v1\nkind: Sandbox\n"},
        {"apiVersion: olk/v1", "apiVersion: boxwarden/v1"},
        // Only at the start of a line and only these very names.
        {"  apiVersion: olk/v1\n", "  apiVersion: olk/v1\n"},
        {"apiVersion: olk/v12\n", "apiVersion: olk/v12\n"},
        {"x: image: olk/agent-a\n", "x: image: olk/agent-a\n"},
        {"image: registry/olk/agent-a\n", "image: registry/olk/agent-a\n"},
        {"env:\n  - OLD=image: olk/agent-a\n", "env:\n  - OLD=image: olk/agent-a\n"},
    };
    // Each case is compared with its input as the failure message, so a failing line shows which
    // text was rewritten wrongly.
    for (const Case& c : cases) EXPECT_EQ(renameDefinition(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace boxwarden::store
