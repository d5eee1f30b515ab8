#include "proxy/relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <memory>

#include "proxy/splice.h"

namespace boxwarden::proxy {

char* copyBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    return buffer.get();
}

namespace {

error_code lastError() {
    return {errno, boost::system::system_category()};
}

std::size_t piece(std::uint64_t left, std::size_t most) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, most));
}

struct Progress {
    std::uint64_t left;
    bool wait = false;         // wait for data before the next read
    bool bulk = false;         // a read filled the copying buffer
    bool unsupported = false;  // the sockets do not splice
};

// Copies through the thread's buffer until `left` is 0, `from` ends, or a read
// fills the buffer while more is to come (`bulk`).
awaitable<error_code> copyStage(tcp::socket& from, tcp::socket& to, Progress& p) {
    error_code ec;
    while (p.left > 0) {
        const std::size_t want = piece(p.left, kCopyChunk);
        if (p.wait) {
            p.wait = false;
            co_await from.async_wait(tcp::socket::wait_read, noThrow(ec));
            if (ec) co_return ec;
        }
        char* buffer = copyBuffer();
        const ssize_t n = ::recv(from.native_handle(), buffer, want, MSG_DONTWAIT);
        if (n == 0) co_return asio::error::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock()) co_return lastError();
            p.wait = true;
            continue;
        }
        const auto got = static_cast<std::size_t>(n);
        p.left -= got;
        p.wait = got < want;  // the socket is drained: the next read would find nothing
        const ssize_t sent = ::send(to.native_handle(), buffer, got, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && !wouldBlock() && errno != EINTR) co_return lastError();
        const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (done < got) {
            // The receiver is slow: the rest leaves the shared buffer first.
            std::string rest(buffer + done, got - done);
            co_await asio::async_write(to, asio::buffer(rest), noThrow(ec));
            if (ec) co_return ec;
        }
        if (got == kCopyChunk && p.left > 0 && !p.unsupported) {
            p.bulk = true;
            co_return error_code{};
        }
    }
    co_return error_code{};
}

// Moves bytes through a pipe until `left` is 0; sets `unsupported` (and
// moves nothing) when the sockets cannot splice.
awaitable<error_code> spliceStage(tcp::socket& from, tcp::socket& to, Progress& p) {
    Pipe pipe;
    if (!pipe.open()) {
        p.unsupported = true;
        co_return error_code{};
    }
    std::size_t pending = 0;
    bool moved = false;
    error_code ec;
    while (p.left > 0 || pending > 0) {
        if (pending == 0) {
            // Try first and wait only when nothing is there: on a busy relay
            // most reads find data without a trip through epoll.
            const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.fds[1], nullptr,
                                       piece(p.left, kPipeSize), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) co_return asio::error::eof;
            if (n < 0) {
                if (errno == EINTR) continue;
                if (wouldBlock()) {
                    co_await from.async_wait(tcp::socket::wait_read, noThrow(ec));
                    if (ec) co_return ec;
                    continue;
                }
                if (!moved && (errno == EINVAL || errno == ENOSYS)) {
                    p.unsupported = true;
                    co_return error_code{};
                }
                co_return lastError();
            }
            pending = static_cast<std::size_t>(n);
            p.left -= pending;
            moved = true;
        }
        const ssize_t m = ::splice(pipe.fds[0], nullptr, to.native_handle(), nullptr, pending,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock()) co_return lastError();
            co_await to.async_wait(tcp::socket::wait_write, noThrow(ec));
            if (ec) co_return ec;
            continue;
        }
        pending -= static_cast<std::size_t>(m);
    }
    co_return error_code{};
}

}  // namespace

awaitable<error_code> relay(tcp::socket& from, tcp::socket& to, std::uint64_t limit,
                            bool waitFirst) {
    Progress p{limit, waitFirst};
    error_code ec = co_await copyStage(from, to, p);
    if (ec || !p.bulk) co_return ec;
    ec = co_await spliceStage(from, to, p);
    if (ec || !p.unsupported) co_return ec;
    // Sockets that do not splice copy to the end, whatever comes.
    ec = co_await copyStage(from, to, p);
    co_return ec;
}

}  // namespace boxwarden::proxy
