// Waiting for something another process does in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace boxwarden::testing {

// Calls `done` until it holds (true) or `limit` passes (false).
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace boxwarden::testing
