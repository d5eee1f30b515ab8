// Event lines for the collector, and a sink in front of the real store that
// fails on demand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audit/collector.h"
#include "audit/event_line.h"
#include "store/store.h"
#include "support/store_test.h"

namespace boxwarden::testing {

// Fails the next `failures` appends with "database is locked", then passes
// everything to the store.
class FlakySink : public audit::Sink {
  public:
    explicit FlakySink(audit::Sink& inner) : inner_(inner) {}
    std::atomic<int> failures{0};
    std::atomic<int> calls{0};

    Result<void> AppendNet(const audit::NetEvent& e) override {
        if (trip()) return fail("database is locked");
        return inner_.AppendNet(e);
    }
    Result<void> AppendFs(const audit::FsEvent& e) override {
        if (trip()) return fail("database is locked");
        return inner_.AppendFs(e);
    }

  private:
    bool trip() {
        ++calls;
        int left = failures.load();
        while (left > 0 && !failures.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }
    audit::Sink& inner_;
};

// An event line, line feed included.
inline std::string netLine(std::int64_t seq, std::string host = "example.com") {
    audit::NetEvent e;
    e.TS = Time::fromUnix(1'792'363'297, 123'456'000);
    e.Sandbox = "demo";
    e.Run = "00112233445566aa";
    e.Seq = seq;
    e.Verdict = "ALLOW";
    e.Host = std::move(host);
    e.Port = 443;
    return audit::encodeLine(e);
}

inline std::string fsLine(std::int64_t seq, std::string path = "/work/a.txt") {
    audit::FsEvent e;
    e.TS = Time::fromUnix(1'792'363'298);
    e.Sandbox = "demo";
    e.Run = "00112233445566aa";
    e.Seq = seq;
    e.Op = "open_r";
    e.Path = std::move(path);
    e.Result = "ok";
    return audit::encodeLine(e);
}

// A file-system event line whose length before the line feed is exactly `size`
// bytes, a carriage return included when `cr` is set.
// Made by hand: the writer itself never makes a line over the limit.
inline std::string fsLineOfSize(std::int64_t seq, std::size_t size, bool cr = false) {
    std::string line = fsLine(seq, "/");
    line.pop_back();
    const std::size_t bare = line.size() + (cr ? 1 : 0);
    line.insert(line.find("\"path\":\"/") + 9, size - bare, 'a');
    if (cr) line += '\r';
    return line + "\n";
}

}  // namespace boxwarden::testing
