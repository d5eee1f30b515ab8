// Splitting Docker's multiplexed stream: whatever way the bytes are cut into
// reads, only whole standard-output frames come out.
#include "engine/multiplexed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace boxwarden::engine {
namespace {

// Builds one frame of the multiplexed format: byte 0 names the stream, bytes 1 to 3 stay zero,
// bytes 4 to 7 hold the payload length big-endian, then the payload follows. For frame(1, "one\n")
// that is 8 header bytes ending in 0,0,0,4, followed by the 4 payload bytes.
std::string frame(unsigned char stream, std::string_view payload) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(stream);
    const auto n = static_cast<std::uint32_t>(payload.size());
    f[4] = static_cast<char>(n >> 24);
    f[5] = static_cast<char>(n >> 16);
    f[6] = static_cast<char>(n >> 8);
    f[7] = static_cast<char>(n);
    return f + std::string(payload);
}

// Hands out `bytes` in reads of at most `step` bytes, then the end.
class Chunked final : public audit::Reader {
  public:
    Chunked(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
    Result<std::size_t> read(std::span<char> buf) override {
        // Each read returns the smallest of step, the buffer's room and what is left, so once pos_
        // reaches the end it returns 0, the end of the stream.
        std::size_t n = std::min({step_, buf.size(), bytes_.size() - pos_});
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

struct Outcome {
    std::string output;
    std::string error;  // "" when the stream ended normally
};

// Pulls from the MultiplexedReader until a read returns 0 or fails; output read before a failure
// is kept, and the failure's message goes into error.
Outcome readAll(audit::Reader& source, std::size_t bufSize) {
    MultiplexedReader reader(source);
    Outcome out;
    std::vector<char> buf(bufSize);
    for (;;) {
        auto n = reader.read(buf);
        if (!n) {
            out.error = n.error().message();
            return out;
        }
        if (*n == 0) return out;
        out.output.append(buf.data(), *n);
    }
}

TEST(MultiplexedReaderTest, PassesOnStandardOutputFramesWhole) {
    const std::string big(200000, 'x');  // larger than the reader's first buffer
    struct Case {
        std::string what;
        std::string stream;
        Outcome want;
    };
    // In the cut cases, substr(0, 5) keeps 5 of the 8 header bytes and substr(0, 11) keeps the
    // whole header and 3 of 5 payload bytes; either partial frame adds nothing and is no error. A
    // stream-3 frame carries the daemon's error text and ends the output, so the stdout frame
    // after it never appears.
    const Case cases[] = {
        {"empty", "", {"", ""}},
        {"stdout and stdin frames, stderr dropped",
         frame(1, "one\n") + frame(2, "noise\n") + frame(0, "two\n") + frame(1, "") +
             frame(1, "three\n"),
         {"one\ntwo\nthree\n", ""}},
        {"a frame larger than the buffer", frame(1, big) + frame(1, "end\n"), {big + "end\n", ""}},
        {"ends inside a header",
         frame(1, "kept\n") + frame(1, "lost\n").substr(0, 5),
         {"kept\n", ""}},
        {"ends inside a payload",
         frame(1, "kept\n") + frame(1, "lost\n").substr(0, 11),
         {"kept\n", ""}},
        {"daemon error after output",
         frame(1, "kept\n") + frame(3, "disk full") + frame(1, "x"),
         {"kept\n", "error from daemon in stream: disk full"}},
        {"unknown stream after output",
         frame(1, "kept\n") + frame(7, "?"),
         {"kept\n", "Unrecognized input header: 7"}},
    };
    for (const Case& c : cases) {
        // Every cut: byte by byte, through a small buffer, in big reads.
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            for (std::size_t bufSize : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
                // Only the 200000-byte case exceeds 100000 bytes, so this skips just its one-byte
                // reads into a one-byte buffer.
                if (step == 1 && c.stream.size() > 100000 && bufSize == 1)
                    continue;  // slow, nothing new
                Chunked source(c.stream, step);
                Outcome got = readAll(source, bufSize);
                EXPECT_EQ(got.output, c.want.output)
                    << c.what << " (reads of " << step << ", buffer " << bufSize << ")";
                EXPECT_EQ(got.error, c.want.error)
                    << c.what << " (reads of " << step << ", buffer " << bufSize << ")";
            }
        }
    }
}

TEST(MultiplexedReaderTest, SourceFailureIsPassedOn) {
    class Failing final : public audit::Reader {
      public:
        Result<std::size_t> read(std::span<char> buf) override {
            // The first read returns one whole frame and every later read fails, so the frame's
            // payload must reach the output before the failure's message reaches error.
            if (sent_) return fail("connection reset");
            std::string f = frame(1, "first\n");
            std::memcpy(buf.data(), f.data(), f.size());
            sent_ = true;
            return f.size();
        }

      private:
        bool sent_ = false;
    } source;
    Outcome got = readAll(source, 4096);
    EXPECT_EQ(got.output, "first\n");
    EXPECT_EQ(got.error, "connection reset");
}

}  // namespace
}  // namespace boxwarden::engine
