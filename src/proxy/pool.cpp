#include "proxy/pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>

namespace boxwarden::proxy {

namespace {

// An idle connection the server has closed (or that has unexpected bytes
// waiting) cannot carry another request.
bool stillUsable(tcp::socket& socket) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Moves a connection to the io_context of `executor`. Both contexts' reactors
// are thread-safe and nothing waits on an idle connection.
std::optional<tcp::socket> rehome(tcp::socket socket, const asio::any_io_executor& executor) {
    error_code ec;
    const int fd = socket.release(ec);
    if (ec) return std::nullopt;
    tcp::socket moved(executor);
    moved.assign(tcp::v6(), fd, ec);  // the protocol value only tags the object
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    return moved;
}

}  // namespace

std::optional<tcp::socket> IdlePool::take(const std::string& target,
                                          const asio::any_io_executor& executor) {
    for (;;) {
        std::unique_lock lock(mu_);
        const auto now = Clock::now();
        auto found = idle_.rend();
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->target != target) continue;
            if (found == idle_.rend()) found = it;
            if (it->socket.get_executor() == executor) {
                found = it;
                break;
            }
        }
        if (found == idle_.rend()) return std::nullopt;
        const bool fresh = now - found->since < settings_.idleConnTimeout;
        tcp::socket socket = std::move(found->socket);
        idle_.erase(std::next(found).base());
        lock.unlock();
        if (!fresh || !stillUsable(socket)) continue;  // closed as it goes
        if (socket.get_executor() == executor) return socket;
        if (auto moved = rehome(std::move(socket), executor)) return moved;
    }
}

void IdlePool::put(std::string target, tcp::socket socket) {
    // Responses and new requests come to a worker in batches: trimmed at
    // once, a batch of responses would close connections that the requests
    // of the same batch then dial again. The trim waits for the end of the
    // turn instead, as the handlers queued before it are those requests.
    auto executor = socket.get_executor();
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(target), std::move(socket), Clock::now()});
    if (idle_.size() > settings_.maxIdleConns && !trimDue_) {
        trimDue_ = true;
        asio::post(executor, [this] { trim(); });
    }
}

void IdlePool::trim() {
    std::lock_guard lock(mu_);
    trimDue_ = false;
    while (idle_.size() > settings_.maxIdleConns) idle_.pop_front();
}

void IdlePool::sweep() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= settings_.idleConnTimeout) {
        idle_.pop_front();
    }
}

}  // namespace boxwarden::proxy
