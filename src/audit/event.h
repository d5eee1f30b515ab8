// Audit event records: one network decision of the proxy or one file
// operation in an audited folder, each travelling as one JSON line
// (event_line.h), and where they are stored (Sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace boxwarden::audit {

struct NetEvent {
    Time TS;
    std::string Type = "net";
    std::string Sandbox;
    std::string Run;
    std::int64_t Seq = 0;
    std::string Verdict;  // "ALLOW" or "DENY"
    std::string Host;
    std::int64_t Port = 0;

    bool operator==(const NetEvent&) const = default;
};

struct FsEvent {
    Time TS;
    std::string Type = "fs";
    std::string Sandbox;
    std::string Run;
    std::int64_t Seq = 0;
    std::string Op;
    std::string Path;
    std::string Detail;  // left out of the line when empty
    std::string Result;  // "ok" or the error number's message

    bool operator==(const FsEvent&) const = default;
};

// A writer's sequence numbers: the first Next() returns 1, then 2, 3, ...
class Sequence {
  public:
    std::int64_t Next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

  private:
    std::atomic<std::int64_t> value_{0};
};

// 16 lower-case hexadecimal digits from the kernel's random source.
std::string NewRunID();

// One event of either kind, as the collector gathers them.
using Event = std::variant<NetEvent, FsEvent>;

// Where events are stored.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual Result<void> AppendNet(const NetEvent& e) = 0;
    virtual Result<void> AppendFs(const FsEvent& e) = 0;

    // Stores a group of events, in their order. A sink that can (the store)
    // keeps all of them or, when it fails, none, so that a failed group can be
    // handed over again whole. This default appends them one by one and stops
    // at the first failure; events already appended then come again with the
    // group and must be taken as the duplicates they are.
    virtual Result<void> AppendAll(std::span<const Event> events);
};

}  // namespace boxwarden::audit
