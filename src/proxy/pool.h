// Idle upstream connections of forwarded plain requests, kept for reuse by
// the destination they were dialled for. Connections move between worker
// threads as bare descriptors, so each is re-homed on the taker's io_context.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "proxy/server.h"

namespace boxwarden::proxy {

class IdlePool {
  public:
    using Clock = std::chrono::steady_clock;

    explicit IdlePool(TransportSettings settings) : settings_(settings) {}
    ~IdlePool();
    IdlePool(const IdlePool&) = delete;
    IdlePool& operator=(const IdlePool&) = delete;

    // A live idle connection to `target` (its descriptor), if one is kept.
    std::optional<int> take(const std::string& target);
    // Keeps `fd` for `target`; the oldest idle connection goes when full.
    void put(std::string target, int fd);
    // Closes connections idle for longer than the idle timeout.
    void sweep();

  private:
    struct Entry {
        std::string target;
        int fd;
        Clock::time_point since;
    };
    TransportSettings settings_;
    std::mutex mu_;
    std::deque<Entry> idle_;  // oldest first
};

}  // namespace boxwarden::proxy
