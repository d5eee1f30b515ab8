// The JSON line of an audit event: written by the proxy and the supervisor,
// read back by the collector.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "audit/event.h"
#include "base/error.h"

namespace boxwarden::audit {

// The longest audit line read, not counting its line feed (a carriage return
// before the line feed counts).
inline constexpr std::size_t kMaxLine = 1048576;

// The JSON line of an event, line feed included. A file event's path and
// detail are chosen by the agent and unbounded (folders nest without limit),
// so when its line would be longer than kMaxLine they are shortened, keeping
// their start and end around a visible marker (see boundText); a network
// line cannot grow that long, its host being bounded by the proxy's header
// limit.
std::string encodeLine(const NetEvent& e);
std::string encodeLine(const FsEvent& e);

// `text` shortened, when its JSON string form (without the quotes) would take
// more than `budget` bytes, to its start, "…[N bytes cut]…" and its end, each
// part cut between characters, so that the whole fits `budget`.
std::string boundText(std::string_view text, std::size_t budget);

// Reading a line (without its line feed). readType decodes only the "type"
// member: a missing or null type reads as empty; a line that is not one JSON
// object or whose type is not a string is an error describing the fault.
Result<std::string> readType(std::string_view line);
Result<NetEvent> decodeNet(std::string_view line);
Result<FsEvent> decodeFs(std::string_view line);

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
