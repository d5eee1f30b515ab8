// Following a file that keeps growing while the sandbox runs.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audit/collector.h"
#include "base/files.h"

namespace boxwarden::audit {

namespace {

constexpr std::size_t kFollowBufferSize = 65536;

// What one pass leaves for the next.
struct FollowState {
    off_t offset = 0;     // bytes already taken from the file
    std::string pending;  // read, but not yet ended by a line feed
    std::vector<char> buf = std::vector<char>(kFollowBufferSize);
    bool opened = false;  // dev and ino are those of the file last read
    dev_t dev = 0;
    ino_t ino = 0;
};

// Waits until `a` or `b` ends or `timeout` passes.
void waitEither(const Context& a, const Context& b, std::chrono::steady_clock::duration timeout) {
    pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    while (::poll(fds, 2, static_cast<int>(ms)) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<void> Collector::takeLines(const Context& ctx, std::string& pending, std::size_t from,
                                  Source& source) {
    std::size_t start = 0;
    for (;;) {
        const char* base = pending.data();
        const auto* lf =
            static_cast<const char*>(std::memchr(base + from, '\n', pending.size() - from));
        if (!lf) break;
        std::string_view line(base + start, static_cast<std::size_t>(lf - base) - start);
        start = from = static_cast<std::size_t>(lf - base) + 1;
        if (line.size() > kMaxLine) {
            skipped(errLineTooLong.message());
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        TRY(handle(ctx, line, source));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
        // Holding a line without end would hold memory without bound; what
        // follows its eventual line feed is read as a line of its own.
        skipped(errLineTooLong.message());
        pending.clear();
        pending.shrink_to_fit();
    }
    return {};
}

Result<void> Collector::Follow(const Context& ctx, const std::string& path, const Context& stop) {
    FollowState state;
    Source source(Numbering::AsWritten);
    auto readToEnd = [&]() -> Result<void> {
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) return {};  // it may be created later
            return fail(sysError("open " + path, errno));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat " + path, errno));
        // A file that shrank was emptied or replaced; so was one that is
        // another file now, whatever its size: read either from its start.
        const bool replaced = state.opened && (st.st_dev != state.dev || st.st_ino != state.ino);
        if (st.st_size < state.offset || replaced) {
            state.offset = 0;
            state.pending.clear();
        }
        state.opened = true;
        state.dev = st.st_dev;
        state.ino = st.st_ino;
        if (::lseek(fd.get(), state.offset, SEEK_SET) < 0)
            return fail(sysError("seek " + path, errno));
        for (;;) {
            const ssize_t n = ::read(fd.get(), state.buf.data(), state.buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(sysError("read " + path, errno));
            }
            if (n == 0) return {};
            state.offset += n;
            const std::size_t from = state.pending.size();
            state.pending.append(state.buf.data(), static_cast<std::size_t>(n));
            TRY(takeLines(ctx, state.pending, from, source));
        }
    };
    // A pass reads to the end of the file; what it read is stored before the
    // pass ends, however it ends.
    auto pass = [&]() -> Result<void> {
        auto read = readToEnd();
        auto stored = flush(ctx, source);
        if (!read) return read;
        return stored;
    };

    for (;;) {
        TRY(pass());
        waitEither(ctx, stop, poll_);
        if (auto err = ctx.err()) return fail(*err);
        if (stop.done()) return pass();
    }
}

}  // namespace boxwarden::audit
