// Opening the store: the data directory, the schema, the upgrade from every
// older version, refusal of a newer one, and failures that leave files alone.
#include <sys/stat.h>

#include <set>

#include "store/fixture.h"
#include "store/old_stores.h"
#include "store/store.h"

namespace boxwarden::store {
namespace {

using testing::fileBytes;
using testing::RawDb;
using testing::StoreTest;
using testing::TempDir;
using testing::writeOldStore;

// Tables, their columns and the indexes with their definitions: the schema
// as SQLite reports it, to compare an upgraded store with a fresh one.
std::set<std::string> schemaOf(const std::string& path) {
    RawDb db(path);
    // Each table adds one entry per column (type, not-null flag, default, primary-key position)
    // and one per index (its ordered columns, unique flag, partial flag). Comparing sets ignores
    // the order in which rows come back.
    std::set<std::string> out;
    for (auto& row :
         db.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
        out.insert(row[0] + " " + row[1]);
        if (row[0] != "table") continue;
        for (auto& col :
             db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                     row[1] + "')")) {
            out.insert(
                fmt::format("{}.{} {} {} {} {}", row[1], col[0], col[1], col[2], col[3], col[4]));
        }
        for (auto& idx :
             db.rows("SELECT name, \"unique\", partial FROM pragma_index_list('" + row[1] + "')")) {
            std::string cols;
            // The column list keeps a trailing comma, e.g. "a,b,", on both sides of any
            // comparison.
            for (auto& c : db.rows("SELECT name FROM pragma_index_info('" + idx[0] + "')"))
                cols += c[0] + ",";
            out.insert(fmt::format("index {} on {}({}) unique={} partial={}", idx[0], row[1], cols,
                                   idx[1], idx[2]));
        }
    }
    return out;
}

// Checks that OpenAt creates the directory and file, sets schema version 3 and WAL, and builds
// seven tables and ten indexes.
TEST_F(StoreTest, FreshStoreHasTheWholeSchemaInAPrivateFolder) {
    auto s = Store::OpenAt(dataDir());
    ASSERT_TRUE(s) << s.error().message();
    (*s)->Close();

    struct stat st {};
    ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
    // The directory mode must be exactly 0700; for the file, only the group and other bits are
    // checked.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the store file is private to its user";

    RawDb db(dbPath());
    EXPECT_EQ(db.value("PRAGMA user_version"), "3");
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.value("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                       "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "chat_log error_log fs_log net_log network_logins sandboxes secrets");
    EXPECT_EQ(db.value("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                       "type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "chat_log_sandbox_id chat_log_session error_log_sandbox_id error_log_ts fs_log_event "
              "fs_log_sandbox_id fs_log_ts net_log_event net_log_sandbox_id net_log_ts");
}

// A fresh store's schema is the reference: every older version must upgrade to exactly it and keep
// its rows, converted.
TEST_F(StoreTest, EveryOlderVersionUpgradesToTheSameSchemaKeepingItsRows) {
    TempDir freshDir;
    ASSERT_TRUE(Store::OpenAt(freshDir.path()));
    const std::set<std::string> fresh = schemaOf(freshDir / "boxwarden.db");

    for (int version : {0, 1, 2}) {
        SCOPED_TRACE(fmt::format("schema {}", version));
        TempDir dir;
        writeOldStore(dir / "boxwarden.db", version);
        auto s = Store::OpenAt(dir.path());
        ASSERT_TRUE(s) << s.error().message();
        (*s)->Close();

        EXPECT_EQ(schemaOf(dir / "boxwarden.db"), fresh);
        RawDb db(dir / "boxwarden.db");
        EXPECT_EQ(db.value("PRAGMA user_version"), "3");
        // Offsets and short fractions become the fixed UTC form; text that is
        // not a timestamp stays; old audit rows get an empty run and seq 0.
        EXPECT_EQ(db.rows("SELECT ts, host, run, seq FROM net_log ORDER BY id"),
                  (std::vector<std::vector<std::string>>{
                      {"2024-05-01T08:00:00.500000000Z", "a.example", "", "0"},
                      {"yesterday", "b.example", "", "0"}}));
        // run is empty in old rows, so the concatenation is the stamp, a space, "" and "0".
        EXPECT_EQ(db.value("SELECT ts || ' ' || run || seq FROM fs_log"),
                  "2024-05-01T08:00:00.500000000Z 0");
        EXPECT_EQ(db.value("SELECT ts FROM chat_log"), "2024-05-01T08:00:00.500000000Z");
        EXPECT_EQ(db.value("SELECT created_at || ' ' || updated_at FROM sandboxes"),
                  "2024-05-01T08:00:00.000000000Z 2024-05-01T08:00:00.000000000Z");
        // Secret records pass through the upgrade unchanged; only the stamp is rewritten.
        EXPECT_EQ(db.value("SELECT updated_at || ' ' || value FROM secrets"),
                  "2024-05-01T08:00:00.000000000Z plain:abc");
    }
}

// Each case breaks one upgrade step in a store at the given version. Opening must fail with that
// step's message and leave the schema, user_version and net_log rows as they were, so nothing from
// the failed upgrade may remain.
TEST_F(StoreTest, FailingUpgradeLeavesVersionTablesAndRowsAsTheyWere) {
    struct Case {
        int version;
        const char* breakIt;  // run on the old store so that one step fails
        const char* message;
    };
    // Messages are "upgrade data store to schema N: " followed by SQLite's text. In the last case,
    // an error_log table that already exists with only an id column makes the step to schema 3
    // fail.
    const Case cases[] = {
        {0, "ALTER TABLE fs_log ADD COLUMN seq INTEGER NOT NULL DEFAULT 0",
         "upgrade data store to schema 1: duplicate column name: seq"},
        {1, "CREATE INDEX network_logins ON sandboxes (spec)",
         "upgrade data store to schema 2: there is already an index named network_logins"},
        {2, "CREATE TABLE error_log (id INTEGER)",
         "upgrade data store to schema 3: no such column: sandbox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const std::string path = dir / "boxwarden.db";
        writeOldStore(path, c.version);
        // The break runs through a separate connection before the store opens.
        RawDb(path).exec(c.breakIt);
        // Snapshots are taken after the break, so the comparison is against the broken but
        // otherwise untouched store.
        const auto before = schemaOf(path);
        const auto rowsBefore = RawDb(path).rows("SELECT * FROM net_log");

        auto s = Store::OpenAt(dir.path());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_EQ(schemaOf(path), before);
        RawDb db(path);
        EXPECT_EQ(db.value("PRAGMA user_version"), std::to_string(c.version));
        EXPECT_EQ(db.rows("SELECT * FROM net_log"), rowsBefore);
    }
}

TEST_F(StoreTest, StoresThatCannotBeUsedAreRefusedAndLeftAlone) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        std::string message;
    };
    const Case cases[] = {
        {"newer schema",
         [](const std::string& path) {
             RawDb db(path);
             db.exec(
                 "PRAGMA journal_mode=WAL; CREATE TABLE sandboxes (name TEXT); PRAGMA user_version "
                 "= 4;");
         },
         "the data store was written by a newer version of Boxwarden (schema 4, this version knows "
         "3)"},
        {"not a database",
         [](const std::string& path) {
             std::FILE* f = std::fopen(path.c_str(), "wb");
             for (int i = 0; i < 64; ++i) std::fputs("this is a text file, not a database\n", f);
             std::fclose(f);
         },
         "PRAGMA journal_mode=WAL: file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "boxwarden.db";
        c.make(path);
        // The whole file is compared byte for byte, so any write at all would show.
        const std::string before = fileBytes(path);
        auto s = Store::OpenAt(dir.path());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_EQ(fileBytes(path), before);
    }
}

// A second open of a current store needs no upgrade. reset destroys that store before the bytes
// are compared, so writes on close are covered too.
TEST_F(StoreTest, OpeningACurrentStoreWritesNothing) {
    ASSERT_TRUE(Store::OpenAt(dataDir()));
    const std::string before = fileBytes(dbPath());
    auto s = Store::OpenAt(dataDir());
    ASSERT_TRUE(s);
    s->reset();
    EXPECT_EQ(fileBytes(dbPath()), before);
}

// A plain file sits where the data directory's parent should be; the mkdir error names that file.
TEST_F(StoreTest, DataDirectoryThatCannotBeMadeIsAnError) {
    const std::string file = tmp / "file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    auto s = Store::OpenAt(file + "/data");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "store dir: mkdir " + file + ": not a directory");
}

// A non-empty BOXWARDEN_DATA_DIR wins. Empty or unset falls back to HOME plus "/.boxwarden", and
// with HOME also empty or unset the result is the relative ".boxwarden".
TEST_F(StoreTest, DataDirComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> dataDir, home;
        std::string want;
    };
    const Case cases[] = {
        {"/srv/bw", "/home/u", "/srv/bw"},
        {"", "/home/u", "/home/u/.boxwarden"},
        {std::nullopt, "/home/u", "/home/u/.boxwarden"},
        {std::nullopt, "", ".boxwarden"},
        {std::nullopt, std::nullopt, ".boxwarden"},
    };
    for (const Case& c : cases) {
        env.set("BOXWARDEN_DATA_DIR", c.dataDir);
        env.set("HOME", c.home);
        EXPECT_EQ(DataDir(), c.want);
    }
}

// formatTS always writes nine fraction digits and Z, and a zero Time prints as year 0001. parseTS
// converts offsets to UTC (10:00 at +02:00 becomes 08:00, ".5" becomes 500000000 ns), cuts
// fractions past nine digits, and returns zero Time for unparsable text instead of an error.
TEST_F(StoreTest, TimestampsAreFixedWidthAndReadLeniently) {
    EXPECT_EQ(formatTS(Time::fromUnix(1714550400, 500'000'000)), "2024-05-01T08:00:00.500000000Z");
    EXPECT_EQ(formatTS(Time{}), "0001-01-01T00:00:00.000000000Z");
    struct Case {
        std::string text;
        Time want;
    };
    const Case cases[] = {
        {"2024-05-01T10:00:00.5+02:00", Time::fromUnix(1714550400, 500'000'000)},
        {"2024-05-01T08:00:00Z", Time::fromUnix(1714550400)},
        {"2024-05-01T08:00:00.123456789123Z", Time::fromUnix(1714550400, 123'456'789)},
        {"2024-05-01 08:00:00", Time{}},
        {"", Time{}},
        {"garbage", Time{}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseTS(c.text), c.want) << c.text;
}

// Close may be called twice; afterwards, calls fail with "store is closed".
TEST_F(StoreTest, ClosedStoreFailsInsteadOfCrashing) {
    auto s = Store::OpenAt(dataDir());
    ASSERT_TRUE(s);
    (*s)->Close();
    (*s)->Close();
    auto r = (*s)->SecretNames("dev");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store is closed");
}

}  // namespace
}  // namespace boxwarden::store
