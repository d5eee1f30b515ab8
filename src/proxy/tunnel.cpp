#include "proxy/tunnel.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <memory>

namespace boxwarden::proxy {

namespace {

// Bytes moved per splice call; the pipe between the sockets holds as much.
constexpr std::size_t kPipeSize = 1 << 18;
constexpr std::size_t kCopyChunk = 1 << 16;

struct Tunnel {
    tcp::socket client;
    tcp::socket upstream;

    // There is no half-close: the end of either direction ends both.
    void close() {
        error_code ec;
        client.close(ec);
        upstream.close(ec);
    }
};

// A pipe used as the kernel-side buffer of one direction.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        if (fds[0] >= 0) ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    bool open() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // a smaller pipe still works
        return true;
    }
};

enum class Spliced { ended, unsupported };

// Moves bytes from `from` to `to` through a pipe without copying them into
// this process. The pipe is made on the first readable event, so an idle
// tunnel costs no descriptors beyond its sockets.
awaitable<Spliced> splicePump(tcp::socket& from, tcp::socket& to) {
    Pipe pipe;
    std::size_t pending = 0;
    error_code ec;
    for (;;) {
        if (pending == 0) {
            if (pipe.fds[0] < 0) {
                co_await from.async_wait(tcp::socket::wait_read, noThrow(ec));
                if (ec) co_return Spliced::ended;
                if (!pipe.open()) co_return Spliced::unsupported;
            }
            // Try first and wait only when nothing is there: on a busy
            // tunnel most reads find data without a trip through epoll.
            const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.fds[1], nullptr,
                                       kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n == 0) co_return Spliced::ended;
            if (n < 0) {
                if (errno == EAGAIN) {
                    co_await from.async_wait(tcp::socket::wait_read, noThrow(ec));
                    if (ec) co_return Spliced::ended;
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno == EINVAL || errno == ENOSYS) co_return Spliced::unsupported;
                co_return Spliced::ended;
            }
            pending = static_cast<std::size_t>(n);
        }
        const ssize_t m = ::splice(pipe.fds[0], nullptr, to.native_handle(), nullptr, pending,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0) {
            if (errno == EAGAIN) {
                co_await to.async_wait(tcp::socket::wait_write, noThrow(ec));
                if (ec) co_return Spliced::ended;
                continue;
            }
            if (errno == EINTR) continue;
            co_return Spliced::ended;
        }
        pending -= static_cast<std::size_t>(m);
    }
}

// The plain copy, for systems whose sockets do not splice.
awaitable<void> copyPump(tcp::socket& from, tcp::socket& to) {
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    error_code ec;
    for (;;) {
        const std::size_t n =
            co_await from.async_read_some(asio::buffer(buffer.get(), kCopyChunk), noThrow(ec));
        if (ec) co_return;
        co_await asio::async_write(to, asio::buffer(buffer.get(), n), noThrow(ec));
        if (ec) co_return;
    }
}

awaitable<void> pump(std::shared_ptr<Tunnel> t, tcp::socket& from, tcp::socket& to) {
    // Kept out of the if condition: g++ 12 destroys a co_await temporary there twice.
    const Spliced how = co_await splicePump(from, to);
    if (how == Spliced::unsupported) co_await copyPump(from, to);
    t->close();
}

awaitable<void> clientToUpstream(std::shared_ptr<Tunnel> t, std::string early) {
    if (!early.empty()) {
        error_code ec;
        co_await asio::async_write(t->upstream, asio::buffer(early), noThrow(ec));
        if (ec) {
            t->close();
            co_return;
        }
        std::string().swap(early);
    }
    co_await pump(t, t->client, t->upstream);
}

}  // namespace

awaitable<void> runTunnel(tcp::socket client, tcp::socket upstream, std::string early) {
    auto t = std::make_shared<Tunnel>(Tunnel{std::move(client), std::move(upstream)});
    error_code ec;
    t->client.native_non_blocking(true, ec);
    t->upstream.native_non_blocking(true, ec);
    asio::co_spawn(t->client.get_executor(), clientToUpstream(t, std::move(early)), asio::detached);
    co_await pump(t, t->upstream, t->client);
}

}  // namespace boxwarden::proxy
