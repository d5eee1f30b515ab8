// The collector: turns streams and growing files of audit lines into events
// handed to a Sink, retrying a failing sink instead of losing events, and
// keeps a small health record that it reports on every change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/event.h"
#include "audit/event_line.h"
#include "audit/lifetimes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace boxwarden::audit {

// The collector's health; also the content of its status file.
struct Status {
    bool OK = true;
    std::string LastError;  // the last storing error or skip message
    Time ErrorAt;           // when LastError was set; the zero time while all is well
    std::int64_t Stored = 0;
    std::int64_t Skipped = 0;

    bool operator==(const Status&) const = default;
};

// The message of every line skipped for its length.
extern const Error errLineTooLong;

// Events already read are stored together, one group (one transaction of the
// store) at a time: at most this many, and no later than when reading more
// would wait or kGroupAge after the first of them was read.
inline constexpr std::size_t kGroupMax = 1000;
inline constexpr std::chrono::milliseconds kGroupAge{10};

// A byte stream: read() returns how many bytes it put into `buf`, 0 at the
// end of the stream, or the read error.
class Reader {
  public:
    virtual ~Reader() = default;
    virtual Result<std::size_t> read(std::span<char> buf) = 0;
    // True when a read would return at once (data, the end or an error is
    // waiting); false when it might wait, or when the reader cannot tell.
    virtual bool ready() { return false; }
};

// A Reader over a file descriptor that it does not own; `name` (a path, say)
// goes into its error messages.
class FdReader : public Reader {
  public:
    explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    Result<std::size_t> read(std::span<char> buf) override;
    bool ready() override;

  private:
    int fd_;
    std::string name_;
};

// How the sequence numbers of a source are taken.
enum class Numbering {
    AsWritten,  // as the lines give them (a run's event file)
    // Its writer may start over from 1 under the same run (the proxy's log
    // across Docker's restarts of its container): see Lifetimes.
    ByLifetime,
};

class Collector;
Collector NewCollector(Sink& sink);

class Collector {
  public:
    using Duration = std::chrono::steady_clock::duration;

    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Told of every change of the status, outside the lock, in the thread
    // that made the change; two threads may report at once and out of order.
    std::function<void(const audit::Status&)> OnStatus;

    // A copy of the current status.
    audit::Status Status() const;

    // Reads `reader` to its end and handles every line. Fails only when the
    // stream fails or the context ends while an event waits to be stored.
    Result<void> Consume(const Context& ctx, Reader& reader,
                         Numbering numbering = Numbering::AsWritten);

    // Consumes the whole file at `path` once; a missing file is no error.
    Result<void> Drain(const Context& ctx, const std::string& path);

    // Follows the growing file at `path`, polling it, until the context ends
    // (its error is returned) or `stop` ends (one last pass, whose result is
    // returned). A last line without a line feed is never handled here.
    Result<void> Follow(const Context& ctx, const std::string& path, const Context& stop);

  private:
    friend Collector NewCollector(Sink& sink);
    explicit Collector(Sink& sink) : sink_(sink) {}

    // One reading of a source: the events read and not yet stored, and how
    // its numbers are taken.
    struct Source {
        explicit Source(Numbering numbering) : renumber(numbering == Numbering::ByLifetime) {}
        std::vector<Event> group;
        std::chrono::steady_clock::time_point groupSince;  // when its first event was read
        bool renumber;
        Lifetimes lifetimes;
    };

    template <class Change>
    void update(Change&& change);
    // Hands a group of events to the sink, retrying the whole group until it
    // is stored or the context ends.
    Result<void> store(const Context& ctx, std::span<const Event> events);
    // Stores the source's group, if it holds anything.
    Result<void> flush(const Context& ctx, Source& source);
    void skipped(std::string message);
    // Decodes one line into the source's group (stored once the group is full).
    Result<void> handle(const Context& ctx, std::string_view line, Source& source);
    // Hands every complete line at the front of `pending` to handle() and
    // removes it; the rest stays for the next chunk. Bytes before `from` are
    // known to hold no line feed.
    Result<void> takeLines(const Context& ctx, std::string& pending, std::size_t from,
                           Source& source);

    Sink& sink_;
    Duration retryMin_ = std::chrono::milliseconds(100);
    Duration retryMax_ = std::chrono::seconds(5);
    Duration poll_ = std::chrono::milliseconds(300);
    mutable std::mutex mu_;
    audit::Status status_;
};

}  // namespace boxwarden::audit
