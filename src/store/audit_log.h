// The rows of the audit log tables and the filters that select them.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace boxwarden::store {

struct NetRecord {
    std::int64_t ID = 0;
    Time TS{};
    std::string Sandbox{};
    std::string Verdict{};
    std::string Host{};
    std::int64_t Port = 0;
};

struct FsRecord {
    std::int64_t ID = 0;
    Time TS{};
    std::string Sandbox{};
    std::string Op{};
    std::string Path{};
    std::string Detail{};
    std::string Result{};
};

// Zero fields restrict nothing. Last >= 1 returns the Last most recent rows
// (Limit is then ignored); otherwise Limit > 0 caps the rows from the oldest.
// Rows always come back in ascending ID.
struct NetFilter {
    std::string Sandbox{};
    std::string Verdict{};  // exact, case included ("ALLOW", "DENY")
    std::int64_t AfterID = 0;
    int Limit = 0;
    int Last = 0;
};

struct FsFilter {
    std::string Sandbox{};
    std::string PathLike{};  // literal substring of the path, ASCII case ignored
    std::int64_t AfterID = 0;
    int Limit = 0;
    int Last = 0;
};

}  // namespace boxwarden::store
