// Audit event records: one network decision of the proxy or one file
// operation in an audited folder, each travelling as one JSON line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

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

// The JSON line of an event, line feed included.
std::string encodeLine(const NetEvent& e);
std::string encodeLine(const FsEvent& e);

// Reading a line (without its line feed). readType decodes only the "type"
// member: a missing or null type reads as empty; a line that is not one JSON
// object or whose type is not a string is an error describing the fault.
Result<std::string> readType(std::string_view line);
Result<NetEvent> decodeNet(std::string_view line);
Result<FsEvent> decodeFs(std::string_view line);

// A writer's sequence numbers: the first Next() returns 1, then 2, 3, ...
class Sequence {
public:
    std::int64_t Next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<std::int64_t> value_{0};
};

// 16 lower-case hexadecimal digits from the kernel's random source.
std::string NewRunID();

// Where events are stored.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> AppendNet(const NetEvent& e) = 0;
    virtual Result<void> AppendFs(const FsEvent& e) = 0;
};

// Writes whole lines to a file descriptor, one write call per line under a
// lock, so lines of concurrent writers never interleave.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    // Fails with the system's error when the line could not be written whole.
    Result<void> write(std::string_view line);

private:
    std::mutex mu_;
    int fd_;
};

}  // namespace boxwarden::audit
