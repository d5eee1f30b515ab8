// The thin layer over SQLite: failures keep SQLite's code, and a value that
// cannot be bound never runs its statement with NULL in its place.
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace boxwarden::store {
namespace {

std::unique_ptr<Db> openDb(const std::string& path) {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
}

TEST(Sqlite, ValueThatCannotBeBoundFailsTheStatementUnrun) {
    testing::TempDir dir;
    auto db = openDb(dir / "t.db");
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
    sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, 100);

    auto stmt = db->prepare("INSERT INTO t (v) VALUES (?)");
    ASSERT_TRUE(stmt);
    auto ran = stmt->bind(1, std::string(200, 'x')).run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(CodeDomain::Sqlite), SQLITE_TOOBIG);
    EXPECT_EQ(db->queryInt("SELECT count(*) FROM t").value(), 0);

    // The next use of a statement starts clean.
    ASSERT_TRUE(stmt->reset().bind(1, std::string("short")).run());
    EXPECT_EQ(db->queryInt("SELECT count(*) FROM t").value(), 1);
}

TEST(Sqlite, LockHeldElsewhereIsRecognisedByItsCode) {
    testing::TempDir dir;
    auto holder = openDb(dir / "t.db");
    auto waiter = openDb(dir / "t.db");
    ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v)"));
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

    auto refused = waiter->exec("BEGIN IMMEDIATE");  // no busy timeout: refused at once
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isBusy(refused.error()));
    EXPECT_TRUE(isBusy(errorf("save sandbox: {}", refused.error())));

    auto other = waiter->exec("SELECT * FROM missing");
    ASSERT_FALSE(other);
    EXPECT_FALSE(isBusy(other.error()));
    EXPECT_EQ(other.error().code(CodeDomain::Sqlite), SQLITE_ERROR);
    ASSERT_TRUE(holder->exec("COMMIT"));
}

}  // namespace
}  // namespace boxwarden::store
