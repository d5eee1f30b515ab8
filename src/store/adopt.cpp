#include "store/adopt.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "store/sqlite.h"

namespace boxwarden::store {

namespace {

// Whether `path` exists; an error for any failure other than absence.
Result<bool> exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Unexpected(sysError("stat " + path, errno));
}

Result<void> copyDatabase(const std::string& from, const std::string& to) {
    // Read-only: the predecessor's files must not change, not even by the
    // checkpoint SQLite runs when the last writer's connection closes.
    auto db = TRY(Db::open(from, SQLITE_OPEN_READONLY));
    TRY(db->exec("PRAGMA busy_timeout=5000"));
    return db->run("VACUUM INTO ?", to);
}

// Renames `from` to `to` unless `to` exists: a store that another process
// adopted (and may already be writing) in the meantime is never replaced.
// False when `to` existed.
Result<bool> moveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) return false;
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the flag: a plain rename, as close as it gets.
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
    }
    return Unexpected(sysError("rename " + from, errno));
}

}  // namespace

std::optional<std::string> legacyDataDir() {
    if (const char* dir = std::getenv("OLK_DATA_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.olk";
    }
    return std::nullopt;
}

std::string renameDefinition(std::string spec) {
    static const RE2 image(R"((?m)^(\s*image:\s*)olk/agent-)");
    static const RE2 apiVersion(R"((?m)^apiVersion: olk/v1\s*$)");
    RE2::GlobalReplace(&spec, image, R"(\1boxwarden/agent-)");
    RE2::GlobalReplace(&spec, apiVersion, "apiVersion: boxwarden/v1");
    return spec;
}

Result<void> renameImages(const std::string& path) {
    auto db = TRY(Db::open(path, SQLITE_OPEN_READWRITE));
    const std::int64_t tables = TRY(db->queryInt(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sandboxes'"));
    if (tables == 0) return {};
    std::vector<std::pair<std::string, std::string>> rows;
    {
        Stmt stmt = TRY(db->prepare("SELECT name, spec FROM sandboxes"));
        while (TRY(stmt.step())) rows.emplace_back(stmt.text(0), stmt.text(1));
    }
    for (auto& [name, spec] : rows) {
        std::string renamed = renameDefinition(spec);
        if (renamed != spec)
            TRY(db->run("UPDATE sandboxes SET spec = ? WHERE name = ?", renamed, name));
    }
    return {};
}

Result<bool> adoptLegacy(const std::string& dir, const std::optional<std::string>& oldDir) {
    if (!oldDir || cleanPath(dir) == cleanPath(*oldDir)) return false;
    const std::string target = dir + "/boxwarden.db";
    if (TRY(exists(target))) return false;
    const std::string source = *oldDir + "/olk.db";
    if (!TRY(exists(source))) return false;
    TRY(makeDirs(dir, 0700));
    const std::string tmp = target + ".adopting";
    ::unlink(tmp.c_str());
    if (auto r = copyDatabase(source, tmp); !r) {
        ::unlink(tmp.c_str());
        return fail("copying the store of OLK ({}): {}", source, r.error());
    }
    if (auto r = renameImages(tmp); !r) {
        ::unlink(tmp.c_str());
        return Unexpected(r.error());
    }
    ::chmod(tmp.c_str(), 0600);
    if (auto r = moveNoReplace(tmp, target); !r || !*r) {
        ::unlink(tmp.c_str());
        return r;
    }
    return true;
}

}  // namespace boxwarden::store
