// The sequence numbers of a source whose writer may start over. Docker
// restarts the proxy container after a crash under the same run, and the new
// process numbers its events from 1 again, in the same log as the old one's.
// Stored as written, every event of the later lifetime would be taken for the
// earlier event with its number and dropped. Read from the start of the
// source, a number that its writer has already used marks the start of the
// writer's next lifetime; the events of lifetime k (from 0) are stored under
// their own number plus k * kLifetimeSpan. Every reading of the same source
// divides it the same way, so a line read twice is still stored once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace boxwarden::audit {

inline constexpr std::int64_t kLifetimeSpan = std::int64_t{1} << 40;

class Lifetimes {
  public:
    // The number to store the source's next event under, given its writer
    // (the event's kind, sandbox and run) and the number the writer gave it.
    std::int64_t storedSeq(std::string_view kind, std::string_view sandbox, std::string_view run,
                           std::int64_t seq);

  private:
    // What one writer's current lifetime has used. Writers draw numbers in
    // order but may write them slightly out of order, so the used numbers are
    // kept as "all up to `through`" plus the few seen beyond it.
    struct Writer {
        std::int64_t lifetime = 0;
        std::int64_t through = 0;
        std::set<std::int64_t> beyond;
    };

    Writer& writer(std::string_view kind, std::string_view sandbox, std::string_view run);

    std::map<std::string, Writer, std::less<>> writers_;
    std::string key_;  // reused for every lookup
    Writer* last_ = nullptr;
    std::string lastKey_;
};

}  // namespace boxwarden::audit
