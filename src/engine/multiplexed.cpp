/*
 * Turns Docker's framed stream into the plain bytes of its output frames. read() takes 8-byte
 * headers off a growable buffer, fill() pulls more source bytes in behind the unread region, and
 * payload_ counts how much of the current frame is still owed to the caller. begin_ and end_ bound
 * the unread bytes. fill() moves them to the front before reading, so offsets into buf_ stay valid
 * only until the next fill.
 */
#include "engine/multiplexed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace boxwarden::engine {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kInitialBuffer = 64 * 1024;

enum : unsigned char { kStdin = 0, kStdout = 1, kStderr = 2, kSystemErr = 3 };

std::uint32_t payloadLength(const char* header) {
    const auto* b = reinterpret_cast<const unsigned char*>(header);
    // Bytes 00 00 01 02 in positions 4 to 7 give 258.
    return std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 |
           std::uint32_t{b[7]};
}

}  // namespace

MultiplexedReader::MultiplexedReader(audit::Reader& source)
    : source_(source), buf_(kInitialBuffer) {}

Result<bool> MultiplexedReader::fill(std::size_t want) {
    if (eof_) return false;
    if (begin_ > 0) {
        // Moving the unread bytes to the front reuses the space of consumed frames before any
        // growth is weighed.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A frame longer than the buffer makes it grow as its bytes come, not
    // before: a length field alone never allocates.
    if (buf_.size() - end_ < std::min(want, kInitialBuffer)) {
        // Growth at least doubles the buffer, so a long frame needs only a few resizes: a full 64
        // KiB buffer that wants more becomes 128 KiB.
        buf_.resize(std::max(buf_.size() * 2, end_ + std::min(want, kInitialBuffer)));
    }
    const std::size_t n =
        TRY(source_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += n;
    return true;
}

Result<std::size_t> MultiplexedReader::read(std::span<char> out) {
    std::size_t written = 0;
    while (written < out.size()) {
        if (payload_ > 0) {
            const std::size_t n = std::min(payload_, out.size() - written);
            std::memcpy(out.data() + written, buf_.data() + begin_, n);
            begin_ += n;
            payload_ -= n;
            written += n;
            continue;
        }
        const std::size_t avail = end_ - begin_;
        if (avail >= kHeaderSize) {
            const auto stream = static_cast<unsigned char>(buf_[begin_]);
            // Computed before the stream check, but used only for a known stream byte.
            const std::size_t frame = kHeaderSize + payloadLength(buf_.data() + begin_);
            // A failure waits until what came before it has been passed on.
            if (stream > kSystemErr) {
                if (written > 0) break;
                return fail("Unrecognized input header: {}", stream);
            }
            if (avail >= frame) {
                const std::string_view payload(buf_.data() + begin_ + kHeaderSize,
                                               frame - kHeaderSize);
                if (stream == kSystemErr) {
                    if (written > 0) break;
                    return fail("error from daemon in stream: {}", payload);
                }
                begin_ += kHeaderSize;
                // Stream 0 is passed on like stream 1.
                if (stream == kStdout || stream == kStdin) {
                    payload_ = payload.size();
                } else {
                    // A standard-error frame is skipped whole, since all of it is already
                    // buffered.
                    begin_ += payload.size();
                }
                continue;
            }
            // Whatever is already passed on goes out before waiting for more.
            if (written > 0) break;
            // At the end of the source, an unfinished frame is dropped and the bytes written so
            // far (possibly 0) are returned.
            if (!TRY(fill(frame - avail))) break;
            continue;
        }
        if (written > 0) break;
        if (!TRY(fill(kHeaderSize - avail))) break;
    }
    return written;
}

}  // namespace boxwarden::engine
