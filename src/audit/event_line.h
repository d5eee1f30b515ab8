// The JSON line of an audit event: written by the proxy and the supervisor,
// read back by the collector.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "audit/event.h"
#include "base/error.h"

namespace boxwarden::audit {

// The JSON line of an event, line feed included.
std::string encodeLine(const NetEvent& e);
std::string encodeLine(const FsEvent& e);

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
