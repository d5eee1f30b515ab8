#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "store/adopt.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace boxwarden::store {

const Error ErrExists = Error::sentinel("a sandbox of that name already exists");

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// SQLite gives new files the process's default mode and its "-wal" and
// "-shm" files the mode of the main file; making the main file 0600 first
// keeps all three private to the user.
void createPrivate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

constexpr int kBusyTimeoutMs = 5000;

// Two processes that open a new store at the same moment both switch it to
// WAL; SQLite refuses one of them at once rather than wait (waiting could
// deadlock), so that one tries again for as long as the busy timeout lasts.
Result<void> execPatiently(Db& db, const char* sql) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto r = db.exec(sql);
        if (r || !isBusy(r.error()) || std::chrono::steady_clock::now() >= deadline) {
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string formatTS(Time t) {
    return formatUTCFixed(t);
}

Time parseTS(std::string_view text) {
    return parseRFC3339(text).value_or(Time{});
}

Result<std::unique_ptr<Store>> Store::Open() {
    const std::string dir = DataDir();
    std::string adopted;
    if (env("BOXWARDEN_DATA_DIR").empty()) {
        const std::optional<std::string> old = legacyDataDir();
        auto r = adoptLegacy(dir, old);
        if (!r) return fail("{} (close OLK if it runs, then try again)", r.error());
        if (*r) adopted = *old + "/olk.db";
    }
    auto s = TRY(OpenAt(dir));
    s->adopted_ = std::move(adopted);
    return s;
}

Result<std::unique_ptr<Store>> Store::OpenAt(const std::string& dir) {
    if (auto r = makeDirs(dir, 0700); !r) return fail("store dir: {}", r.error());
    const std::string path = dir + "/boxwarden.db";
    createPrivate(path);
    // The store's own lock serialises every use of the connection.
    auto db = Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!db) return fail("open {}: {}", path, db.error());
    sqlite3_busy_timeout((*db)->handle(), kBusyTimeoutMs);
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000", "PRAGMA synchronous=NORMAL"}) {
        if (auto r = execPatiently(**db, pragma); !r) return fail("{}: {}", pragma, r.error());
    }
    TRY(migrate(**db));
    return std::unique_ptr<Store>(new Store(std::move(*db), dir));
}

Store::Store(std::unique_ptr<Db> db, std::string dir) : db_(std::move(db)), dir_(std::move(dir)) {}

Store::~Store() = default;

void Store::Close() {
    std::lock_guard lock(mu_);
    db_.reset();
}

Result<Db*> Store::conn() {
    if (!db_) return fail("store is closed");
    return db_.get();
}

Result<void> Store::inTx(const std::function<Result<void>()>& work) {
    Db* db = TRY(conn());
    return store::inTx(*db, work);
}

}  // namespace boxwarden::store
