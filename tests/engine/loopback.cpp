#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace boxwarden::engine::testing {

LoopbackServer::LoopbackServer() {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port, which getsockname then reads back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
    stop();
    ::close(stopPipe_[0]);
    ::close(listenFd_);
}

void LoopbackServer::start() {
    acceptor_ = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    });
}

void LoopbackServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    ::close(stopPipe_[1]);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& worker : workers_) worker.join();
}

}  // namespace boxwarden::engine::testing
