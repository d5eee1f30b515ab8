// Docker's multiplexed stream, in which a container without a terminal sends
// its log: frames of an 8-byte header (byte 0 the stream: 0 or 1 standard
// output, 2 standard error, 3 an error of the daemon; bytes 4 to 7 the
// payload's length, big-endian) followed by the payload.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audit/collector.h"

namespace boxwarden::engine {

// Reads the standard output of a multiplexed stream: the payloads of its
// standard-output frames, in order, and nothing of the others. A frame is
// passed on only once it has arrived whole, so a stream that ends inside a
// frame ends there, without its broken rest. An error frame of the daemon
// ends the reading with "error from daemon in stream: <payload>", and an
// unknown stream byte with "Unrecognized input header: <byte>".
class MultiplexedReader final : public audit::Reader {
  public:
    explicit MultiplexedReader(audit::Reader& source);

    Result<std::size_t> read(std::span<char> buf) override;

  private:
    // Reads more of the source behind what the buffer holds, making room for
    // at least `want` bytes from the unread start; false at the end of the source.
    Result<bool> fill(std::size_t want);

    audit::Reader& source_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;    // the first unread byte
    std::size_t end_ = 0;      // one past the last byte read from the source
    std::size_t payload_ = 0;  // bytes of a whole standard-output frame still to pass on
    bool eof_ = false;
};

}  // namespace boxwarden::engine
