#include "proxy/pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace boxwarden::proxy {

namespace {

// An idle connection the server has closed (or that has unexpected bytes
// waiting) cannot carry another request.
bool stillUsable(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

IdlePool::~IdlePool() {
    for (const auto& e : idle_) ::close(e.fd);
}

std::optional<int> IdlePool::take(const std::string& target) {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->target != target) continue;
        const int fd = it->fd;
        const bool fresh = now - it->since < settings_.idleConnTimeout;
        idle_.erase(std::next(it).base());
        lock.unlock();
        if (fresh && stillUsable(fd)) return fd;
        ::close(fd);
        return take(target);
    }
    return std::nullopt;
}

void IdlePool::put(std::string target, int fd) {
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(target), fd, Clock::now()});
    while (idle_.size() > settings_.maxIdleConns) {
        ::close(idle_.front().fd);
        idle_.pop_front();
    }
}

void IdlePool::sweep() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= settings_.idleConnTimeout) {
        ::close(idle_.front().fd);
        idle_.pop_front();
    }
}

}  // namespace boxwarden::proxy
