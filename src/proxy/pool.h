// Idle upstream connections of forwarded plain requests, kept for reuse by
// the destination they were dialled for. A connection stays registered with
// the worker that used it last, and a taker on the same worker is preferred;
// one taken by another worker is moved over to that worker's io_context.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/net.h"

namespace boxwarden::proxy {

class IdlePool {
  public:
    using Clock = std::chrono::steady_clock;

    explicit IdlePool(TransportSettings settings) : settings_(settings) {}
    IdlePool(const IdlePool&) = delete;
    IdlePool& operator=(const IdlePool&) = delete;

    // An idle connection to `target`, on the io_context of `executor`. One
    // that the server has closed meanwhile, or that holds bytes nobody asked
    // for (they would be read as the reply to the next request), is passed
    // over and closed.
    std::optional<tcp::socket> take(const std::string& target,
                                    const asio::any_io_executor& executor);
    // Keeps `socket` for `target`. The requests that the worker has already
    // received in the same turn of its event loop are served first; what is
    // left is then cut to the limit, oldest first.
    void put(std::string target, tcp::socket socket);
    // Closes connections idle for longer than the idle timeout.
    void sweep();

  private:
    struct Entry {
        std::string target;
        tcp::socket socket;
        Clock::time_point since;
    };
    void trim();

    TransportSettings settings_;
    std::mutex mu_;
    std::deque<Entry> idle_;  // oldest first
    bool trimDue_ = false;
};

}  // namespace boxwarden::proxy
