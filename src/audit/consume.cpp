// Reading a stream of audit lines to its end, and a whole file once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audit/collector.h"
#include "base/files.h"

namespace boxwarden::audit {

namespace {

constexpr std::size_t kLineBufferSize = 65536;

std::string_view withoutCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Splits a stream into lines through one 64 KiB buffer. A line that lies
// whole in the buffer is returned as a view into it, without a copy; one that
// spans reads is gathered up to the limit, and past it only read through.
class LineReader {
  public:
    explicit LineReader(Reader& reader) : reader_(reader), buf_(kLineBufferSize) {}

    // Sets `line` to the next line, without its line feed and one carriage
    // return before it, and returns true; false at the end of the stream.
    // A line over the limit gives errLineTooLong, once it has been read through.
    // `beforeRead` runs before every read of the stream; its failure is returned.
    template <class BeforeRead>
    Result<bool> next(std::string_view& line, BeforeRead&& beforeRead) {
        line_.clear();
        bool started = false;
        bool tooLong = false;
        for (;;) {
            if (begin_ == end_) {
                if (eof_) {
                    if (tooLong) return Unexpected(errLineTooLong);
                    if (!started) return false;
                    line = withoutCR(line_);
                    return true;
                }
                TRY(beforeRead());
                const std::size_t n = TRY(reader_.read(buf_));
                if (n == 0) eof_ = true;
                begin_ = 0;
                end_ = n;
                continue;
            }
            const char* start = buf_.data() + begin_;
            const std::size_t avail = end_ - begin_;
            const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - start) : avail;
            begin_ += take + (lf ? 1 : 0);
            if (lf && !started && take <= kMaxLine) {
                line = withoutCR(std::string_view(start, take));
                return true;
            }
            started = true;
            if (!tooLong) {
                if (line_.size() + take > kMaxLine) {
                    tooLong = true;
                    line_.clear();
                    line_.shrink_to_fit();
                } else {
                    line_.append(start, take);
                }
            }
            if (lf) {
                if (tooLong) return Unexpected(errLineTooLong);
                line = withoutCR(line_);
                return true;
            }
        }
    }

  private:
    Reader& reader_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::string line_;
};

}  // namespace

Result<std::size_t> FdReader::read(std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(sysError(name_.empty() ? "read" : "read " + name_, errno));
    }
}

bool FdReader::ready() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Result<void> Collector::Consume(const Context& ctx, Reader& reader, Numbering numbering) {
    Source source(numbering);
    LineReader lines(reader);
    // What has been read is stored before a read that may wait, so that a
    // quiet stream never holds events back; a group that has waited long
    // enough goes too.
    auto beforeRead = [&]() -> Result<void> {
        if (source.group.empty()) return {};
        if (reader.ready() && std::chrono::steady_clock::now() - source.groupSince < kGroupAge) {
            return {};
        }
        return flush(ctx, source);
    };
    for (;;) {
        std::string_view line;
        auto more = lines.next(line, beforeRead);
        if (!more) {
            if (!is(more.error(), errLineTooLong)) {
                TRY(flush(ctx, source));
                return fail(std::move(more).error());
            }
            skipped(errLineTooLong.message());
        } else if (!*more) {
            return flush(ctx, source);
        } else {
            TRY(handle(ctx, line, source));
        }
        if (ctx.done()) {
            TRY(flush(ctx, source));
            return fail(*ctx.err());
        }
    }
}

Result<void> Collector::Drain(const Context& ctx, const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {};
        return fail(sysError("open " + path, errno));
    }
    FdReader reader(fd.get(), path);
    return Consume(ctx, reader);
}

}  // namespace boxwarden::audit
